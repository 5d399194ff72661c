/*
 * Wraps Win32 menu entries in a tree of objects with click handlers and shortcuts. Both
 * constructors enter the object in one shared list, which Dispatch searches by command id and
 * HandleShortCut by key and modifiers. A parent owns the items it adds, and destroying it removes
 * their entries too. The list has no lock, so creation, destruction and dispatch belong on one
 * thread.
 */
#include "win32gui/WinMenuItem.h"

#include <algorithm>
#include <cctype>

#include "platform/WideText.h"

namespace wingui {

using platform::Wide;

namespace {

// Built on first use, so the list is ready even for an item constructed during static
// initialisation.
std::vector<TWinMenuItem*>& Items() {
    static std::vector<TWinMenuItem*> items;
    return items;
}

UINT NextCommandId() {
    // Above the dialog controls' identifiers and below the system's own commands.
    static UINT next = 0x8000;
    return next++;
}

// "F5", "S", "Del" and the like as a virtual key; 0 when the text names no key.
UINT KeyNamed(const std::string& name) {
    // Virtual key codes of letters and digits equal their upper-case ASCII codes, so "s" gives
    // 'S'. A lone "F" is also caught here, as a letter.
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])))
        return static_cast<UINT>(std::toupper(static_cast<unsigned char>(name[0])));
    if (name.size() >= 2 && (name[0] == 'F' || name[0] == 'f')) {
        const int n = std::atoi(name.c_str() + 1);
        if (n >= 1 && n <= 12)
            return static_cast<UINT>(VK_F1 + n - 1);
    }
    if (name == "Del")
        return VK_DELETE;
    if (name == "Ins")
        return VK_INSERT;
    if (name == "Enter")
        return VK_RETURN;
    return 0;
}

} // namespace

TWinMenuItem::TWinMenuItem(HMENU menu, std::string caption) : menu_(menu), caption_(std::move(caption)) {
    Items().push_back(this);
}

TWinMenuItem::TWinMenuItem(HMENU parent, UINT id, std::string caption)
    : parent_(parent), id_(id), caption_(std::move(caption)) {
    Items().push_back(this);
}

TWinMenuItem::~TWinMenuItem() {
    // Children go first: they delete their entries from menu_, which must still exist, and each
    // also erases itself from the shared list.
    items_.clear();
    auto& items = Items();
    items.erase(std::remove(items.begin(), items.end(), this), items.end());
    // A window destroys its attached menu with itself, so the handle may be gone already.
    if (parent_ && IsMenu(parent_))
        DeleteMenu(parent_, id_, MF_BYCOMMAND); // also destroys a submenu it opened
    else if (ownsMenu_ && IsMenu(menu_))
        DestroyMenu(menu_);
}

IMenuItem* TWinMenuItem::AddItem(const std::string& caption) {
    if (!menu_) {
        // The entry opens a submenu from now on; the submenu goes with the entry.
        menu_ = CreatePopupMenu();
        ownsMenu_ = true;
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_SUBMENU;
        info.hSubMenu = menu_;
        SetMenuItemInfoW(parent_, id_, FALSE, &info);
    }
    const UINT id = NextCommandId();
    AppendMenuW(menu_, MF_STRING, id, Wide(caption).c_str());
    // The returned pointer stays valid when items_ grows, since the vector moves just the owning
    // pointers.
    items_.push_back(std::unique_ptr<TWinMenuItem>(new TWinMenuItem(menu_, id, caption)));
    return items_.back().get();
}

// Strips modifiers from the left: "Ctrl+Shift+S" sets ctrl_ and shift_ and leaves "S" for
// KeyNamed. A trailing plus ends the loop, so it is never taken as a separator. Text with an
// unknown key is still displayed, but key_ stays 0 and matches nothing.
void TWinMenuItem::SetShortCut(const std::string& text) {
    shortCut_ = text == "(None)" ? std::string() : text;
    ctrl_ = shift_ = alt_ = false;
    key_ = 0;
    std::string rest = shortCut_;
    for (;;) {
        const size_t plus = rest.find('+');
        if (plus == std::string::npos || plus + 1 == rest.size())
            break;
        const std::string modifier = rest.substr(0, plus);
        ctrl_ = ctrl_ || modifier == "Ctrl";
        shift_ = shift_ || modifier == "Shift";
        alt_ = alt_ || modifier == "Alt";
        rest = rest.substr(plus + 1);
    }
    key_ = shortCut_.empty() ? 0 : KeyNamed(rest);
    UpdateText();
}

void TWinMenuItem::UpdateText() {
    if (!parent_)
        return;
    // A menu shows an entry's shortcut after a tab, right-aligned.
    const std::wstring text = Wide(shortCut_.empty() ? caption_ : caption_ + "\t" + shortCut_);
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STRING;
    info.dwTypeData = const_cast<wchar_t*>(text.c_str());
    SetMenuItemInfoW(parent_, id_, FALSE, &info);
}

bool TWinMenuItem::Dispatch(UINT id) {
    for (TWinMenuItem* item : Items())
        if (item->parent_ && item->id_ == id) {
            // The loop must end after the handler, which may add or remove items and so change the
            // list being walked.
            if (item->onClick_)
                item->onClick_();
            return true;
        }
    return false;
}

bool TWinMenuItem::HandleShortCut(const MSG& message) {
    // Keys pressed with Alt arrive as WM_SYSKEYDOWN.
    if (message.message != WM_KEYDOWN && message.message != WM_SYSKEYDOWN)
        return false;
    const bool ctrl = GetKeyState(VK_CONTROL) < 0;
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    const bool alt = GetKeyState(VK_MENU) < 0;
    // Modifiers must match exactly: Ctrl+Shift+S does not trigger an item with Ctrl+S. Of two
    // items with the same shortcut, the one registered first wins.
    for (TWinMenuItem* item : Items())
        if (item->key_ && item->key_ == message.wParam && item->ctrl_ == ctrl && item->shift_ == shift &&
            item->alt_ == alt) {
            if (item->onClick_)
                item->onClick_();
            return true;
        }
    return false;
}

} // namespace wingui

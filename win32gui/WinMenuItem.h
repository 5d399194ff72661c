#pragma once
// A device's view of a Win32 menu: a whole menu (a menu bar's drop-down, a context menu) or one entry in it.
// An entry that receives items becomes a submenu. Items belong to the item they were added to.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "link/KX_BD.h"

namespace wingui {

class TWinMenuItem : public IMenuItem {
public:
    // A whole menu; `caption` is what Caption() reports for it.
    TWinMenuItem(HMENU menu, std::string caption);
    ~TWinMenuItem() override;
    TWinMenuItem(const TWinMenuItem&) = delete;
    TWinMenuItem& operator=(const TWinMenuItem&) = delete;

    IMenuItem* AddItem(const std::string& caption) override;
    std::string Caption() const override { return caption_; }
    void SetShortCut(const std::string& text) override;
    void SetHelpContext(int32_t context) override { helpContext_ = context; }
    void SetOnClick(std::function<void()> handler) override { onClick_ = std::move(handler); }

    int32_t HelpContext() const { return helpContext_; }
    UINT CommandId() const { return id_; }
    // The menu holding this item's sub-entries, null while it has none.
    HMENU Menu() const { return menu_; }
    const std::string& ShortCut() const { return shortCut_; }

    // Runs the click handler of the item with that command id (WM_COMMAND from a menu). False when no item
    // of the program has it.
    static bool Dispatch(UINT id);
    // A key press that is the shortcut of an item runs that item's handler; true when it was one.
    static bool HandleShortCut(const MSG& message);

private:
    TWinMenuItem(HMENU parent, UINT id, std::string caption);
    void UpdateText();

    HMENU parent_ = nullptr; // the menu this entry sits in; null for a whole menu
    UINT id_ = 0;
    HMENU menu_ = nullptr;
    bool ownsMenu_ = false;
    std::string caption_;
    std::string shortCut_;
    UINT key_ = 0;
    bool ctrl_ = false, shift_ = false, alt_ = false;
    int32_t helpContext_ = 0;
    std::function<void()> onClick_;
    std::vector<std::unique_ptr<TWinMenuItem>> items_;
};

} // namespace wingui

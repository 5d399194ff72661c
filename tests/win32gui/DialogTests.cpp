// The link's dialogs, the failure report and the menu seam of the Win32 front end, driven through their real
// controls.
#include <gtest/gtest.h>

#include "WinDriver.h"
#include "forms/Forms.h"
#include "link/KX_BD.h"
#include "platform/win32/WinText.h"
#include "util/KXError.h"
#include "win32gui/WinLinkDialogs.h"
#include "win32gui/WinMenuItem.h"
#include "win32gui/WinControls.h"
#include "win32gui/WinMessageBox.h"
#include "win32gui/WinMessagePump.h"
#include "win32gui/WinProgress.h"
#include "window/WindowUserIO.h"

using namespace wintest;
using platform::win32::Wide;

namespace {

// The dialog's one control of that window class (each link dialog has a single field).
HWND Field(HWND dialog, const char* kind) {
    // Only direct children are walked, and the first match wins, so a dialog with two fields of
    // one class would need another way to tell them apart.
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (ClassOf(child) == kind)
            return child;
    // ADD_FAILURE records the failure without leaving the function. The calling handler goes on
    // with a null handle and still reaches its PostClick, so the modal dialog is closed instead of
    // blocking the run.
    ADD_FAILURE() << "no " << kind << " in the dialog";
    return nullptr;
}

// The length comes back without the terminator, but CB_GETLBTEXT writes one, hence the extra
// element: "COM5" needs five and only four are converted. The index must be one the list holds, as
// in a loop up to CB_GETCOUNT.
std::string ListText(HWND list, int index) {
    const auto length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    return platform::win32::Utf8(text.data(), static_cast<size_t>(length));
}

void PutOnClipboard(const std::string& text) {
    const std::wstring wide = Wide(text);
    // CF_UNICODETEXT is terminated text in movable global memory, sized in bytes: the eight
    // characters of "x y-z/42" take nine wchar_t with the terminator, 18 bytes.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    ASSERT_NE(memory, nullptr);
    std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, static_cast<wchar_t*>(GlobalLock(memory)));
    GlobalUnlock(memory);
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // Once this succeeds the system owns the block, so nothing here may free it or write to it.
    EXPECT_NE(SetClipboardData(CF_UNICODETEXT, memory), nullptr);
    // The clipboard has to be closed before the caller sends WM_PASTE, because the edit control
    // opens it for itself.
    CloseClipboard();
}

} // namespace

// The expected captions, sizes and places are read from the form's table, so a change of design
// there needs no change here. Sizes are compared unscaled, which holds at 96 dpi.
TEST(ProgressFormTest, ShowsTheDesignAndOnlyCancelSetsTheFlag) {
    wingui::TWinProgressForm form;
    form.Show();
    HWND window = form.Window();
    EXPECT_EQ(wingui::TWinProgressForm::Current(), &form);
    const forms::Form& design = forms::ProgressForm;
    EXPECT_EQ(wingui::WindowText(window), design.Caption);
    RECT client{};
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, design.ClientWidth);
    EXPECT_EQ(client.bottom, design.ClientHeight);
    for (const forms::Control& c : design.Controls) {
        SCOPED_TRACE(c.Name);
        HWND control = form.Form().Get(c.Name);
        // The table keeps a corner and a size, RECT two corners: 10,20 with 100x30 becomes
        // 10,20,110,50. No parent's offset is added, so this suits only controls placed directly
        // on the form.
        const RECT place{c.Bounds.Left, c.Bounds.Top, c.Bounds.Left + c.Bounds.Width, c.Bounds.Top + c.Bounds.Height};
        const RECT placed = RectIn(control, window);
        EXPECT_TRUE(EqualRect(&placed, &place))
            << placed.left << "," << placed.top << " " << placed.right << "," << placed.bottom;
        EXPECT_EQ(wingui::WindowText(control), c.Caption);
    }
    EXPECT_EQ(form.ProgressLabel, form.Form().Get("ProgressLabel"));
    EXPECT_EQ(form.ProgressGauge, form.Form().Get("ProgressGauge"));
    EXPECT_EQ(form.BitBtn1, form.Form().Get("BitBtn1"));

    form.SetLabel("Загрузка прошивки...");
    form.SetGaugeVisible(true);
    // A value past the end is held at 100, and the following 42 shows that the gauge can also go
    // back down.
    form.SetGauge(250);
    EXPECT_EQ(wingui::GaugePercentOf(form.ProgressGauge), 100);
    form.SetGauge(42);
    EXPECT_EQ(wingui::GaugePercentOf(form.ProgressGauge), 42);
    EXPECT_EQ(wingui::WindowText(form.ProgressLabel), "Загрузка прошивки...");
    EXPECT_TRUE(IsWindowVisible(form.ProgressGauge));
    SaveScreenshot(window, "progress_window");

    // Neither the close command nor a letter key touches the flag or the window; the button sets the flag only.
    SendMessageW(window, WM_CLOSE, 0, 0);
    SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    PostMessageW(form.BitBtn1, WM_KEYDOWN, 'A', 0x001E0001);
    PostMessageW(form.BitBtn1, WM_CHAR, 'a', 0x001E0001);
    // The condition is never true, so this just runs the message loop for 100 ms. Without it the
    // two posted key messages would still be waiting when the flag is checked.
    WaitFor([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(IsWindow(window) && IsWindowVisible(window));
    EXPECT_FALSE(form.Cancelled());
    // A sent click returns after it has been handled, so the flag can be read at once. The window
    // must still be up afterwards: the button asks for a stop and does not close anything.
    SendMessageW(form.BitBtn1, BM_CLICK, 0, 0);
    EXPECT_TRUE(form.Cancelled());
    EXPECT_TRUE(IsWindowVisible(window));
}

TEST(MessageBoxTest, CaptionsButtonsAndKeys) {
    const struct {
        const char* Name;
        UINT Type;
        std::vector<std::string> Buttons;
        WPARAM Key; // pressed at the focused button
        int Answer;
    } cases[] = {
        {"error", MB_OK | MB_ICONERROR, {"OK"}, VK_RETURN, IDOK},
        {"confirm, Enter", MB_YESNO | MB_ICONQUESTION, {"&Yes", "&No"}, VK_RETURN, IDYES},
        // The system's Yes/No box knows no Esc; this program's answers No.
        {"confirm, Esc", MB_YESNO | MB_ICONQUESTION, {"&Yes", "&No"}, VK_ESCAPE, IDNO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new driver for each case keeps the box count at one. Its handler is queued before
        // ShowMessageBox, which does not return until the box is answered.
        ModalDriver driver;
        driver.Then([&](HWND box) {
            HWND focus = GetFocus();
            // Keys go to the focused button, or to the box itself when the focus is not inside it.
            HWND target = focus && IsChild(box, focus) ? focus : box;
            // Posted, not sent: a dialog's message loop is what turns Enter and Esc into button
            // presses, and a sent message would pass it by.
            PostMessageW(target, WM_KEYDOWN, c.Key, 1);
            PostMessageW(target, WM_KEYUP, c.Key, static_cast<LPARAM>(0xC0000001u));
        });
        EXPECT_EQ(wingui::ShowMessageBox(nullptr, "Заголовок", "Текст сообщения", c.Type), c.Answer);
        ASSERT_EQ(driver.Boxes.size(), 1u);
        EXPECT_EQ(driver.Boxes[0].Caption, "Заголовок");
        EXPECT_EQ(driver.Boxes[0].Text, "Текст сообщения");
        EXPECT_EQ(driver.Boxes[0].Buttons, c.Buttons);
        EXPECT_FALSE(driver.TimedOut);
    }
}

TEST(PortDialogTest, ListsPortsWithPathsAndReturnsTheChosenNumber) {
    wingui::TWinLinkDialogs dialogs;
    // COM5's path is the system's own name of the port: it says nothing beside the number.
    const std::vector<ILinkDialogs::PortEntry> entries = {
        {3, "\\\\.\\COM3"}, {5, "\\\\?\\COM5"}, {7, "/tmp/kxdemo/ttyKX"}};
    ModalDriver driver;
    std::vector<std::string> shown;
    // Starts at -2 because CB_ERR is -1: a handler that never ran cannot pass for a list with
    // nothing selected.
    int selected = -2;
    std::string caption;
    driver.Then([&](HWND dialog) {
        caption = wingui::WindowText(dialog);
        HWND list = Field(dialog, "combobox");
        for (int i = 0; i < SendMessageW(list, CB_GETCOUNT, 0, 0); ++i)
            shown.push_back(ListText(list, i));
        selected = static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0));
        SaveScreenshot(dialog, "port_dialog");
        // Picks the first entry, so the answer must be its port number, 3, and not the index 0 or
        // the 7 offered at the start. CB_SETCURSEL sends the dialog no change notification.
        SendMessageW(list, CB_SETCURSEL, 0, 0);
        PostClick(dialog, IDOK);
    });
    int chosen = 0;
    EXPECT_TRUE(dialogs.ChoosePort(entries, 7, chosen));
    EXPECT_EQ(caption, "Выбор номера порта");
    EXPECT_EQ(shown, (std::vector<std::string>{"COM3  \\\\.\\COM3", "COM5", "COM7  /tmp/kxdemo/ttyKX"}));
    // Port 7 is the third entry, so its index is 2.
    EXPECT_EQ(selected, 2);
    EXPECT_EQ(chosen, 3);

    // The number in use is not among the ports: nothing is selected, and OK reports no choice.
    driver.Then([&](HWND dialog) {
        selected = static_cast<int>(SendMessageW(Field(dialog, "combobox"), CB_GETCURSEL, 0, 0));
        PostClick(dialog, IDOK);
    });
    // 99 is no port in the list, so the 0 below was really written. ChoosePort still returns true
    // here: a caller has to check for 0 as well as for the result.
    chosen = 99;
    EXPECT_TRUE(dialogs.ChoosePort(entries, 12, chosen));
    EXPECT_EQ(selected, CB_ERR);
    EXPECT_EQ(chosen, 0);

    // Help shows a box over the dialog; the dialog stays until Cancel.
    HWND portDialog = nullptr;
    driver.Then([&](HWND dialog) {
        portDialog = dialog;
        PostClick(dialog, IDHELP);
    });
    // This handler is given the help box, not the dialog under it, which is why the one before
    // stored the dialog's handle. The box is answered first, then the dialog is cancelled.
    driver.Then([&](HWND box) {
        PostClick(box, IDOK);
        PostClick(portDialog, IDCANCEL);
    });
    chosen = 99;
    // Cancel returns false and leaves the caller's number as it was.
    EXPECT_FALSE(dialogs.ChoosePort(entries, 7, chosen));
    EXPECT_EQ(chosen, 99);
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_EQ(driver.Boxes[0].Caption, forms::Messages.HelpCaption);
    EXPECT_FALSE(driver.Boxes[0].Text.empty());
    EXPECT_TRUE(driver.Unexpected.empty());
    EXPECT_EQ(driver.Pending(), 0u);
}

TEST(SpeedDialogTest, StartsAtTheCurrentSpeedStepsByTenAndKeepsToItsLimits) {
    const struct {
        const char* Name;
        uint32_t Current;
        std::function<void(HWND field)> Act;
        std::string Shown; // at start
        double Chosen;
    } cases[] = {
        {"up arrow", 115200, [](HWND field) { SendMessageW(field, WM_KEYDOWN, VK_UP, 0x01480001); }, "115200", 115210},
        {"down arrow", 9600, [](HWND field) { SendMessageW(field, WM_KEYDOWN, VK_DOWN, 0x01500001); }, "9600", 9590},
        {"typed above the range", 9600,
         [](HWND field) {
             // Selects the whole text so that typing replaces "9600" instead of adding to it.
             SendMessageW(field, EM_SETSEL, 0, -1);
             TypeText(field, "1000000");
         },
         "9600", 921600},
        {"typed letters are refused", 9600,
         [](HWND field) {
             SendMessageW(field, EM_SETSEL, 0, -1);
             TypeText(field, "4x8y0z0");
         },
         "9600", 4800},
        {"below the range at start", 50, [](HWND) {}, "110", 110},
    };
    wingui::TWinLinkDialogs dialogs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ModalDriver driver;
        std::string shown;
        std::string caption;
        driver.Then([&](HWND dialog) {
            caption = wingui::WindowText(dialog);
            HWND field = Field(dialog, "edit");
            shown = wingui::WindowText(field);
            if (c.Current == 115200)
                SaveScreenshot(dialog, "speed_dialog");
            SetFocus(field);
            c.Act(field);
            PostClick(dialog, IDOK);
        });
        double chosen = 0;
        EXPECT_TRUE(dialogs.ChooseBaudRate(c.Current, chosen));
        EXPECT_EQ(caption, "Выбор скорости обмена СОМ-порта");
        // The limits already apply to the speed passed in: 50 is shown as "110", and OK without
        // any typing returns 110.
        EXPECT_EQ(shown, c.Shown);
        // Exact comparison of doubles is sound here, since whole numbers of this size are held
        // exactly.
        EXPECT_EQ(chosen, c.Chosen);
        EXPECT_TRUE(driver.Unexpected.empty());
    }
    ModalDriver driver;
    driver.Then(PressEscape());
    double chosen = 1;
    EXPECT_FALSE(dialogs.ChooseBaudRate(9600, chosen));
    EXPECT_EQ(chosen, 1);
}

// The limit counts kept characters, after the others are dropped: "abc-def ghi jkl 123" gives
// "abcdefghij". It counts letters and not UTF-8 bytes, so "Пароль7" stays whole at 7 characters
// though it takes 13 bytes.
TEST(PasswordDialogTest, TakesAtMostTenLettersOrDigitsShownAsDollars) {
    const struct {
        const char* Typed;
        bool Pasted;
        const char* Kept;
    } cases[] = {
        {"Secret42", false, "Secret42"},
        {"abcdefghijklmn", false, "abcdefghij"},
        {"a-b c_d!1.", false, "abcd1"},
        {"Пароль7", false, "Пароль7"},
        {"", false, ""},
        {"x y-z/42", true, "xyz42"},
        {"abc-def ghi jkl 123", true, "abcdefghij"},
    };
    const std::string message = "Данная команда будет выполняться только после ввода пароля!";
    wingui::TWinLinkDialogs dialogs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Typed);
        ModalDriver driver;
        std::string caption;
        std::string label;
        wchar_t mask = 0;
        driver.Then([&](HWND dialog) {
            caption = wingui::WindowText(dialog);
            label = Inspect(dialog).Text;
            HWND field = Field(dialog, "edit");
            mask = static_cast<wchar_t>(SendMessageW(field, EM_GETPASSWORDCHAR, 0, 0));
            if (c.Pasted) {
                // Pasted text does not arrive as typed characters, so the filter and the limit
                // have to hold on this route too.
                PutOnClipboard(c.Typed);
                SendMessageW(field, WM_PASTE, 0, 0);
            } else {
                TypeText(field, c.Typed);
            }
            // Wrapped in std::string because comparing two const char* would compare addresses.
            if (std::string(c.Typed) == "Secret42")
                SaveScreenshot(dialog, "password_dialog");
            PostClick(dialog, IDOK);
        });
        // The start value makes the empty case count: OK with nothing typed must overwrite it with
        // "".
        std::string typed = "unchanged";
        EXPECT_TRUE(dialogs.AskPassword(message, typed));
        EXPECT_EQ(caption, "Контроль доступа");
        EXPECT_EQ(label, message);
        EXPECT_EQ(mask, L'$');
        EXPECT_EQ(typed, c.Kept);
    }
    ModalDriver driver;
    // Something is typed before Esc, so the empty result shows that a cancelled dialog does not
    // hand over what was entered.
    driver.Then([](HWND dialog) {
        TypeText(Field(dialog, "edit"), "Secret42");
        PressEscapeIn(dialog);
    });
    std::string typed;
    EXPECT_FALSE(dialogs.AskPassword("?", typed));
    EXPECT_EQ(typed, "");
}

// The report ends a message with a full stop when its last character is a letter, as in "disk
// full", and adds none after the bracket of "(COM7)".
TEST(FailureReportTest, EscapedErrorIsReportedUnderTheExecutablesName) {
    const struct {
        std::function<void()> Handler;
        std::string Text;
    } cases[] = {
        {[] { throw KXError("RS232. Ошибка обмена"); }, "RS232. Ошибка обмена."},
        {[] { throw KXError("Нет связи (COM7)"); }, "Нет связи (COM7)"},
        {[] { throw std::runtime_error("disk full"); }, "disk full."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        ModalDriver driver;
        driver.Then(Press(IDOK));
        // RunGuarded catches what the handler throws and returns after the box is answered, so the
        // loop goes on to the next case.
        RunGuarded(c.Handler);
        ASSERT_EQ(driver.Boxes.size(), 1u);
        EXPECT_EQ(driver.Boxes[0].Caption, "win32gui_tests");
        EXPECT_EQ(driver.Boxes[0].Text, c.Text);
        EXPECT_EQ(driver.Boxes[0].Buttons, std::vector<std::string>{"OK"});
    }
    ModalDriver quiet;
    bool ran = false;
    RunGuarded([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(quiet.Boxes.empty());
}

namespace {

std::string MenuText(HMENU menu, int index) {
    wchar_t text[128] = {};
    // GetMenuStringW returns the count of characters copied, 0 when there is no such entry, which
    // gives an empty string.
    const int n = GetMenuStringW(menu, static_cast<UINT>(index), text, 128, MF_BYPOSITION);
    return platform::win32::Utf8(text, static_cast<size_t>(std::max(n, 0)));
}

} // namespace

TEST(MenuAdapterTest, DeviceJoinsThePrimaryMenuOnly) {
    HMENU primary = CreatePopupMenu();
    HMENU secondary = CreatePopupMenu();
    {
        // The items and the device live in this inner block so that their destructors run before
        // the menus are checked and destroyed. The device is declared last and so goes first,
        // while the items it points to still exist.
        wingui::TWinMenuItem primaryItem(primary, "Настройка");
        wingui::TWinMenuItem secondaryItem(secondary, "Сервис");

        TKXBaseDevice device(&primaryItem, &secondaryItem);
        EXPECT_EQ(device.AddMenuItem("Ничего", "(None)", 1, nullptr), nullptr); // no item of its own yet
        device.Caption = "RS232";
        device.UsePrimaryMenu = true;
        device.UseSecondaryMenu = false;
        // An entry the program did not make, with command id 1. It takes position 0, so the
        // device's own entry lands at 1, and Dispatch must later refuse its id.
        AppendMenuW(primary, MF_STRING, 1, L"Прежний пункт");
        device.CreateMenuItems();

        ASSERT_EQ(GetMenuItemCount(primary), 2);
        EXPECT_EQ(GetMenuItemCount(secondary), 0);
        EXPECT_EQ(MenuText(primary, 1), "RS232");
        ASSERT_NE(device.PrimaryItem, nullptr);
        EXPECT_EQ(device.PrimaryItem->Caption(), "RS232");

        int portClicks = 0;
        IMenuItem* port = device.AddMenuItem("Номер СОМ-порта", "(None)", 10000, [&] { ++portClicks; });
        IMenuItem* save = device.AddMenuItem("Сохранить", "Ctrl+S", 7, nullptr);
        ASSERT_NE(port, nullptr);
        ASSERT_NE(save, nullptr);
        // Adding entries under the device's item has turned it into a submenu; GetSubMenu would
        // return null for a plain entry.
        HMENU sub = GetSubMenu(primary, 1);
        ASSERT_NE(sub, nullptr);
        ASSERT_EQ(GetMenuItemCount(sub), 2);
        EXPECT_EQ(MenuText(sub, 0), "Номер СОМ-порта");
        EXPECT_EQ(MenuText(sub, 1), "Сохранить\tCtrl+S");
        EXPECT_EQ(static_cast<wingui::TWinMenuItem*>(port)->HelpContext(), 10000);

        // The ids are read back from the menu, as the system would report them in a command
        // message.
        const UINT portId = GetMenuItemID(sub, 0);
        const UINT saveId = GetMenuItemID(sub, 1);
        EXPECT_TRUE(wingui::TWinMenuItem::Dispatch(portId));
        EXPECT_TRUE(wingui::TWinMenuItem::Dispatch(saveId)); // no handler: nothing happens
        EXPECT_FALSE(wingui::TWinMenuItem::Dispatch(1));     // not an item of the program
        EXPECT_EQ(portClicks, 1);

        // Ctrl+S as the message loop sees it while Ctrl is held.
        BYTE keys[256] = {};
        GetKeyboardState(keys);
        // The high bit marks a key as held down. This changes the state table of the test's own
        // thread, so it is cleared again below, which also sets up the check of S alone.
        keys[VK_CONTROL] = 0x80;
        SetKeyboardState(keys);
        MSG press{nullptr, WM_KEYDOWN, 'S', 0x001F0001, 0, {}};
        EXPECT_TRUE(wingui::TWinMenuItem::HandleShortCut(press));
        keys[VK_CONTROL] = 0;
        SetKeyboardState(keys);
        EXPECT_FALSE(wingui::TWinMenuItem::HandleShortCut(press)); // S alone is no shortcut
    }
    // The device's entries went with their items; the menu itself stays its owner's.
    EXPECT_TRUE(IsMenu(primary));
    // Only the foreign entry added by AppendMenuW is left.
    EXPECT_EQ(GetMenuItemCount(primary), 1);
    DestroyMenu(primary);
    DestroyMenu(secondary);
}

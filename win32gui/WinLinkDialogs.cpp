/*
 * Asks the user for a port, a speed or a password in a modal dialog. Each call builds a dialog on
 * the stack; Initialise fills the controls from the constructor's arguments, and Accept copies the
 * answer into members while the controls still exist. After RunModal the window is gone, so the
 * result comes from those members. The caller's output is written on IDOK alone.
 */
#include "win32gui/WinLinkDialogs.h"

#include <commctrl.h>

#include <algorithm>

#include "forms/Forms.h"
#include "platform/PortTable.h"
#include "platform/WideText.h"

namespace wingui {

using platform::Wide;

TKX_RS232_SetNumDlg::TKX_RS232_SetNumDlg(const std::vector<ILinkDialogs::PortEntry>& entries, int preselected)
    : TWinDialog(forms::PortDialog), entries_(entries), preselected_(preselected) {}

bool TKX_RS232_SetNumDlg::Initialise() {
    HWND list = Form().Get("PCB");
    HDC dc = GetDC(list);
    // A fresh device context has the system's default font; without the list's own font the
    // measured widths would not fit the entries.
    HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(list, WM_GETFONT, 0, 0)));
    int widest = 0;
    for (const ILinkDialogs::PortEntry& entry : entries_) {
        // A port under the system's own name is its number alone: the "\\?\\COMn" beside it would be noise.
        const std::wstring text = Wide(entry.Path == platform::PortTable::DefaultPath(entry.Number)
                                           ? "COM" + std::to_string(entry.Number)
                                           : forms::PortEntryText(entry.Number, entry.Path));
        const auto index = SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // With the number as item data, Accept need not parse it out of the text.
        SendMessageW(list, CB_SETITEMDATA, static_cast<WPARAM>(index), entry.Number);
        // Only the port in use is preselected; with none, the box starts empty.
        if (entry.Number == preselected_)
            SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        SIZE size{};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
        widest = std::max(widest, static_cast<int>(size.cx));
    }
    SelectObject(dc, oldFont);
    ReleaseDC(list, dc);
    // The box is narrower than a long device path; the open list is as wide as its longest entry.
    SendMessageW(list, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(widest + GetSystemMetrics(SM_CXVSCROLL) + 8), 0);
    // Returning true keeps the dialog manager from moving this focus.
    SetFocus(list);
    return true;
}

bool TKX_RS232_SetNumDlg::Accept() {
    HWND list = Form().Get("PCB");
    const auto index = SendMessageW(list, CB_GETCURSEL, 0, 0);
    // OK with nothing selected still ends the dialog, so ChoosePort can return true with 0 as the
    // port.
    selected_ =
        index == CB_ERR ? 0 : static_cast<int>(SendMessageW(list, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
    return true;
}

// The cap is applied while the value is unsigned: 4294967295 cast straight to int would be -1 and
// end up at the lower limit instead of the upper.
TKX_RS232_SetBRDlg::TKX_RS232_SetBRDlg(uint32_t current)
    : TWinDialog(forms::SpeedDialog),
      value_(static_cast<int>(std::min<uint32_t>(current, forms::SpeedDialog.Find("BSE").Max))) {}

bool TKX_RS232_SetBRDlg::Initialise() {
    const forms::Control& field = forms::SpeedDialog.Find("BSE");
    // Setting the up-down's position also writes the number into its buddy field.
    SendMessageW(Form().SpinOf("BSE"), UDM_SETPOS32, 0, std::clamp(value_, field.Min, field.Max));
    return false;
}

bool TKX_RS232_SetBRDlg::Accept() {
    // A number typed beyond the limits is taken as the nearest limit, as the up-down buttons would give.
    const forms::Control& field = forms::SpeedDialog.Find("BSE");
    const std::string text = WindowText(Form().Get("BSE"));
    long long typed = field.Min;
    try {
        typed = text.empty() ? field.Min : std::stoll(text);
    } catch (const std::exception&) {
        // Twenty nines do not fit a long long, so stoll throws and the upper limit is taken.
        typed = field.Max;
    }
    // Clamping comes before narrowing: 4294967297 cast to int first would pass as 1.
    value_ = static_cast<int>(std::clamp<long long>(typed, field.Min, field.Max));
    return true;
}

TPasswDlg::TPasswDlg(std::string message) : TWinDialog(forms::PasswordDialog), message_(std::move(message)) {}

bool TPasswDlg::Initialise() {
    SetWindowTextUtf8(Form().Get("Label1"), message_);
    SetFocus(Form().Get("MaskEdit1"));
    return true;
}

bool TPasswDlg::Accept() {
    typed_ = WindowText(Form().Get("MaskEdit1"));
    return true;
}

bool TWinLinkDialogs::ChoosePort(const std::vector<PortEntry>& entries, int preselected, int& chosen) {
    TKX_RS232_SetNumDlg dialog(entries, preselected);
    // Without an owner argument the dialog goes over the active window.
    if (dialog.RunModal() != IDOK)
        return false;
    chosen = dialog.SelectedPort();
    return true;
}

bool TWinLinkDialogs::ChooseBaudRate(uint32_t current, double& chosen) {
    TKX_RS232_SetBRDlg dialog(current);
    if (dialog.RunModal() != IDOK)
        return false;
    chosen = dialog.Value();
    return true;
}

bool TWinLinkDialogs::AskPassword(const std::string& message, std::string& typed) {
    TPasswDlg dialog(message);
    if (dialog.RunModal() != IDOK)
        return false;
    typed = dialog.Typed();
    return true;
}

} // namespace wingui

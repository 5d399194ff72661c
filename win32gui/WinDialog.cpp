/*
 * Runs a form description as a system dialog and hands its messages to virtual hooks. Both
 * creation calls pass `this` as the creation parameter; Procedure stores it in the window and
 * forwards messages to Handle. WM_INITDIALOG builds the controls before Initialise runs, and
 * WM_NCDESTROY drops them. The window keeps a plain pointer, so the object must outlive it.
 */
#include "win32gui/WinDialog.h"

#include "forms/Forms.h"
#include "win32gui/WinMessageBox.h"
#include "window/WindowUserIO.h"

namespace wingui {

// AdjustFrameForDpi reads these bits back from the window, so a change here also changes the
// computed outer size.
DWORD FrameStyle(forms::FrameKind frame) {
    switch (frame) {
    case forms::FrameKind::Main:
        return WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    case forms::FrameKind::Dialog:
        return WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    case forms::FrameKind::Progress:
        // No system menu: no close box either. The window goes when its step frees it.
        return WS_POPUP | WS_CAPTION | DS_MODALFRAME;
    }
    return WS_OVERLAPPED;
}

DWORD FrameExStyle(forms::FrameKind frame) {
    switch (frame) {
    case forms::FrameKind::Main:
        return WS_EX_CONTROLPARENT;
    case forms::FrameKind::Dialog:
        return WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
    case forms::FrameKind::Progress:
        return WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT | WS_EX_TOPMOST;
    }
    return 0;
}

namespace {

// An in-memory dialog template without controls: menu, class and title are empty words.
struct alignas(4) EmptyTemplate {
    // The dialog manager reads the three words directly behind the header, so the member order
    // matters.
    DLGTEMPLATE Header;
    WORD Menu = 0;
    WORD Class = 0;
    WORD Title = 0;
};

EmptyTemplate TemplateFor(const forms::Form& form) {
    EmptyTemplate t{};
    t.Header.style = FrameStyle(form.Frame);
    t.Header.dwExtendedStyle = FrameExStyle(form.Frame);
    return t;
}

} // namespace

INT_PTR TWinDialog::RunModal(HWND owner) {
    modal_ = true;
    const EmptyTemplate t = TemplateFor(form_);
    // A failed creation gives 0 or -1, so a caller comparing with IDOK takes it as not accepted.
    return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), &t.Header, owner ? owner : GetActiveWindow(),
                                   &TWinDialog::Procedure, reinterpret_cast<LPARAM>(this));
}

HWND TWinDialog::CreateModeless(HWND owner) {
    modal_ = false;
    const EmptyTemplate t = TemplateFor(form_);
    return CreateDialogIndirectParamW(GetModuleHandleW(nullptr), &t.Header, owner, &TWinDialog::Procedure,
                                      reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK TWinDialog::Procedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        reinterpret_cast<TWinDialog*>(lParam)->window_ = dialog;
    }
    // Messages that come before WM_INITDIALOG find no pointer yet and get the default handling.
    auto* self = reinterpret_cast<TWinDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!self)
        return FALSE;
    INT_PTR result = FALSE;
    RunGuarded([&] { result = self->Handle(message, wParam, lParam); });
    // This is the window's last message: its children are already destroyed, so ~TWinForm has just
    // the fonts to free.
    if (message == WM_NCDESTROY) {
        self->controls_.reset();
        self->window_ = nullptr;
    }
    return result;
}

INT_PTR TWinDialog::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        controls_ = std::make_unique<TWinForm>(window_, form_);
        // TRUE lets the dialog manager focus the first tab stop, hence the inversion.
        return Initialise() ? FALSE : TRUE;
    case WM_COMMAND:
        return Command(LOWORD(wParam), HIWORD(wParam)) ? TRUE : FALSE;
    case WM_CLOSE:
        // On FALSE the default handling sends IDCANCEL, which arrives in Command.
        return Close() ? TRUE : FALSE;
    case WM_DPICHANGED:
        controls_->Rescale(HIWORD(wParam), reinterpret_cast<const RECT*>(lParam));
        return TRUE;
    case WM_DESTROY:
        Destroyed();
        return FALSE;
    default:
        return FALSE;
    }
}

bool TWinDialog::Command(int id, int) {
    switch (id) {
    case IDOK:
        if (modal_ && Accept())
            EndDialog(window_, IDOK);
        return true;
    case IDCANCEL:
        // A modeless dialog cannot use EndDialog; Cancel's result is ignored there, so the
        // override has to close the window itself.
        if (modal_ && Cancel())
            EndDialog(window_, IDCANCEL);
        else if (!modal_)
            Cancel();
        return true;
    case IDHELP:
        ShowHelp();
        return true;
    default:
        return false;
    }
}

void TWinDialog::ShowHelp() {
    if (form_.HelpText)
        ShowMessageBox(window_, forms::Messages.HelpCaption, form_.HelpText, MB_OK | MB_ICONINFORMATION);
}

} // namespace wingui

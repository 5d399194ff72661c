#pragma once
// Windows of forms/ as system dialogs: the dialog manager gives them Enter for the default button, Esc for
// Cancel and Tab between the controls. The dialog template is empty; the controls come from the form table.
#include <windows.h>

#include <functional>
#include <memory>

#include "forms/FormSpec.h"
#include "win32gui/WinForm.h"

namespace wingui {

class TWinDialog {
public:
    explicit TWinDialog(const forms::Form& form) : form_(form) {}
    virtual ~TWinDialog() = default;
    TWinDialog(const TWinDialog&) = delete;
    TWinDialog& operator=(const TWinDialog&) = delete;

    // Runs the dialog modally over `owner` (the active window when null); the button that ended it (IDOK or
    // IDCANCEL).
    INT_PTR RunModal(HWND owner = nullptr);
    // Creates the dialog without a modal loop (the caller's message pump serves it).
    HWND CreateModeless(HWND owner);

    HWND Window() const { return window_; }
    TWinForm& Form() { return *controls_; }

protected:
    // After the controls exist: fill them. True when the dialog set the focus itself.
    virtual bool Initialise() { return false; }
    // A command from a control. True when handled.
    virtual bool Command(int id, int notification);
    // Called for OK before the dialog ends; false keeps it open.
    virtual bool Accept() { return true; }
    // Called for Cancel and Esc; false keeps the dialog open.
    virtual bool Cancel() { return true; }
    // The close box, Alt+F4. True when the dialog took care of it; otherwise it counts as Cancel.
    virtual bool Close() { return false; }
    virtual void Destroyed() {}

private:
    static INT_PTR CALLBACK Procedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void ShowHelp();

    const forms::Form& form_;
    HWND window_ = nullptr;
    bool modal_ = false;
    std::unique_ptr<TWinForm> controls_;
};

// Window styles of a frame kind.
DWORD FrameStyle(forms::FrameKind frame);
DWORD FrameExStyle(forms::FrameKind frame);

} // namespace wingui

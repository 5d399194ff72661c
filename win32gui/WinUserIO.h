#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "app/WindowUserIO.h"
#include "win32gui/WinDialog.h"

// The message boxes, the event pump and the progress window of the Win32 front end.
namespace wingui {

// A system message box with the program's button texts ("OK", "&Yes", "&No" whatever the system's language:
// the question of Step 3 names the button "Yes"). In a Yes/No box, Esc answers No. Returns the button pressed.
int ShowMessageBox(HWND owner, const std::string& caption, const std::string& text, UINT type);

// Windows whose keyboard handling (Tab, Enter, Esc) goes through the dialog manager in the message pump.
void AddDialogWindow(HWND window);
void RemoveDialogWindow(HWND window);
// Dispatches one message as the program's loops do.
void DispatchMessageOf(MSG& message);
// Handles every pending message; false once WM_QUIT was seen (it is posted again for the outer loop).
bool PumpPendingMessages();

// The main window, owner of the progress window and of boxes shown while no other window of the program is
// active.
void SetMainWindow(HWND window);
HWND MainWindow();

// The progress window of a running step: status text, gauge and a Cancel button (or Esc) that only raises a
// flag. The user cannot close it; it stays above other windows and goes when the step frees it.
class TWinProgressForm : public IProgressView, private TWinDialog {
public:
    TWinProgressForm();
    ~TWinProgressForm() override;

    HWND ProgressLabel = nullptr;
    HWND ProgressGauge = nullptr;
    HWND BitBtn1 = nullptr;

    void Show() override;
    void SetLabel(const std::string& text) override;
    void SetGaugeVisible(bool visible) override;
    void SetGauge(int percent) override;
    void SetCancelVisible(bool visible) override;
    bool Cancelled() const override { return cancelled_; }

    using TWinDialog::Window;
    // The progress window that exists now, null between steps.
    static TWinProgressForm* Current();

private:
    bool Initialise() override;
    bool Cancel() override;
    bool Close() override { return true; }

    bool cancelled_ = false;
    TWinProgressForm* previous_ = nullptr;
};

} // namespace wingui

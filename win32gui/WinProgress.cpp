/*
 * Runs the modeless progress window of a step, from creation through label and gauge updates to
 * removal when its owner frees it. The constructor registers the window with the message pump and
 * as the current progress window, which makes it the preferred owner for boxes while visible; the
 * destructor undoes this. Windows may nest through previous_, so they must be freed in reverse
 * order of creation.
 */
#include "win32gui/WinProgress.h"

#include <stdexcept>

#include "forms/Forms.h"
#include "win32gui/WinControls.h"
#include "win32gui/WinMessagePump.h"
#include "window/WindowUserIO.h"

namespace wingui {

namespace {

TWinProgressForm*& CurrentProgress() {
    static TWinProgressForm* current = nullptr;
    return current;
}

} // namespace

TWinProgressForm::TWinProgressForm() : TWinDialog(forms::ProgressForm) {
    if (!CreateModeless(MainWindow()))
        throw std::runtime_error("cannot create the progress window");
    // Registration waits until creation has succeeded: when a constructor throws, this class's
    // destructor does not run to undo it.
    AddDialogWindow(Window());
    previous_ = CurrentProgress();
    CurrentProgress() = this;
    SetProgressWindow(Window());
}

TWinProgressForm::~TWinProgressForm() {
    CurrentProgress() = previous_;
    SetProgressWindow(previous_ ? previous_->Window() : nullptr);
    RemoveDialogWindow(Window());
    if (Window())
        DestroyWindow(Window());
}

TWinProgressForm* TWinProgressForm::Current() {
    return CurrentProgress();
}

bool TWinProgressForm::Initialise() {
    ProgressLabel = Form().Get("ProgressLabel");
    ProgressGauge = Form().Get("ProgressGauge");
    BitBtn1 = Form().Get("BitBtn1");
    cancelled_ = false;
    return false;
}

bool TWinProgressForm::Cancel() {
    // The request counts only while the button is usable; IsWindowVisible is also false when the
    // progress window itself is hidden.
    if (IsWindowVisible(BitBtn1) && IsWindowEnabled(BitBtn1))
        cancelled_ = true;
    return false;
}

void TWinProgressForm::Show() {
    ShowWindow(Window(), SW_SHOW);
    SetForegroundWindow(Window());
    UpdateWindow(Window());
}

void TWinProgressForm::SetLabel(const std::string& text) {
    SetWindowTextUtf8(ProgressLabel, text);
}

void TWinProgressForm::SetGaugeVisible(bool visible) {
    ShowWindow(ProgressGauge, visible ? SW_SHOWNA : SW_HIDE);
}

void TWinProgressForm::SetGauge(int percent) {
    SetGaugePercent(ProgressGauge, percent);
}

void TWinProgressForm::SetCancelVisible(bool visible) {
    ShowWindow(BitBtn1, visible ? SW_SHOWNA : SW_HIDE);
}

} // namespace wingui

// The progress window of the window user seam (window/WindowUserIO.h).
std::unique_ptr<IProgressView> CreateProgressWindow() {
    return std::make_unique<wingui::TWinProgressForm>();
}

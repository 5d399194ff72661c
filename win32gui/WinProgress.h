#pragma once
// The progress window of a running step in the Win32 front end: status text, gauge and a Cancel button (or Esc)
// that only raises a flag. The user cannot close it; it stays above other windows and goes when the step frees it.
#include <windows.h>

#include <string>

#include "util/UserIO.h"
#include "win32gui/WinDialog.h"

namespace wingui {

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

    using TWinDialog::Form;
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

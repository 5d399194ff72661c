#include "window/WindowUserIO.h"

#include <chrono>
#include <exception>

#include "app/Maintenance.h"
#include "forms/Forms.h"
#include "util/ProcHelpers.h"

namespace {

// The window's progress view with the time left on a second line of the label during the two long phases (the
// firmware load and the writing of the settings), once the share done so far gives an estimate.
class TTimeLeftView : public IProgressView {
public:
    explicit TTimeLeftView(std::unique_ptr<IProgressView> window) : window_(std::move(window)) {}
    void Show() override { window_->Show(); }
    void SetLabel(const std::string& text) override { Label(text, false); }
    void ShowTimedPhase(const std::string& text) override { Label(text, true); }
    void ShowReturnWait(const std::string& text) override {
        timed_ = false;
        window_->ShowReturnWait(text);
    }
    void ShowConnecting(const std::string& text) override {
        timed_ = false;
        window_->ShowConnecting(text);
    }
    void SetGaugeVisible(bool visible) override { window_->SetGaugeVisible(visible); }
    void SetGauge(int percent) override {
        window_->SetGauge(percent);
        if (!timed_ || percent <= 0)
            return;
        const std::string left = percent >= 100 ? std::string() : "\n" + TimeLeftText(percent);
        if (left != shown_)
            window_->SetLabel(label_ + left);
        shown_ = left;
    }
    void SetCancelVisible(bool visible) override { window_->SetCancelVisible(visible); }
    bool Cancelled() const override { return window_->Cancelled(); }

private:
    void Label(const std::string& text, bool timed) {
        label_ = text;
        timed_ = timed;
        started_ = std::chrono::steady_clock::now();
        shown_.clear();
        window_->SetLabel(text);
    }

    // "Осталось примерно 1 мин 05 с": the time so far for the share done, for the share to come, rounded up.
    std::string TimeLeftText(int percent) const {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        const long long seconds = static_cast<long long>(elapsed * (100 - percent) / percent + 0.999);
        std::string text = "Осталось примерно ";
        if (seconds >= 60) {
            const long long rest = seconds % 60;
            return text + std::to_string(seconds / 60) + " мин " + (rest < 10 ? "0" : "") + std::to_string(rest) + " с";
        }
        return text + std::to_string(seconds) + " с";
    }

    std::unique_ptr<IProgressView> window_;
    std::string label_;
    std::string shown_; // the line shown under it, "" for none
    bool timed_ = false;
    std::chrono::steady_clock::time_point started_;
};

} // namespace

void TWindowUserInterface::ShowError(const std::string& text) {
    ShowWindowBox(BoxKind::Error, forms::Messages.ErrorCaption, text);
}

void TWindowUserInterface::ShowInfo(const std::string& text) {
    ShowWindowBox(BoxKind::Information, forms::Messages.InfoCaption, text);
}

bool TWindowUserInterface::AskYesNo(const std::string& text) {
    return ShowWindowBox(BoxKind::Question, forms::Messages.ConfirmCaption, text);
}

void TWindowUserInterface::ProcessMessages() {
    PumpWindowEvents();
}

std::unique_ptr<IProgressView> TWindowUserInterface::CreateProgressForm() {
    return std::make_unique<TTimeLeftView>(CreateProgressWindow());
}

void ShowFailureReport(const std::string& message) {
    ShowWindowBox(BoxKind::Error, FailureReportCaption(ExeFileName()), FailureReportText(message));
}

void RunGuarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) { // KXError and everything else of the library
        ShowFailureReport(e.what());
    }
}

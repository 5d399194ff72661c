#include "cli/TerminalUI.h"

#include <cstdio>
#include <iostream>

#include "app/Maintenance.h"
#include "platform/Console.h"

namespace {

constexpr int BarWidth = 30;
constexpr auto RedrawInterval = std::chrono::milliseconds(100);

} // namespace

class TerminalProgress : public IProgressView {
public:
    explicit TerminalProgress(TerminalUI& ui) : ui_(ui), started_(TerminalUI::Clock::now()), phase_(started_) {}
    ~TerminalProgress() override { ui_.Forget(this); }

    void Show() override { ui_.DrawBar(true); }
    void SetLabel(const std::string& text) override {
        if (text == label_)
            return;
        label_ = text;
        ui_.DrawBar(true);
        if (!ui_.settings_.StderrTerminal && !text.empty())
            std::cerr << text << std::endl;
    }
    void SetGaugeVisible(bool visible) override {
        if (visible && !gaugeVisible_) {
            phase_ = TerminalUI::Clock::now();
            phaseBytes_ = ui_.lineBytes_;
        }
        gaugeVisible_ = visible;
        ui_.DrawBar(true);
    }
    void SetGauge(int percent) override {
        gauge_ = percent;
        ui_.DrawBar(false);
    }
    void SetCancelVisible(bool) override {}
    bool Cancelled() const override {
        // The connect timeout gives up the connect loop only: a device that answered as the time ran out is
        // connected, and its job goes on.
        if (!cancelled_ && timedOut_ && Connecting()) {
            ui_.connectTimedOut_ = true;
            return true;
        }
        return cancelled_;
    }

    void PressCancel() { cancelled_ = true; }
    void ConnectTimeUp() { timedOut_ = true; }
    // The step frame shows this label until the device answers: while it is up, the job is connecting.
    bool Connecting() const { return label_ == MsgConnecting; }
    double SecondsSinceStart() const {
        return std::chrono::duration<double>(TerminalUI::Clock::now() - started_).count();
    }

    std::string Line() const {
        std::string line = label_;
        if (!gaugeVisible_)
            return line;
        const int filled = gauge_ * BarWidth / 100;
        char numbers[64];
        const double seconds = std::chrono::duration<double>(TerminalUI::Clock::now() - phase_).count();
        const double rate = seconds > 0.2 ? static_cast<double>(ui_.lineBytes_ - phaseBytes_) / 1024.0 / seconds : 0;
        std::snprintf(numbers, sizeof numbers, "] %3d%%  %.1f KB/s", gauge_, rate);
        if (!line.empty())
            line += ' ';
        return line + "[" + std::string(static_cast<size_t>(filled), '#') +
               std::string(static_cast<size_t>(BarWidth - filled), '.') + numbers;
    }

private:
    TerminalUI& ui_;
    TerminalUI::Clock::time_point started_;
    TerminalUI::Clock::time_point phase_;
    uint64_t phaseBytes_ = 0;
    std::string label_;
    bool gaugeVisible_ = false;
    int gauge_ = 0;
    bool cancelled_ = false;
    bool timedOut_ = false;
};

TerminalUI::TerminalUI(const Settings& settings) : settings_(settings) {}

TerminalUI::~TerminalUI() {
    ClearBar();
}

void TerminalUI::ShowError(const std::string& text) {
    ClearBar();
    std::cerr << text << std::endl;
}

void TerminalUI::ShowInfo(const std::string& text) {
    ClearBar();
    std::cout << text << std::endl;
}

bool TerminalUI::AskYesNo(const std::string& text) {
    if (settings_.AssumeYes)
        return true;
    ClearBar();
    std::cerr << text << " [y/N] " << std::flush;
    std::string answer;
    const bool read = static_cast<bool>(std::getline(std::cin, answer));
    if (platform::Interrupts() > 0) {
        std::cerr << std::endl;
        throw OperationAborted{};
    }
    const bool yes = read && (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "д" ||
                              answer == "Д" || answer == "да" || answer == "Да");
    declined_ = declined_ || !yes;
    return yes;
}

void TerminalUI::ProcessMessages() {
    const int interrupts = platform::Interrupts();
    if (interrupts >= 2)
        throw OperationAborted{};
    if (view_) {
        if (interrupts == 1)
            view_->PressCancel();
        if (settings_.ConnectTimeoutSeconds > 0 && view_->Connecting() &&
            view_->SecondsSinceStart() >= settings_.ConnectTimeoutSeconds)
            view_->ConnectTimeUp();
        if (PortRefusal && view_->Connecting() && portRefused_.Kind == platform::OpenFailure::None) {
            const platform::OpenError refusal = PortRefusal();
            if (refusal.Kind == platform::OpenFailure::PermissionDenied ||
                refusal.Kind == platform::OpenFailure::Busy) {
                portRefused_ = refusal;
                view_->PressCancel();
            }
        }
    }
    DrawBar(false);
}

std::unique_ptr<IProgressView> TerminalUI::CreateProgressForm() {
    auto view = std::make_unique<TerminalProgress>(*this);
    view_ = view.get();
    return view;
}

void TerminalUI::Frame(bool sent, const uint8_t* data, size_t len) {
    lineBytes_ += len;
    if (!Tracing)
        return;
    ClearBar();
    std::string line = sent ? ">" : "<";
    char hex[4];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", data[i]);
        line += hex;
    }
    std::cerr << line << std::endl;
}

void TerminalUI::ClearBar() {
    if (!barShown_)
        return;
    std::cerr << "\r\x1b[K" << std::flush;
    barShown_ = false;
}

void TerminalUI::DrawBar(bool force) {
    if (!settings_.StderrTerminal || !view_)
        return;
    const auto now = Clock::now();
    if (!force && barShown_ && now - lastDraw_ < RedrawInterval)
        return;
    lastDraw_ = now;
    std::cerr << "\r" << view_->Line() << "\x1b[K" << std::flush;
    barShown_ = true;
}

void TerminalUI::Forget(TerminalProgress* view) {
    if (view_ != view)
        return;
    ClearBar();
    view_ = nullptr;
}

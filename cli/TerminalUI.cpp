#include "cli/TerminalUI.h"

#include <cstdio>
#include <deque>
#include <iostream>

#include "app/Maintenance.h"
#include "cli/JsonEvents.h"
#include "platform/Console.h"

namespace {

constexpr int BarWidth = 30;
constexpr auto RedrawInterval = std::chrono::milliseconds(100);

} // namespace

class TerminalProgress : public IProgressView {
public:
    explicit TerminalProgress(TerminalUI& ui) : ui_(ui), started_(TerminalUI::Clock::now()), phase_(started_) {}
    ~TerminalProgress() override {
        // A job reports its result after its view has gone, too: the phase still open is then shown full.
        if (gaugeVisible_ && !label_.empty() && completed_ != label_) {
            gauge_ = 100;
            ui_.openPhase_ = ui_.settings_.StderrTerminal ? Line() : label_ + " 100%";
            if (!ui_.settings_.StderrTerminal && tenthsShown_ >= 10)
                ui_.openPhase_.clear();
        }
        ui_.Forget(this);
    }

    void Show() override { ui_.DrawBar(true); }
    void SetLabel(const std::string& text) override { ShowPhase(text, false); }
    void ShowConnecting(const std::string& text) override { ShowPhase(text, true); }
    void ShowPhase(const std::string& text, bool connecting) {
        if (text == label_ && connecting == connecting_)
            return;
        // Phases follow one another only when the one before has done its work.
        CompletePhase();
        label_ = text;
        connecting_ = connecting;
        // A new phase: its gauge, its tenths and its rate start afresh.
        tenthsShown_ = 0;
        phase_ = TerminalUI::Clock::now();
        phaseBytes_ = ui_.dataBytes_;
        ui_.DrawBar(true);
        if (!ui_.settings_.StderrTerminal && !text.empty())
            std::cerr << ShownLabel() << std::endl;
    }
    void SetGaugeVisible(bool visible) override {
        if (visible && !gaugeVisible_) {
            phase_ = TerminalUI::Clock::now();
            phaseBytes_ = ui_.dataBytes_;
            tenthsShown_ = 0;
        }
        gaugeVisible_ = visible;
        ui_.DrawBar(true);
    }
    void SetGauge(int percent) override {
        if (percent != gauge_)
            Remember(percent);
        gauge_ = percent;
        if (!ui_.settings_.StderrTerminal && gaugeVisible_ && percent / 10 > tenthsShown_) {
            tenthsShown_ = percent / 10;
            std::cerr << label_ << " " << percent << "%" << std::endl;
        }
        ui_.DrawBar(false);
    }
    void SetCancelVisible(bool) override {}
    bool Cancelled() const override { return cancelled_; }

    void PressCancel() { cancelled_ = true; }
    // While the job waits for the device to answer, the line says to which port and for how long.
    bool Connecting() const { return connecting_; }
    double SecondsSinceStart() const {
        return std::chrono::duration<double>(TerminalUI::Clock::now() - started_).count();
    }

    // The phase on show has done its work (the next one starts, or the job reports its result): its gauge is
    // shown full, as a line of its own.
    void CompletePhase() {
        if (!gaugeVisible_ || label_.empty() || completed_ == label_)
            return;
        completed_ = label_;
        gauge_ = 100;
        if (ui_.settings_.StderrTerminal) {
            ui_.ClearBar();
            std::cerr << Line() << std::endl;
        } else if (tenthsShown_ < 10) {
            std::cerr << label_ << " 100%" << std::endl;
        }
        tenthsShown_ = 10;
    }

    // The label as kxctl says it: while connecting, to which port rather than the window's complaint.
    std::string ShownLabel() const {
        if (!Connecting() || !ui_.ConnectingTo)
            return label_;
        return "Подключение к " + ui_.ConnectingTo() + "...";
    }

    std::string Line() const {
        std::string line = ShownLabel();
        if (Connecting())
            return line + " " + std::to_string(static_cast<long>(SecondsSinceStart())) + " с";
        if (!gaugeVisible_)
            return line;
        const int filled = gauge_ * BarWidth / 100;
        char numbers[96];
        const auto now = TerminalUI::Clock::now();
        const double seconds = std::chrono::duration<double>(now - phase_).count();
        // The whole phase once it is done (so the rate and its time agree); while it runs, the last few seconds,
        // so that a slow start or a pause long past does not skew the rate or the time left.
        const Sample since = gauge_ >= 100 ? Sample{phase_, phaseBytes_, 0} : WindowStart(now);
        const double span = std::chrono::duration<double>(now - since.At).count();
        const double rate = span > 0.2 ? static_cast<double>(ui_.dataBytes_ - since.Bytes) / 1024.0 / span : 0;
        int used = std::snprintf(numbers, sizeof numbers, "] %3d%%  %.1f КБ/с", gauge_, rate);
        if (gauge_ >= 100)
            std::snprintf(numbers + used, sizeof numbers - static_cast<size_t>(used), "  %.1f с", seconds);
        else if (const double left = SecondsLeft(since, now); left >= 0)
            std::snprintf(numbers + used, sizeof numbers - static_cast<size_t>(used), "  осталось %.0f с", left);
        if (!line.empty())
            line += ' ';
        return line + "[" + std::string(static_cast<size_t>(filled), '#') +
               std::string(static_cast<size_t>(BarWidth - filled), '.') + numbers;
    }

private:
    // Where the phase stood at a moment: the window the rate and the time left are measured over starts at one.
    struct Sample {
        TerminalUI::Clock::time_point At;
        uint64_t Bytes = 0;
        int Gauge = 0;
    };
    static constexpr auto Window = std::chrono::seconds(3);

    void Remember(int percent) {
        const auto now = TerminalUI::Clock::now();
        samples_.push_back({now, ui_.dataBytes_, percent});
        // One sample older than the window stays: the window then always spans its full length.
        while (samples_.size() > 2 && now - samples_[1].At > Window)
            samples_.pop_front();
    }
    // The oldest sample within the window (or just before it), the phase's start when the phase is younger.
    Sample WindowStart(TerminalUI::Clock::time_point now) const {
        Sample start{phase_, phaseBytes_, 0};
        for (const Sample& s : samples_) {
            if (s.At < phase_)
                continue;
            if (now - s.At <= Window)
                break;
            start = s;
        }
        return start;
    }

    // The gauge's pace from the window's start to its last step, less the time since that step; -1 before the
    // phase has a step half a second into it. Between steps the figure counts down instead of growing.
    double SecondsLeft(const Sample& since, TerminalUI::Clock::time_point now) const {
        if (samples_.empty())
            return -1;
        const Sample& last = samples_.back();
        // A step slower than the window: the pace of the whole phase.
        const Sample from = last.Gauge > since.Gauge ? since : Sample{phase_, phaseBytes_, 0};
        const double span = std::chrono::duration<double>(last.At - from.At).count();
        if (last.At < phase_ || last.Gauge <= from.Gauge || span < 0.5)
            return -1;
        const double left = span * (100 - last.Gauge) / (last.Gauge - from.Gauge) -
                            std::chrono::duration<double>(now - last.At).count();
        return left > 0 ? left : 0;
    }

    TerminalUI& ui_;
    std::deque<Sample> samples_;
    TerminalUI::Clock::time_point started_;
    TerminalUI::Clock::time_point phase_;
    uint64_t phaseBytes_ = 0;
    std::string label_;
    std::string completed_;
    bool gaugeVisible_ = false;
    int gauge_ = 0;
    int tenthsShown_ = 0;
    bool cancelled_ = false;
    bool connecting_ = false;
};

TerminalUI::TerminalUI(const Settings& settings) : settings_(settings) {}

TerminalUI::~TerminalUI() {
    ClearBar();
}

void TerminalUI::ShowError(const std::string& text) {
    ClearBar();
    openPhase_.clear();
    std::cerr << text << std::endl;
    events::Message("error", text);
}

void TerminalUI::ShowInfo(const std::string& text) {
    // A job reports its result once its last phase is done.
    if (view_)
        view_->CompletePhase();
    ClearBar();
    if (!openPhase_.empty())
        std::cerr << openPhase_ << std::endl;
    openPhase_.clear();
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
    return read && (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "д" ||
                    answer == "Д" || answer == "да" || answer == "Да");
}

void TerminalUI::ProcessMessages() {
    const int interrupts = platform::Interrupts();
    if (interrupts >= 2)
        throw OperationAborted{};
    if (view_ && interrupts == 1)
        view_->PressCancel();
    DrawBar(false);
}

std::unique_ptr<IProgressView> TerminalUI::CreateProgressForm() {
    // A job that goes on to another view has done the phase its last view was showing.
    if (!openPhase_.empty())
        std::cerr << openPhase_ << std::endl;
    openPhase_.clear();
    auto view = std::make_unique<TerminalProgress>(*this);
    view_ = view.get();
    if (events::On())
        return events::Reporting(std::move(view), [this] { return lineBytes_; });
    return view;
}

void TerminalUI::Frame(bool sent, const uint8_t* data, size_t len) {
    lineBytes_ += len;
    // The rate counts what the frames carry: a frame's length byte, address, header word, command or status
    // and checksum are the line's own, and would make a transfer of small blocks look half again as fast.
    constexpr size_t FrameOverhead = 6;
    dataBytes_ += len > FrameOverhead ? len - FrameOverhead : 0;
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

#include "cli/JsonEvents.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <streambuf>

#include "KxVersion.h"
#include "app/Journal.h"
#include "app/Maintenance.h"
#include "app/Upgrade.h"
#include "cli/ExitCodes.h"
#include "util/UserIO.h"

namespace events {

namespace {

using Clock = std::chrono::steady_clock;
using Event = nlohmann::ordered_json;

constexpr auto ProgressInterval = std::chrono::milliseconds(100);

// What the events of one thread (one job) have said so far.
struct ThreadEvents {
    bool Started = false;
    bool ResultWritten = false;
    std::string Job;
    std::string Port;
    std::string FirstError;
    std::string Partial; // a line printed to stdout whose end has not come yet
    bool ProgressWritten = false;
    Clock::time_point LastProgress{};
    std::optional<Event> PendingProgress;
};

thread_local ThreadEvents self;
std::atomic<bool> on{false};
std::mutex writing;
std::streambuf* out = nullptr; // stdout as it was before the events took it over

Event NewEvent(const char* name) {
    Event event{{"event", name}};
    if (!self.Port.empty())
        event["port"] = self.Port;
    return event;
}

void Write(const Event& event) {
    if (!self.Started)
        Start(self.Job);
    // A path or a system's text that is not UTF-8 must not cost the line: such bytes become U+FFFD.
    const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(writing);
    out->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    out->pubsync();
}

// Each line the program prints to stdout, as a message of level "info"; lines of several threads do not mix.
class LinesAsMessages : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            Put(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        for (std::streamsize i = 0; i < count; ++i)
            Put(text[i]);
        return count;
    }

private:
    static void Put(char c) {
        if (c != '\n') {
            self.Partial += c;
            return;
        }
        std::string line;
        line.swap(self.Partial);
        Message("info", line);
    }
};

void WriteProgress(Event event) {
    const auto now = Clock::now();
    if (self.ProgressWritten && now - self.LastProgress < ProgressInterval) {
        self.PendingProgress = std::move(event);
        return;
    }
    self.PendingProgress.reset();
    self.ProgressWritten = true;
    self.LastProgress = now;
    Write(event);
}

// The latest state kept back, once its tenth of a second has passed.
void FlushProgress() {
    if (self.PendingProgress && Clock::now() - self.LastProgress >= ProgressInterval)
        WriteProgress(*self.PendingProgress);
}

// The phase under a name that stays when the texts shown change; a phase without one is "other".
const char* PhaseKey(const std::string& label) {
    static const std::pair<const char*, const char*> phases[] = {
        {MsgConnecting, "connect"},          {MsgReadingSettings, "backup"},   {MsgDeterminingVersion, "version"},
        {MsgLoadingFirmware, "firmware"},    {MsgReadingFat, "fat"},           {MsgWritingSettings, "restore"},
        {MsgCheckingSettings, "verify"},     {MsgWaitingForReturn, "wait"},
    };
    for (const auto& [text, key] : phases)
        if (label.rfind(text, 0) == 0)
            return key;
    return "other";
}

class ReportingView : public IProgressView {
public:
    ReportingView(std::unique_ptr<IProgressView> inner, std::function<uint64_t()> lineBytes)
        : inner_(std::move(inner)), lineBytes_(std::move(lineBytes)) {}

    void Show() override { inner_->Show(); }
    void SetLabel(const std::string& text) override {
        inner_->SetLabel(text);
        if (text == label_)
            return;
        label_ = text;
        percent_ = 0;
        Report();
    }
    void SetGaugeVisible(bool visible) override {
        inner_->SetGaugeVisible(visible);
        if (visible == gaugeVisible_)
            return;
        gaugeVisible_ = visible;
        Report();
    }
    void SetGauge(int percent) override {
        inner_->SetGauge(percent);
        if (percent == percent_)
            return;
        percent_ = percent;
        if (gaugeVisible_)
            Report();
    }
    void SetCancelVisible(bool visible) override { inner_->SetCancelVisible(visible); }
    // Asked at every check point of a job: the moment to let a kept-back state out.
    bool Cancelled() const override {
        FlushProgress();
        return inner_->Cancelled();
    }

private:
    void Report() const {
        if (label_.empty())
            return;
        Event event = NewEvent("progress");
        event["phase"] = PhaseKey(label_);
        event["label"] = label_;
        if (gaugeVisible_)
            event["percent"] = percent_;
        event["bytes"] = lineBytes_ ? lineBytes_() : 0;
        WriteProgress(std::move(event));
    }

    std::unique_ptr<IProgressView> inner_;
    std::function<uint64_t()> lineBytes_;
    std::string label_;
    bool gaugeVisible_ = false;
    int percent_ = 0;
};

} // namespace

bool Asked(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--")
            return false;
        if (arg == "--json")
            return true;
    }
    return false;
}

void Enable() {
    static LinesAsMessages lines;
    out = std::cout.rdbuf(&lines);
    on = true;
}

bool On() { return on; }

void Start(const std::string& job) {
    self.Job = job;
    if (!on || self.Started)
        return;
    self.Started = true;
    Event event = NewEvent("start");
    const nlohmann::json facts = journal::NewEntry("kxctl", KX_VERSION, job);
    for (const auto& [key, value] : facts.items())
        event[key] = value;
    Write(event);
}

void Message(const std::string& level, const std::string& text) {
    if (level == "error" && self.FirstError.empty())
        self.FirstError = text;
    if (!on)
        return;
    FlushProgress();
    Event event = NewEvent("message");
    event["level"] = level;
    event["text"] = text;
    Write(event);
}

void Result(int exitCode, const nlohmann::json& fields) {
    if (!on || self.ResultWritten)
        return;
    FlushProgress();
    self.ResultWritten = true;
    Event event = NewEvent("result");
    event["ok"] = exitCode == 0;
    event["exit_code"] = exitCode;
    for (const auto& [key, value] : fields.items())
        if (!event.contains(key))
            event[key] = value;
    Write(event);
}

int Close(int exitCode) {
    if (!on)
        return exitCode;
    if (!self.Partial.empty())
        Message("info", std::exchange(self.Partial, {}));
    if (self.ResultWritten)
        return exitCode;
    // The run ended before any job's record was finished (a refused command line, a look at a file or the ports):
    // its result is a journal line of its own all the same.
    journal::JobRecord run("kxctl", KX_VERSION, self.Job);
    if (!self.FirstError.empty())
        run.Message(self.FirstError);
    exitCode = SignalledExit(exitCode);
    run.End(JournalOutcome(exitCode));
    run.ExitCode(exitCode);
    Result(exitCode, run.Line());
    return exitCode;
}

std::unique_ptr<IProgressView> Reporting(std::unique_ptr<IProgressView> view, std::function<uint64_t()> lineBytes) {
    return std::make_unique<ReportingView>(std::move(view), std::move(lineBytes));
}

PortScope::PortScope(const std::string& port) { self.Port = port; }

PortScope::~PortScope() { self.Port.clear(); }

} // namespace events

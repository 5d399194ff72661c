#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/UserIO.h"

class TerminalProgress;

// The terminal backend of the user seam: errors one line on stderr, information on stdout, questions on
// stderr answered from stdin, and the progress view as a bar on a terminal or plain lines otherwise.
// Ctrl-C is taken in through ProcessMessages (counted by platform::CatchInterrupts, which kxctl calls before a
// job): the first one presses Cancel of the running job's progress view, the second stops the job at once.
class TerminalUI : public IUserInterface {
public:
    struct Settings {
        bool AssumeYes = false;      // answer every question Yes without asking
        bool StderrTerminal = false; // draw a progress bar instead of plain lines
    };

    explicit TerminalUI(const Settings& settings);
    ~TerminalUI() override;
    TerminalUI(const TerminalUI&) = delete;
    TerminalUI& operator=(const TerminalUI&) = delete;

    void ShowError(const std::string& text) override;
    void ShowInfo(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    void ProcessMessages() override;
    std::unique_ptr<IProgressView> CreateProgressForm() override;

    // Every frame on the line passes here: its bytes feed the transfer rate, and with tracing on it is
    // dumped in hex.
    void Frame(bool sent, const uint8_t* data, size_t len);
    bool Tracing = false;

    // The port a job connects to ("COM7 (/dev/ttyACM0)"), shown while it connects; unset: the step's own label.
    std::function<std::string()> ConnectingTo;

private:
    friend class TerminalProgress;
    using Clock = std::chrono::steady_clock;

    void ClearBar();
    void DrawBar(bool force);
    void Forget(TerminalProgress* view);

    Settings settings_;
    TerminalProgress* view_ = nullptr;
    bool barShown_ = false;
    Clock::time_point lastDraw_{};
    uint64_t lineBytes_ = 0;
    uint64_t dataBytes_ = 0; // what the frames carried, without their own bytes: the rate's measure
    std::string openPhase_; // the full gauge of a closed view's last phase, until the job says how it ended
};

#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/EmuState.h"

namespace kxtest {

// kxemu (KXEMU_PATH) as a child process, with its state and log files in a temporary folder of its own.
// The destructor kills an emulator still running and removes the folder.
class EmuProcess {
public:
    EmuProcess();
    ~EmuProcess();
    EmuProcess(const EmuProcess&) = delete;
    EmuProcess& operator=(const EmuProcess&) = delete;

    // Starts kxemu with `args` (plus --state and --log in Dir()) and reads the terminal's path from its first
    // line of output. False, with Error(), when it does not report a path within timeoutMs.
    bool Start(const std::vector<std::string>& args = {}, int timeoutMs = 5000);

    const std::string& Path() const { return path_; }
    // The temporary folder: a place for settings files, links and anything else a test needs.
    const std::string& Dir() const { return dir_; }
    pid_t Pid() const { return pid_; }
    bool Running();

    // SIGTERM, wait for the end, then read the state. False, with Error(), when any of it fails.
    bool Stop(int timeoutMs = 5000);
    // Waits for an emulator that ends by itself (--exit-after-finish), then reads the state.
    bool WaitExit(int timeoutMs = 5000);
    // The exit code of an emulator that has ended, -1 when a signal ended it.
    int ExitCode() const { return exitCode_; }

    const EmuState& State() const { return state_; }
    // The request log as written so far; readable while the emulator runs.
    std::string LogText() const;
    std::vector<EmuRequest> LogRequests() const;
    // The request log so far holds a request with this command code.
    bool Received(uint8_t command) const;
    const std::string& Error() const { return error_; }

private:
    bool Reap(int timeoutMs);
    bool ReadState();

    std::string dir_;
    std::string path_;
    std::string error_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
    EmuState state_;
};

} // namespace kxtest

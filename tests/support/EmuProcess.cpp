/*
 * Runs the emulator as a child process and turns the files it leaves in a temporary folder into
 * parsed state. Start launches it and keeps its pid; a pid above zero means a child that still has
 * to be reaped, and Reap is what clears it. Stop and WaitExit finish in ReadState, which wants an
 * exit code of zero before it loads the state file. LogRequests parses the log instead, so it
 * needs no finished child.
 */
#include "tests/support/EmuProcess.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emu/EmuLaunch.h"

namespace kxtest {

namespace {

std::string StatePath(const std::string& dir) {
    return dir + "/state.txt";
}
std::string LogPath(const std::string& dir) {
    return dir + "/log.txt";
}

} // namespace

EmuProcess::EmuProcess() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kxemu-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so afterwards the string holds the real folder name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = pattern;
}

EmuProcess::~EmuProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool EmuProcess::Start(const std::vector<std::string>& args, int timeoutMs) {
    if (pid_ > 0) {
        error_ = "already running";
        return false;
    }
    std::vector<std::string> argv{"--state", StatePath(dir_), "--log", LogPath(dir_)};
    argv.insert(argv.end(), args.begin(), args.end());
    const emu::LaunchedEmulator started = emu::StartEmulator(KXEMU_PATH, argv, timeoutMs);
    if (started.Pid <= 0) {
        error_ = started.Error;
        exitCode_ = started.ExitCode;
        return false;
    }
    pid_ = started.Pid;
    path_ = started.Path;
    return true;
}

bool EmuProcess::Running() {
    if (pid_ <= 0)
        return false;
    // Asking also reaps: a child found ended has its exit code stored here, and a later WaitExit
    // goes straight to the state.
    return !Reap(0);
}

bool EmuProcess::Reap(int timeoutMs) {
    if (!emu::WaitChild(pid_, timeoutMs, exitCode_))
        return false;
    // Once reaped, the pid may be given to another process, so it must not stay around for a later
    // kill.
    pid_ = -1;
    return true;
}

bool EmuProcess::ReadState() {
    if (exitCode_ != 0) {
        error_ = "kxemu ended with " + std::to_string(exitCode_);
        return false;
    }
    return LoadEmuState(StatePath(dir_), state_, &error_);
}

bool EmuProcess::Stop(int timeoutMs) {
    if (pid_ <= 0) {
        error_ = "not running";
        return false;
    }
    kill(pid_, SIGTERM);
    if (!Reap(timeoutMs)) {
        error_ = "kxemu did not end on SIGTERM";
        kill(pid_, SIGKILL);
        // The killed child is still collected, but the call fails and no state is read.
        Reap(1000);
        return false;
    }
    return ReadState();
}

bool EmuProcess::WaitExit(int timeoutMs) {
    if (pid_ > 0 && !Reap(timeoutMs)) {
        error_ = "kxemu did not end by itself";
        return false;
    }
    return ReadState();
}

std::string EmuProcess::LogText() const {
    std::ifstream in(LogPath(dir_));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<EmuRequest> EmuProcess::LogRequests() const {
    EmuState st;
    // The last line may be in the middle of being written: parse whole lines only.
    std::string text = LogText();
    // With no newline yet, everything is dropped; "a\nb" keeps "a\n".
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    ParseEmuState(text, st);
    return st.Requests;
}

bool EmuProcess::Received(uint8_t command) const {
    const std::vector<EmuRequest> log = LogRequests();
    return std::any_of(log.begin(), log.end(), [command](const EmuRequest& r) { return r.Command() == command; });
}

} // namespace kxtest

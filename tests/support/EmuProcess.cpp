#include "tests/support/EmuProcess.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
    std::vector<std::string> argv{KXEMU_PATH, "--state", StatePath(dir_), "--log", LogPath(dir_)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, KXEMU_PATH, &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        error_ = std::string("spawn " KXEMU_PATH ": ") + std::strerror(rc);
        return false;
    }

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break; // ended before printing its path
        line.append(buf, size_t(n));
    }
    close(out[0]);
    size_t end = line.find('\n');
    if (end == std::string::npos || end == 0) {
        error_ = "kxemu reported no terminal path";
        kill(pid_, SIGKILL);
        Reap(1000);
        return false;
    }
    path_ = line.substr(0, end);
    return true;
}

bool EmuProcess::Running() {
    if (pid_ <= 0)
        return false;
    return !Reap(0);
}

bool EmuProcess::Reap(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
            return true;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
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
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    ParseEmuState(text, st);
    return st.Requests;
}

} // namespace kxtest

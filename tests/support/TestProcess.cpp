#include "tests/support/TestProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#include <thread>
#include <windows.h>
#else
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kxtest {
namespace {

void SetVariable(const char* name, const std::filesystem::path& value) {
    std::filesystem::create_directories(value);
#ifdef _WIN32
    SetEnvironmentVariableW(std::filesystem::path(name).wstring().c_str(), value.wstring().c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void UseFoldersOfItsOwn() {
    static TempFolder home("kxtest-home");
#ifdef _WIN32
    SetVariable("USERPROFILE", home.Path());
    SetVariable("APPDATA", home.Path() / "AppData" / "Roaming");
    SetVariable("LOCALAPPDATA", home.Path() / "AppData" / "Local");
#else
    SetVariable("HOME", home.Path());
    SetVariable("XDG_CONFIG_HOME", home.Path() / ".config");
    SetVariable("XDG_STATE_HOME", home.Path() / ".local" / "state");
    SetVariable("XDG_CACHE_HOME", home.Path() / ".cache");
    // The single-instance lock lives there: a window another test program starts must not meet this one's.
    SetVariable("XDG_RUNTIME_DIR", home.Path() / "runtime");
    std::filesystem::permissions(home.Path() / "runtime", std::filesystem::perms::owner_all);
#endif
}

std::chrono::seconds HangLimit() {
    const char* text = std::getenv("KX_TEST_HANG_SECONDS");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

std::string HungLine(const testing::TestInfo& test, std::chrono::seconds limit) {
    return "\n*** Test " + std::string(test.test_suite_name()) + "." + test.name() + " hung: still running after " +
           std::to_string(limit.count()) + " s; the test program stops here.\n";
}

#ifndef _WIN32
// On Linux the watch is an alarm, not a thread: tests fork, and a child of a process with threads of its own may
// deadlock (the sanitizers' allocator). The handler uses only what a signal handler may.
char hungLine[1024];
size_t hungLength = 0;

bool ParseNumber(const char* text, long& value) {
    value = 0;
    if (*text < '0' || *text > '9')
        return false;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + (*text - '0');
    return true;
}

// The parent of process `pid` from /proc/<pid>/stat, or -1.
long ParentOf(long pid) {
    char path[64] = "/proc/";
    char digits[24];
    int n = 0;
    for (long p = pid; p > 0; p /= 10)
        digits[n++] = static_cast<char>('0' + p % 10);
    size_t at = std::strlen(path);
    while (n > 0)
        path[at++] = digits[--n];
    std::strcpy(path + at, "/stat");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[1024];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return -1;
    text[got] = 0;
    const char* close = std::strrchr(text, ')'); // the name in brackets may hold anything
    long parent = 0;
    return close && std::strlen(close) > 4 && ParseNumber(close + 4, parent) ? parent : -1; // ") S 123"
}

// The processes the program started, and theirs (an emulator, a kxctl under Wine): they would outlive it and keep
// its output open, so that whoever reads that output would wait on.
void StopChildren() {
    static long found[4096];
    size_t count = 0;
    found[count++] = getpid();
    for (size_t before = 0; before != count;) { // until a pass over /proc finds no new descendant
        before = count;
        const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return;
        alignas(8) char buffer[8192];
        for (long n; (n = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0;) {
            for (long offset = 0; offset < n;) {
                const char* entry = buffer + offset;
                unsigned short length = 0;
                std::memcpy(&length, entry + 16, sizeof length); // d_ino, d_off, then d_reclen, d_type, d_name
                offset += length;
                long pid = 0;
                if (!ParseNumber(entry + 19, pid))
                    continue;
                const long parent = ParentOf(pid);
                bool known = false, parentKnown = false;
                for (size_t i = 0; i < count; ++i) {
                    known = known || found[i] == pid;
                    parentKnown = parentKnown || found[i] == parent;
                }
                if (parentKnown && !known && count < sizeof found / sizeof found[0])
                    found[count++] = pid;
            }
        }
        close(dir);
    }
    for (size_t i = 1; i < count; ++i)
        kill(static_cast<pid_t>(found[i]), SIGKILL);
}

void OnHang(int) {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, hungLine, hungLength);
    StopChildren();
    _exit(124);
}

class HangWatch : public testing::EmptyTestEventListener {
public:
    explicit HangWatch(std::chrono::seconds limit) : limit_(limit) {
        struct sigaction action {};
        action.sa_handler = OnHang;
        sigaction(SIGALRM, &action, nullptr);
    }
    void OnTestStart(const testing::TestInfo& test) override {
        const std::string line = HungLine(test, limit_);
        hungLength = std::min(line.size(), sizeof hungLine);
        std::memcpy(hungLine, line.data(), hungLength);
        std::fflush(stdout);
        alarm(static_cast<unsigned>(limit_.count()));
    }
    void OnTestEnd(const testing::TestInfo&) override { alarm(0); }

private:
    const std::chrono::seconds limit_;
};
#else
// On Windows a thread watches the running test; the test's own thread may be the one that hangs.
class HangWatch : public testing::EmptyTestEventListener {
public:
    explicit HangWatch(std::chrono::seconds limit) : limit_(limit), thread_([this] { Watch(); }) {}
    ~HangWatch() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

    void OnTestStart(const testing::TestInfo& test) override {
        std::lock_guard<std::mutex> lock(mutex_);
        line_ = HungLine(test, limit_);
        ++serial_;
        started_ = std::chrono::steady_clock::now();
        changed_.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        line_.clear();
        changed_.notify_all();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_) {
            if (line_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const unsigned long test = serial_;
            if (changed_.wait_until(lock, started_ + limit_,
                                    [&] { return ending_ || serial_ != test || line_.empty(); }))
                continue;
            std::fputs(line_.c_str(), stderr);
            std::fflush(stderr);
            std::fflush(stdout);
            std::_Exit(124);
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string line_; // empty between tests
    unsigned long serial_ = 0;
    std::chrono::steady_clock::time_point started_;
    bool ending_ = false;
    std::thread thread_;
};
#endif

} // namespace

void PrepareTestProgram() {
    UseFoldersOfItsOwn();
    // GoogleTest owns its listeners and deletes them after the run, before the program's static objects go.
    testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(HangLimit()));
}

} // namespace kxtest

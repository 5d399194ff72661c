#include "tests/support/TestProcess.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/types.h>
#include <unistd.h>
#include <vector>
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

TempFolder& Home() {
    static TempFolder home("kxtest-home");
    return home;
}

void UseFoldersOfItsOwn() {
    const TempFolder& home = Home();
#ifdef _WIN32
    SetVariable("USERPROFILE", home.Path());
    SetVariable("APPDATA", home.Path() / "AppData" / "Roaming");
    SetVariable("LOCALAPPDATA", home.Path() / "AppData" / "Local");
#else
    SetVariable("HOME", home.Path());
    SetVariable("XDG_CONFIG_HOME", home.Path() / ".config");
    SetVariable("XDG_STATE_HOME", home.Path() / ".local" / "state");
    SetVariable("XDG_CACHE_HOME", home.Path() / ".cache");
#endif
}

// The processes the program started, and theirs (an emulator, a kxctl under Wine): they would outlive it and keep its
// output open, so that whoever reads that output would wait on. Linux only; on Windows nothing of the kind runs.
void StopChildren() {
#ifndef _WIN32
    std::multimap<pid_t, pid_t> children; // parent -> child
    try {
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')'); // the name in brackets may hold spaces
            if (close == std::string::npos)
                continue;
            char state = 0;
            long parent = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2)
                children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(std::atol(text.c_str())));
        }
    } catch (const std::exception&) { // a process that went while it was read: stop the others
    }
    std::vector<pid_t> stop{getpid()};
    for (size_t i = 0; i < stop.size(); ++i) {
        const auto [first, last] = children.equal_range(stop[i]);
        for (auto it = first; it != last; ++it)
            stop.push_back(it->second);
    }
    for (size_t i = 1; i < stop.size(); ++i)
        kill(stop[i], SIGKILL);
#endif
}

// Watches the running test from a thread of its own; the test's own thread may be the one that hangs.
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
        running_ = std::string(test.test_suite_name()) + "." + test.name();
        ++serial_;
        started_ = std::chrono::steady_clock::now();
        changed_.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.clear();
        changed_.notify_all();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_) {
            if (running_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const unsigned long test = serial_;
            if (changed_.wait_until(lock, started_ + limit_,
                                    [&] { return ending_ || serial_ != test || running_.empty(); }))
                continue;
            std::fprintf(stderr, "\n*** Test %s hung: still running after %lld s; the test program stops here.\n",
                         running_.c_str(), static_cast<long long>(limit_.count()));
            std::fflush(stderr);
            std::fflush(stdout);
            StopChildren();
            std::error_code ignored;
            std::filesystem::remove_all(Home().Path(), ignored);
            std::_Exit(124);
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string running_; // empty between tests
    unsigned long serial_ = 0;
    std::chrono::steady_clock::time_point started_;
    bool ending_ = false;
    std::thread thread_;
};

std::chrono::seconds HangLimit() {
    const char* text = std::getenv("KX_TEST_HANG_SECONDS");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

} // namespace

void PrepareTestProgram() {
    UseFoldersOfItsOwn();
    // GoogleTest owns its listeners and deletes them after the run, before the program's static objects go.
    testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(HangLimit()));
}

} // namespace kxtest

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

#include "platform/Clock.h"

#include <cerrno>
#include <ctime>

namespace platform {
namespace {

class MonotonicClock : public IClock {
public:
    uint32_t TickCount() override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Truncation to 32 bits is the intended wrap; deadlines are compared as differences.
        const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
        return static_cast<uint32_t>(ms);
    }

    void Sleep(uint32_t ms) override {
        timespec want{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        timespec left{};
        // A signal must not cut a pause short: the link's pauses are part of the exchange's timing.
        while (nanosleep(&want, &left) != 0 && errno == EINTR)
            want = left;
    }
};

} // namespace

IClock& SystemClock() {
    static MonotonicClock clock;
    return clock;
}

std::tm LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

std::tm LocalTimeAt(std::time_t when, long* offsetSeconds) {
    std::tm local{};
    localtime_r(&when, &local);
    if (offsetSeconds)
        *offsetSeconds = OffsetOf(local, when);
    return local;
}

} // namespace platform

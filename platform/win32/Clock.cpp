#include "platform/Clock.h"
#include "platform/win32/WinText.h"

namespace platform {
namespace {

class TickClock : public IClock {
public:
    // The system's millisecond tick count, wrapping at 2^32 after 49.7 days; deadlines are compared as
    // differences. It advances in timer ticks, which is fine for deadlines: no wait of the link polls it.
    uint32_t TickCount() override { return GetTickCount(); }
    void Sleep(uint32_t ms) override { ::Sleep(ms); }
};

} // namespace

IClock& SystemClock() {
    static TickClock clock;
    return clock;
}

std::tm LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    return local;
}

std::tm LocalTimeAt(std::time_t when, long* offsetSeconds) {
    std::tm local{};
    localtime_s(&local, &when);
    if (offsetSeconds)
        *offsetSeconds = OffsetOf(local, when);
    return local;
}

} // namespace platform

#pragma once
#include <cstdint>
#include <ctime>

namespace platform {

// Millisecond tick counter and sleep. The link measures every deadline through this interface, so the
// transport can be driven by a fake clock in tests.
class IClock {
public:
    virtual ~IClock() = default;
    // Monotonic milliseconds, wrapping at 2^32.
    virtual uint32_t TickCount() = 0;
    virtual void Sleep(uint32_t ms) = 0;
};

// The process's real monotonic clock.
IClock& SystemClock();

// The wall-clock time in the user's time zone (for names of files the user keeps).
std::tm LocalTimeNow();

} // namespace platform

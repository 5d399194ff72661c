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

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1..12), whatever the time zone.
inline long long DaysFromCivil(long year, long month, long day) {
    year -= month <= 2 ? 1 : 0;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yearOfEra = year - era * 400;
    const long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097LL + dayOfEra - 719468;
}

// The offset from UTC, in seconds, of a local time the system gave for `when`: the local calendar fields read as
// if they were UTC, less `when`. The same on every system, whatever its own time zone calls are.
inline long OffsetOf(const std::tm& local, std::time_t when) {
    const long long days = DaysFromCivil(local.tm_year + 1900L, local.tm_mon + 1L, local.tm_mday);
    const long long seconds = days * 86400 + local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    return static_cast<long>(seconds - static_cast<long long>(when));
}

// A moment in the user's time zone, and that zone's offset from UTC then, in seconds east of Greenwich.
std::tm LocalTimeAt(std::time_t when, long* offsetSeconds = nullptr);

} // namespace platform

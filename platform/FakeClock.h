#pragma once
#include <cstdint>

#include "platform/Clock.h"

namespace platform {

// A clock that moves only when told to: Sleep and Advance add to it. Waits on in-process ports advance it
// too, so timing rules can be checked exactly and in no time.
class FakeClock : public IClock {
public:
    explicit FakeClock(uint32_t start = 1000) : now_(start) {}
    uint32_t TickCount() override { return now_; }
    void Sleep(uint32_t ms) override {
        now_ += ms;
        slept_ += ms;
    }
    void Advance(uint32_t ms) { now_ += ms; }
    // Total of the Sleep calls, for checking pauses.
    uint64_t Slept() const { return slept_; }

private:
    uint32_t now_;
    uint64_t slept_ = 0;
};

} // namespace platform

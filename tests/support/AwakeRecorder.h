#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/KeepAwake.h"

namespace kxtest {

// Stands in for the system's keep-awake hold for its life and notes each hold taken (+1) and ended (-1) with what
// `probe` says at that moment (the requests sent so far, say).
class AwakeRecorder {
public:
    struct Event {
        int Change;
        size_t Probe;
        std::string Why;
    };

    explicit AwakeRecorder(std::function<size_t()> probe) : probe_(std::move(probe)) {
        platform::TKeepAwake::SetHold([this](const std::string& why) -> std::function<void()> {
            Events.push_back({+1, probe_(), why});
            return [this, why] { Events.push_back({-1, probe_(), why}); };
        });
    }
    ~AwakeRecorder() { platform::TKeepAwake::SetHold(nullptr); }
    AwakeRecorder(const AwakeRecorder&) = delete;
    AwakeRecorder& operator=(const AwakeRecorder&) = delete;

    // Holds in force now.
    int Depth() const {
        int depth = 0;
        for (const Event& e : Events)
            depth += e.Change;
        return depth;
    }

    std::vector<Event> Events;

private:
    std::function<size_t()> probe_;
};

} // namespace kxtest

#pragma once
#include <functional>
#include <string>

namespace platform {

// While one lives, the computer neither goes to sleep by itself nor shuts down unasked, as far as the system lets a
// program say so: a laptop's lid or an update's restart in the middle of a job would leave a device half flashed,
// or with its settings reset and not yet written back. Windows: the calling thread's execution state (so the
// object ends on the thread that made it, as a scoped object does); Linux: logind's inhibitor lock on sleep and
// shutdown, where logind runs, and quietly nothing where it does not. Objects nest.
class TKeepAwake {
public:
    // `why` is what the system shows to a user who tries to shut down meanwhile.
    explicit TKeepAwake(const std::string& why);
    ~TKeepAwake();
    TKeepAwake(const TKeepAwake&) = delete;
    TKeepAwake& operator=(const TKeepAwake&) = delete;

    // How objects made from now on take their hold: called at construction, and what it returns is called at the
    // end (may be empty). Tests install a recorder; an empty Hold restores the system's.
    using Hold = std::function<std::function<void()>(const std::string& why)>;
    static void SetHold(Hold hold);

private:
    std::function<void()> release_;
};

// The system's hold, as TKeepAwake takes it by default: the function that ends it, empty when nothing was taken.
std::function<void()> HoldSystemAwake(const std::string& why);

} // namespace platform

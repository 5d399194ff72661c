// logind's inhibitor lock: a descriptor that holds sleep and shutdown off while it is open ("block" mode). Asked
// for over the system bus through libsystemd's sd-bus; a build without libsystemd, a system without logind (a
// container, another init) or a refusal leaves the computer as it is, without a word: the job itself goes on.
#include "platform/KeepAwake.h"

#include <unistd.h>

#ifdef KX_HAVE_SD_BUS
#include <fcntl.h>
#include <systemd/sd-bus.h>
#endif

namespace platform {

#ifdef KX_HAVE_SD_BUS
namespace {

// A system bus that answers at once or not at all: logind answers in milliseconds, and a job must not wait long
// for what is only a precaution.
constexpr uint64_t InhibitTimeoutUsec = 2000000;

int InhibitLock(const std::string& why) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return -1;
    sd_bus_set_method_call_timeout(bus, InhibitTimeoutUsec);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int fd = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &error, &reply, "ssss", "sleep:shutdown", "kxservice", why.c_str(),
                           "block") >= 0) {
        int received = -1;
        // The descriptor belongs to the reply: a copy of it outlives the message.
        if (sd_bus_message_read(reply, "h", &received) >= 0)
            fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return fd;
}

} // namespace
#endif

std::function<void()> HoldSystemAwake([[maybe_unused]] const std::string& why) {
#ifdef KX_HAVE_SD_BUS
    // logind keeps its seats under /run/systemd/seats while it runs (its own clients look there): without it there
    // is nobody to ask, and no bus to wait for.
    if (access("/run/systemd/seats/", F_OK) != 0)
        return {};
    const int fd = InhibitLock(why);
    if (fd >= 0)
        return [fd] { close(fd); };
#endif
    return {};
}

} // namespace platform

#pragma once
#include <memory>
#include <string>

namespace platform {

// Full path of the running executable.
std::string ExecutablePath();
bool IsDirectoryWritable(const std::string& dir);
// Sets the current directory; false with the system's message on failure.
bool SetCurrentDirectory(const std::string& dir, std::string* error = nullptr);
std::string HomeDirectory();
// Where the files a user keeps (Step 1's settings files) go when the executable's folder takes none: the home
// folder (POSIX); Documents\kxservice (Windows: the user's Documents folder as the system knows it, which need not
// lie under the profile).
std::string UserFilesDirectory();
// The folder for programs' settings: $XDG_CONFIG_HOME or ~/.config (POSIX), %APPDATA% (Windows).
std::string ConfigDirectory();
// The folder for programs' state kept between runs (logs, journals): $XDG_STATE_HOME or ~/.local/state (POSIX),
// %LOCALAPPDATA% (Windows).
std::string StateDirectory();
// The computer's name as the network knows it; empty when the system does not tell.
std::string HostName();
// The name of the user the program runs as; empty when the system does not tell.
std::string UserName();

// Saves the calling thread's scheduling and nice value and raises both as far as the system allows (real-time
// FIFO at its highest priority, nice -20); failures are ignored. One saved pair per process: a raise while
// raised keeps the first save, and the restore puts back exactly what was saved.
void RaiseSchedulingPriority();
void RestoreSchedulingPriority();

// A lock held for the life of the object, named after `name`; Acquired is false when another process holds
// it. When no lock file can be made at all (no usable folder), Acquired is true: a broken runtime folder must
// not keep the tool from starting.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const std::string& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    bool Acquired() const { return !heldElsewhere_; }

private:
    struct Held; // what the system keeps for the lock
    std::unique_ptr<Held> held_;
    bool heldElsewhere_ = false;
};

} // namespace platform

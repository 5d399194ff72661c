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
// $XDG_CONFIG_HOME, or ~/.config.
std::string ConfigDirectory();

// Saves the process and thread scheduling and raises both as far as the system allows; failures are ignored.
void RaiseSchedulingPriority();
void RestoreSchedulingPriority();

// A lock held for the life of the object, named after `name`; Acquire is false when another process holds it.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const std::string& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    bool Acquired() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace platform

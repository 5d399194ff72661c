#pragma once
#include <stdexcept>
#include <string>
#include <utility>

// What kind of failure an error reports; front ends map it to exit codes and the like.
enum class ErrorKind {
    Link,      // the device or the line: no reply, bad reply, busy, refused programming
    Range,     // an index of a frame buffer would pass 255
    InputFile, // a file given by the user cannot be read or is malformed
    System,    // a system call failed (folders, writes)
};

// The one error type of the link and the workflows. Its text is the user-readable message; where a system call
// failed, SystemReason keeps the system's own message (for logs and for texts that must stay as they are).
class KXError : public std::runtime_error {
public:
    explicit KXError(const std::string& text, ErrorKind kind = ErrorKind::Link, std::string systemReason = {})
        : std::runtime_error(text), kind_(kind), systemReason_(std::move(systemReason)) {}
    ErrorKind Kind() const { return kind_; }
    const std::string& SystemReason() const { return systemReason_; }

private:
    ErrorKind kind_;
    std::string systemReason_;
};

class ERangeError : public KXError {
public:
    ERangeError() : KXError("Range check error", ErrorKind::Range) {}
};

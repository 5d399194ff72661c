#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Line settings in the encoding the link keeps: ByteSize 5..8, Parity 0 none / 1 odd / 2 even / 3 mark /
// 4 space, StopBits 0 one / 1 one and a half / 2 two. Lines without one and a half stop bits use two.
struct LineSettings {
    uint32_t BaudRate = 0;
    uint8_t ByteSize = 8;
    uint8_t Parity = 0;
    uint8_t StopBits = 0;
};

// What ISerialPort::Read returns for a passing fault of the line.
inline constexpr long ReadLineError = -2;

// One open serial line. Reads never block; WaitReadable is the only wait.
class ISerialPort {
public:
    virtual ~ISerialPort() = default;

    virtual bool GetLine(LineSettings& out) = 0;
    virtual bool SetLine(const LineSettings& in) = 0;
    virtual bool SetQueues(uint32_t inBytes, uint32_t outBytes) = 0;

    // Returns the number of bytes copied (0 when nothing has arrived), -1 on a failure of the line (the device
    // went away, the other end hung up). After -1 the caller must stop reading: the line stays failed.
    // ReadLineError: a passing fault of the line (framing, overrun, a write that ran out of time) was cleared;
    // what this exchange sent or received is lost, the line itself still works.
    virtual long Read(uint8_t* buf, size_t max) = 0;
    // Blocks until at least one byte can be read, the line fails, or timeoutMs passes. True when readable, and
    // also when the line has failed, so that the next Read reports it; WaitReadable therefore returns at once
    // on a failed line and must not be looped on without a Read in between.
    virtual bool WaitReadable(uint32_t timeoutMs) = 0;
    // Writes the whole frame in one call; false when the system refused part of it.
    virtual bool Write(const uint8_t* buf, size_t len) = 0;

    // Line control; false where the line has no modem lines (a pseudo-terminal), which callers may ignore.
    virtual bool SetDTR(bool on) = 0;
    virtual bool SetRTS(bool on) = 0;
    virtual void PurgeReceive() = 0;
    virtual void PurgeTransmit() = 0;
};

// Why the system refused to open a port. A front end turns the kind into advice (join a group, close the other
// program); Text is the system's own message.
enum class OpenFailure {
    None,
    NotFound,         // no such device (unplugged, or a number the system does not have)
    Busy,             // another program holds it
    PermissionDenied, // the user may not open it
    NotSerial,        // the path names something else: a file, a folder, a device that is no serial line
    Other,
};

// The refusal (kind NotSerial) of a path that is a terminal of the user's: /dev/tty, the console, a virtual
// console, or the terminal the program's own standard streams are on. Its Text is the path, ": " and this.
inline constexpr const char* UserTerminalRefusal = "это терминал пользователя, а не порт МК";

struct OpenError {
    OpenFailure Kind = OpenFailure::None;
    std::string Text;
    std::string Holder; // for Busy, where the system tells: the program holding the port, "1234 (minicom)"
};

// Opens a device path exclusively, raw, non-blocking. On failure returns null and fills `error`.
std::unique_ptr<ISerialPort> OpenSerialDevice(const std::string& path, OpenError* error = nullptr);

} // namespace platform

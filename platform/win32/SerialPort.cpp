// A serial line over the Win32 communications functions.
//
// Waiting: the classic setting for non-blocking reads (read interval timeout MAXDWORD, total timeouts 0: ReadFile
// returns at once) leaves the wait to a Sleep(1) loop, and Sleep(1) lasts a whole timer tick on Windows (15.6 ms
// unless some program raised the timer resolution): a 4 ms exchange would take 16-30 ms. So the wait is ReadFile
// itself with read interval timeout = total timeout multiplier = MAXDWORD and total timeout constant = the wait:
// the driver completes the read with the first byte that arrives, or with none when the wait is over, whatever
// the timer resolution. The byte that ends a wait is kept here, so that WaitReadable followed by Read keeps the
// interface's contract (Read never blocks).
#include "platform/SerialPort.h"
#include "platform/win32/WinText.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

using win32::ErrorText;

class Win32SerialPort : public ISerialPort {
public:
    explicit Win32SerialPort(HANDLE h) : h_(h) {}
    ~Win32SerialPort() override { CloseHandle(h_); }
    Win32SerialPort(const Win32SerialPort&) = delete;
    Win32SerialPort& operator=(const Win32SerialPort&) = delete;

    bool GetLine(LineSettings& out) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb))
            return false;
        out.BaudRate = dcb.BaudRate;
        out.ByteSize = dcb.ByteSize;
        out.Parity = dcb.Parity;     // NOPARITY..SPACEPARITY are the link's 0..4
        out.StopBits = dcb.StopBits; // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS are the link's 0, 1, 2
        return true;
    }

    bool SetLine(const LineSettings& in) override {
        if (in.BaudRate == 0 || in.ByteSize < 5 || in.ByteSize > 8 || in.Parity > 4 || in.StopBits > 2)
            return false;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb))
            return false;
        // Every other field of the block keeps what the driver reports.
        dcb.BaudRate = in.BaudRate;
        dcb.ByteSize = in.ByteSize;
        dcb.Parity = in.Parity;
        dcb.StopBits = in.StopBits;
        return SetCommState(h_, &dcb) != 0;
    }

    bool SetQueues(uint32_t inBytes, uint32_t outBytes) override { return SetupComm(h_, inBytes, outBytes) != 0; }

    long Read(uint8_t* buf, size_t max) override {
        if (max == 0)
            return 0;
        // The byte that ended a wait comes first, then whatever else the driver holds by now.
        const long taken = TakeBuffered(buf, max);
        if (failed_)
            return taken > 0 ? taken : -1;
        const DWORD queued = static_cast<size_t>(taken) < max ? Queued() : 0;
        if (failed_)
            return taken > 0 ? taken : -1;
        if (queued == 0)
            return taken;
        // Bytes in the driver's queue: with any wait armed here ReadFile returns at once with them.
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>({max - static_cast<size_t>(taken), queued, MAXDWORD}));
        if ((armedWait_ == 0 && !ArmTimeouts(1)) || !ReadFile(h_, buf + taken, want, &got, nullptr)) {
            failed_ = true;
            return taken > 0 ? taken : -1;
        }
        return taken + static_cast<long>(got);
    }

    bool WaitReadable(uint32_t timeoutMs) override {
        if (have_ > 0 || failed_)
            return true;
        const DWORD queued = Queued();
        if (failed_ || queued > 0)
            return true;
        if (timeoutMs == 0)
            return false;
        // One byte is asked for: Wine completes a larger read only when the wait is over, whatever has arrived by
        // then (10 ms lost per exchange); Windows returns at the first byte either way. The rest of a reply is
        // taken by Read from the driver's queue.
        DWORD got = 0;
        if (!ArmTimeouts(timeoutMs) || !ReadFile(h_, buffer_, 1, &got, nullptr)) {
            failed_ = true; // the device went away: the next Read reports it
            return true;
        }
        start_ = 0;
        have_ = got;
        return got > 0;
    }

    bool Write(const uint8_t* buf, size_t len) override {
        size_t done = 0;
        while (done < len) {
            DWORD wrote = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(len - done, MAXDWORD));
            if (!WriteFile(h_, buf + done, chunk, &wrote, nullptr) || wrote == 0)
                return false;
            done += wrote;
        }
        return true;
    }

    bool SetDTR(bool on) override { return EscapeCommFunction(h_, on ? SETDTR : CLRDTR) != 0; }
    bool SetRTS(bool on) override { return EscapeCommFunction(h_, on ? SETRTS : CLRRTS) != 0; }
    void PurgeReceive() override {
        have_ = 0;
        PurgeComm(h_, PURGE_RXCLEAR);
    }
    void PurgeTransmit() override { PurgeComm(h_, PURGE_TXCLEAR); }

private:
    long TakeBuffered(uint8_t* buf, size_t max) {
        if (have_ == 0)
            return 0;
        const size_t n = std::min<size_t>(max, have_);
        std::memcpy(buf, buffer_ + start_, n);
        start_ += static_cast<DWORD>(n);
        have_ -= static_cast<DWORD>(n);
        return static_cast<long>(n);
    }

    // Bytes waiting in the driver's receive queue; a failure (the device was unplugged) fails the line.
    DWORD Queued() {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(h_, &errors, &status)) {
            failed_ = true;
            return 0;
        }
        return status.cbInQue;
    }

    // Reads complete with the first byte, or with none after waitMs; writes have no time limit. Set only when
    // the wait changes: the link waits in slices of the same length.
    bool ArmTimeouts(uint32_t waitMs) {
        const DWORD wait = std::min<DWORD>(waitMs, MAXDWORD - 1);
        if (wait == armedWait_)
            return true;
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = wait;
        if (!SetCommTimeouts(h_, &t))
            return false;
        armedWait_ = wait;
        return true;
    }

    HANDLE h_;
    uint8_t buffer_[1];
    DWORD start_ = 0;
    DWORD have_ = 0;
    DWORD armedWait_ = 0; // 0: not set yet
    bool failed_ = false;
};

OpenFailure FailureOf(DWORD err) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return OpenFailure::NotFound;
    case ERROR_ACCESS_DENIED: // what Windows answers for a COM port that another program holds
        return OpenFailure::Busy;
    default:
        return OpenFailure::Other;
    }
}

} // namespace

std::unique_ptr<ISerialPort> OpenSerialDevice(const std::string& path, OpenError* error) {
    // No sharing: Windows refuses a second open of the port, from this process or any other.
    const HANDLE h = CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        const DWORD err = GetLastError();
        if (error)
            *error = {FailureOf(err), ErrorText(err), {}}; // Windows does not say who holds a port
        return nullptr;
    }
    return std::make_unique<Win32SerialPort>(h);
}

} // namespace platform

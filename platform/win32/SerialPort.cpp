// A serial line over the Win32 communications functions.
//
// Waiting: the classic setting for non-blocking reads (read interval timeout MAXDWORD, total timeouts 0: ReadFile
// returns at once) leaves the wait to a Sleep(1) loop, and Sleep(1) lasts a whole timer tick on Windows (15.6 ms
// unless some program raised the timer resolution): a 4 ms exchange would take 16-30 ms. So the wait is ReadFile
// itself with read interval timeout = total timeout multiplier = MAXDWORD and total timeout constant = the wait:
// the driver completes the read with the first byte that arrives, or with none when the wait is over, whatever
// the timer resolution. The byte that ends a wait is kept here, so that WaitReadable followed by Read keeps the
// interface's contract (Read never blocks).
//
// Writing: the classic setting also leaves writes without a time limit, and usbser.sys holds a WriteFile until
// the device takes the data: a device whose firmware stopped reading would freeze the program until the cable
// is pulled. So a write gets a total timeout of a second plus its bytes' time on the line; a write that runs out
// is refused, and the exchange fails as any failed attempt and is tried again.
//
// What an earlier program left: Windows keeps a port's timeouts and its control block's flags across opens (a
// terminal program's XON/XOFF or CTS flow, null stripping, an error character). Both are set when the port is
// opened rather than at the first read, every flag of the block to a raw binary line (TakeOverFlags): with XON/XOFF
// the bytes 0x11 and 0x13 of a frame vanish or stall the line, with fNull a 0x00 does, and with fAbortOnError one
// framing or overrun error makes every later read fail until the error is cleared.
//
// Errors: only an error that says the port is gone ends the line. A line error (framing, parity, overrun, a
// break) or a read the driver aborted is cleared at once and spoils only the exchange it happened in.
#include "platform/win32/CommPort.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace win32 {

DWORD CharacterTimeMs(DWORD baudRate) {
    constexpr DWORD BitsPerCharacter = 12;
    if (baudRate == 0)
        return 1;
    return std::max<DWORD>(1, (BitsPerCharacter * 1000 + baudRate - 1) / baudRate);
}

bool DeviceGone(DWORD error) {
    switch (error) {
    case ERROR_BAD_COMMAND: // usbser.sys after a surprise removal
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GEN_FAILURE: // a USB serial driver whose device went away
    case ERROR_NOT_READY:
    case ERROR_INVALID_HANDLE:
    case ERROR_ACCESS_DENIED: // some drivers' answer on a handle whose device was removed
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BROKEN_PIPE: // Wine's answer when the far end of its pseudo-terminal hung up
        return true;
    default:
        return false;
    }
}

void TakeOverFlags(DCB& dcb) {
    dcb.fBinary = TRUE; // the only mode Windows supports
    dcb.fParity = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fAbortOnError = FALSE;
    // DTR and RTS follow EscapeCommFunction only while no handshake drives them; a line already under the
    // program's control keeps its level.
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE)
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE)
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
}

namespace {

constexpr DWORD LineErrors = CE_FRAME | CE_OVERRUN | CE_RXOVER | CE_RXPARITY | CE_BREAK;

class Win32SerialPort : public ISerialPort {
public:
    explicit Win32SerialPort(std::unique_ptr<ICommCalls> calls) : calls_(std::move(calls)) {}

    // See the head of the file: the flags and timeouts of an earlier program do not stay.
    void TakeOver() {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (calls_->GetState(dcb)) {
            TakeOverFlags(dcb);
            calls_->SetState(dcb);
            timeouts_.WriteTotalTimeoutMultiplier = CharacterTimeMs(dcb.BaudRate);
        }
        timeouts_.WriteTotalTimeoutConstant = WriteTimeoutConstantMs;
        ArmTimeouts(1);
        DWORD errors = 0;
        COMSTAT status{};
        calls_->ClearError(errors, status); // errors from before this program are none of its business
    }

    bool GetLine(LineSettings& out) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!calls_->GetState(dcb))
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
        if (!calls_->GetState(dcb))
            return false;
        // Every other field of the block keeps what the driver reports (fAbortOnError was cleared at open).
        dcb.BaudRate = in.BaudRate;
        dcb.ByteSize = in.ByteSize;
        dcb.Parity = in.Parity;
        dcb.StopBits = in.StopBits;
        if (!calls_->SetState(dcb))
            return false;
        // The write time limit follows the line speed.
        const DWORD perCharacter = CharacterTimeMs(in.BaudRate);
        if (perCharacter != timeouts_.WriteTotalTimeoutMultiplier) {
            timeouts_.WriteTotalTimeoutMultiplier = perCharacter;
            armedWait_ = 0;
            ArmTimeouts(1);
        }
        return true;
    }

    bool SetQueues(uint32_t inBytes, uint32_t outBytes) override { return calls_->Setup(inBytes, outBytes) != 0; }

    long Read(uint8_t* buf, size_t max) override {
        if (max == 0)
            return 0;
        if (lineError_)
            return TakeLineError();
        // The byte that ended a wait comes first, then whatever else the driver holds by now.
        const long taken = TakeBuffered(buf, max);
        if (failed_)
            return taken > 0 ? taken : -1;
        const DWORD queued = static_cast<size_t>(taken) < max ? Queued() : 0;
        if (lineError_)
            return TakeLineError();
        if (failed_)
            return taken > 0 ? taken : -1;
        if (queued == 0)
            return taken;
        // Bytes in the driver's queue: with any wait armed here ReadFile returns at once with them.
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>({max - static_cast<size_t>(taken), queued, MAXDWORD}));
        if (!calls_->Read(buf + taken, want, got)) {
            Fail(GetLastError());
            if (lineError_)
                return TakeLineError();
            return taken > 0 ? taken : -1;
        }
        return taken + static_cast<long>(got);
    }

    bool WaitReadable(uint32_t timeoutMs) override {
        if (have_ > 0 || failed_ || lineError_)
            return true;
        const DWORD queued = Queued();
        if (failed_ || lineError_ || queued > 0)
            return true;
        if (timeoutMs == 0)
            return false;
        // One byte is asked for: Wine completes a larger read only when the wait is over, whatever has arrived by
        // then (10 ms lost per exchange); Windows returns at the first byte either way. The rest of a reply is
        // taken by Read from the driver's queue.
        DWORD got = 0;
        if (!ArmTimeouts(timeoutMs) || !calls_->Read(buffer_, 1, got)) {
            Fail(GetLastError()); // the next Read reports it
            return true;
        }
        start_ = 0;
        have_ = got;
        return got > 0;
    }

    bool Write(const uint8_t* buf, size_t len) override {
        if (failed_)
            return false;
        // One call: the time limit armed at open covers the whole frame.
        DWORD wrote = 0;
        const DWORD n = static_cast<DWORD>(std::min<size_t>(len, MAXDWORD));
        if (!calls_->Write(buf, n, wrote)) {
            Fail(GetLastError());
            return false;
        }
        // Fewer bytes than asked: the time limit ran out, the device is not taking data. The attempt has failed;
        // the next read says so at once instead of waiting for a reply that cannot come.
        if (wrote < n) {
            calls_->Purge(PURGE_TXABORT | PURGE_TXCLEAR);
            lineError_ = true;
            return false;
        }
        return n == len;
    }

    bool SetDTR(bool on) override { return calls_->Escape(on ? SETDTR : CLRDTR) != 0; }
    bool SetRTS(bool on) override { return calls_->Escape(on ? SETRTS : CLRRTS) != 0; }
    void PurgeReceive() override {
        have_ = 0;
        calls_->Purge(PURGE_RXCLEAR);
        // A line error from before this exchange (noise while idle) must not spoil it.
        lineError_ = false;
        Queued();
        lineError_ = false;
    }
    void PurgeTransmit() override { calls_->Purge(PURGE_TXCLEAR); }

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

    // What arrived with a line error cannot be trusted: it is dropped with the error.
    long TakeLineError() {
        lineError_ = false;
        have_ = 0;
        calls_->Purge(PURGE_RXCLEAR);
        return ReadLineError;
    }

    // A failed call: the end of the line when the port is gone, otherwise a passing fault, cleared here (a read
    // that the driver aborted stays failing until the error is cleared) and reported by the next Read.
    void Fail(DWORD error) {
        if (DeviceGone(error)) {
            failed_ = true;
            return;
        }
        DWORD errors = 0;
        COMSTAT status{};
        if (!calls_->ClearError(errors, status) && DeviceGone(GetLastError())) {
            failed_ = true;
            return;
        }
        lineError_ = true;
    }

    // Bytes waiting in the driver's receive queue. Clears the port's error state: a line error spoils the
    // exchange, a failure of the call itself may mean that the device was unplugged.
    DWORD Queued() {
        DWORD errors = 0;
        COMSTAT status{};
        if (!calls_->ClearError(errors, status)) {
            const DWORD error = GetLastError();
            if (DeviceGone(error))
                failed_ = true;
            else
                lineError_ = true;
            return 0;
        }
        if (errors & LineErrors)
            lineError_ = true;
        return status.cbInQue;
    }

    // Reads complete with the first byte, or with none after waitMs; writes within their time limit. Set only
    // when the wait changes: the link waits in slices of the same length.
    bool ArmTimeouts(uint32_t waitMs) {
        const DWORD wait = std::min<DWORD>(waitMs, MAXDWORD - 1);
        if (wait == armedWait_)
            return true;
        timeouts_.ReadIntervalTimeout = MAXDWORD;
        timeouts_.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts_.ReadTotalTimeoutConstant = wait;
        if (!calls_->SetTimeouts(timeouts_))
            return false;
        armedWait_ = wait;
        return true;
    }

    std::unique_ptr<ICommCalls> calls_;
    COMMTIMEOUTS timeouts_{};
    uint8_t buffer_[1];
    DWORD start_ = 0;
    DWORD have_ = 0;
    DWORD armedWait_ = 0;    // 0: not set yet
    bool failed_ = false;    // the port is gone: the line stays failed
    bool lineError_ = false; // a passing fault, reported once by the next Read
};

// The system's calls on an open port handle, which it owns.
class HandleCommCalls : public ICommCalls {
public:
    explicit HandleCommCalls(HANDLE h) : h_(h) {}
    ~HandleCommCalls() override { CloseHandle(h_); }
    HandleCommCalls(const HandleCommCalls&) = delete;
    HandleCommCalls& operator=(const HandleCommCalls&) = delete;

    BOOL GetState(DCB& dcb) override { return GetCommState(h_, &dcb); }
    BOOL SetState(DCB& dcb) override { return SetCommState(h_, &dcb); }
    BOOL SetTimeouts(COMMTIMEOUTS& timeouts) override { return SetCommTimeouts(h_, &timeouts); }
    BOOL Setup(DWORD inBytes, DWORD outBytes) override { return SetupComm(h_, inBytes, outBytes); }
    BOOL Read(void* buf, DWORD want, DWORD& got) override { return ReadFile(h_, buf, want, &got, nullptr); }
    BOOL Write(const void* buf, DWORD len, DWORD& wrote) override { return WriteFile(h_, buf, len, &wrote, nullptr); }
    BOOL ClearError(DWORD& errors, COMSTAT& status) override { return ClearCommError(h_, &errors, &status); }
    BOOL Escape(DWORD function) override { return EscapeCommFunction(h_, function); }
    BOOL Purge(DWORD flags) override { return PurgeComm(h_, flags); }

private:
    HANDLE h_;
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

std::unique_ptr<ISerialPort> MakeSerialPort(std::unique_ptr<ICommCalls> calls) {
    auto port = std::make_unique<Win32SerialPort>(std::move(calls));
    port->TakeOver();
    return port;
}

} // namespace win32

std::unique_ptr<ISerialPort> OpenSerialDevice(const std::string& path, OpenError* error) {
    // No sharing: Windows refuses a second open of the port, from this process or any other.
    const HANDLE h = CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        const DWORD err = GetLastError();
        if (error)
            *error = {win32::FailureOf(err), win32::ErrorText(err), {}}; // Windows does not say who holds a port
        return nullptr;
    }
    return win32::MakeSerialPort(std::make_unique<win32::HandleCommCalls>(h));
}

} // namespace platform

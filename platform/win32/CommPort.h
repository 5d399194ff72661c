#pragma once
// The Win32 serial line behind ISerialPort, over a table of the communications calls it makes, so that tests can
// play a driver that fails the way a real one does (usbser.sys on an unplugged device, a line error, a device
// that stops taking data).
#include "platform/SerialPort.h"
#include "platform/win32/WinText.h"

#include <memory>

namespace platform::win32 {

// The calls on one open port. A failing call returns FALSE with the reason in GetLastError(), as the system's do.
class ICommCalls {
public:
    virtual ~ICommCalls() = default;
    virtual BOOL GetState(DCB& dcb) = 0;
    virtual BOOL SetState(DCB& dcb) = 0;
    virtual BOOL SetTimeouts(COMMTIMEOUTS& timeouts) = 0;
    virtual BOOL Setup(DWORD inBytes, DWORD outBytes) = 0;
    virtual BOOL Read(void* buf, DWORD want, DWORD& got) = 0;
    virtual BOOL Write(const void* buf, DWORD len, DWORD& wrote) = 0;
    virtual BOOL ClearError(DWORD& errors, COMSTAT& status) = 0;
    virtual BOOL Escape(DWORD function) = 0;
    virtual BOOL Purge(DWORD flags) = 0;
};

// A write may take this long plus its bytes' time on the line before it counts as refused (see CommPort).
constexpr DWORD WriteTimeoutConstantMs = 1000;

// The milliseconds one character takes on the line at that speed, rounded up: start bit, 8 data bits, parity
// and two stop bits at most.
DWORD CharacterTimeMs(DWORD baudRate);

// True for the errors that mean the port itself is gone (the device was unplugged or reset, the handle is dead):
// only these end the line. Anything else is a passing fault of one exchange.
bool DeviceGone(DWORD error);

// Sets every flag of a device control block to a raw binary line: no parity check, error character or null
// stripping; no XON/XOFF either way, no CTS/DSR flow, no DSR sensitivity; TX continues on XOFF, no abort on error;
// DTR and RTS under the program's control. Speed, data bits, parity and stop bits are the line setters'.
void TakeOverFlags(DCB& dcb);

// Takes the open port over: clears what an earlier program may have left on it (fAbortOnError, its timeouts,
// pending line errors) and sets this program's timeouts, the write time limit included.
std::unique_ptr<ISerialPort> MakeSerialPort(std::unique_ptr<ICommCalls> calls);

} // namespace platform::win32

#pragma once
// What the Windows files of platform/ share: the text conversions of platform/WideText.h under this namespace,
// the system's message for an error code, and a handle closed once.
#include <windows.h>

#include <string>

#include "platform/WideText.h"

namespace platform::win32 {

using platform::Utf8;
using platform::Wide;

// The system's own message for an error code, without the line break Windows ends it with.
inline std::string ErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty())
        return "system error " + std::to_string(code);
    return Utf8(text);
}

// Antivirus scanners, indexers and sync clients open a fresh file for a moment after it was written. Creating,
// claiming or replacing a name meanwhile fails with access denied or a sharing violation; such a hold lasts tens
// to hundreds of milliseconds, so the step is tried again for up to two seconds before the failure counts.
constexpr ULONGLONG HeldFileRetryMs = 2000;
constexpr DWORD HeldFilePauseMs = 25;

inline bool HeldForAMoment(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (true on success, the reason in GetLastError() otherwise) until it succeeds, fails for another
// reason, or the two seconds are over; `error` holds the last reason.
template <class Attempt> bool RetryWhileHeld(Attempt attempt, DWORD& error) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (attempt())
            return true;
        error = GetLastError();
        if (!HeldForAMoment(error) || GetTickCount64() - start >= HeldFileRetryMs)
            return false;
        Sleep(HeldFilePauseMs);
    }
}

// Closes a handle once, at the end of its scope.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return h_; }
    bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (Valid())
            CloseHandle(h_);
        h_ = h;
    }
    HANDLE Release() {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

} // namespace platform::win32

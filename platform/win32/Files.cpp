#include "platform/Files.h"
#include "platform/Crypto.h"
#include "platform/win32/WinText.h"

#include <algorithm>

namespace platform {
namespace {

using win32::ErrorText;
using win32::Wide;

bool WriteAll(HANDLE h, const uint8_t* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - written, 1u << 30));
        if (!WriteFile(h, data + written, chunk, &n, nullptr))
            return false;
        written += n;
    }
    return true;
}

// The file a write must replace: a link is followed to its target so that the link stays a link. A path that
// names no existing file is its own target.
std::wstring TargetOf(const std::wstring& path) {
    win32::Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid())
        return path;
    std::wstring final(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(file.Get(), final.data(), static_cast<DWORD>(final.size()), 0);
        if (n == 0)
            return path;
        if (n < final.size()) {
            final.resize(n);
            return final;
        }
        final.resize(n + 1);
    }
}

std::wstring FolderOf(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return L".";
    return path.substr(0, slash);
}

std::wstring FileNameOf(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring RandomSuffix() {
    uint8_t bytes[6];
    if (!RandomBytes(bytes, sizeof bytes)) {
        const uint64_t v = GetTickCount64() ^ (uint64_t{GetCurrentProcessId()} << 32);
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Creates a file of this program's own under a fresh name. CREATE_NEW never opens what is there already, and
// FILE_FLAG_OPEN_REPARSE_POINT makes a link planted under the name count as taken rather than be followed.
HANDLE CreateOwnFile(const std::wstring& path, DWORD attributes) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// The new contents of `target` in a file of this program's own beside it (its name in `temp`), with
// `attributes`, written, flushed to disk and closed. On failure no file remains and `error` holds the system's
// message.
bool WriteTemporary(const std::wstring& target, DWORD attributes, const std::vector<uint8_t>& data, std::wstring& temp,
                    std::string& error) {
    // An object planted under a guessed name is never opened.
    temp = FolderOf(target) + L"\\." + FileNameOf(target) + L"." + RandomSuffix() + L".tmp";
    win32::Handle file(CreateOwnFile(temp, attributes));
    if (!file.Valid()) {
        error = ErrorText(GetLastError());
        return false;
    }
    if (!WriteAll(file.Get(), data.data(), data.size()) || !FlushFileBuffers(file.Get())) {
        error = ErrorText(GetLastError());
        file.Reset();
        DeleteFileW(temp.c_str());
        return false;
    }
    file.Reset();
    return true;
}

// Moves the written temporary file to `target` (MOVEFILE_WRITE_THROUGH and `flags`); a fresh file held for a
// moment (see WinText.h) is waited out. On failure the temporary file goes and `error` holds the system's code.
bool MoveIntoPlace(const std::wstring& temp, const std::wstring& target, DWORD flags, DWORD& error) {
    if (win32::RetryWhileHeld([&] { return MoveFileExW(temp.c_str(), target.c_str(), flags | MOVEFILE_WRITE_THROUGH); },
                              error))
        return true;
    DeleteFileW(temp.c_str());
    return false;
}

} // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    win32::Handle file(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        error = ErrorText(GetLastError());
        return false;
    }
    out.clear();
    uint8_t chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.Get(), chunk, sizeof chunk, &n, nullptr)) {
            error = ErrorText(GetLastError());
            return false;
        }
        if (n == 0)
            break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return true;
}

bool FileWritable(const std::string& path) {
    // Opening for writing is the only check that answers for access lists as well as the read-only attribute.
    win32::Handle file(CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    // A file that another program holds without sharing is not refused to this one: the write waits it out.
    return file.Valid() || GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_LOCK_VIOLATION;
}

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    const std::wstring target = TargetOf(Wide(path));
    // The new file inherits the folder's access list as any new file does; the attributes the user gave the old
    // one (hidden, system) stay.
    const DWORD oldAttributes = GetFileAttributesW(target.c_str());
    DWORD attributes =
        oldAttributes == INVALID_FILE_ATTRIBUTES ? 0 : oldAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    std::wstring temp;
    if (!WriteTemporary(target, attributes, data, temp, error))
        return false;
    DWORD failure = 0;
    if (!MoveIntoPlace(temp, target, MOVEFILE_REPLACE_EXISTING, failure)) {
        error = ErrorText(failure);
        return false;
    }
    return true;
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& data, bool& exists, std::string& error) {
    exists = false;
    const std::wstring target = Wide(path);
    std::wstring temp;
    if (!WriteTemporary(target, FILE_ATTRIBUTE_NORMAL, data, temp, error))
        return false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken (by a link too, which a move does
    // not follow): the name is claimed in one step.
    DWORD err = 0;
    if (!MoveIntoPlace(temp, target, 0, err)) {
        exists = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
        error = ErrorText(err);
        return false;
    }
    return true;
}

bool AppendToFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    // Asking for FILE_APPEND_DATA alone makes every write go to the end of the file as one step, whoever else
    // appends at the same time.
    win32::Handle file(CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                       FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        error = ErrorText(GetLastError());
        return false;
    }
    DWORD written = 0;
    if (!WriteFile(file.Get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size()) {
        error = ErrorText(GetLastError());
        return false;
    }
    return true;
}

} // namespace platform

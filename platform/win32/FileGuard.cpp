// The bounded read of regular files and the lock file of shared INI files, on Windows.
#include "platform/FileGuard.h"
#include "platform/win32/WinText.h"

#include <algorithm>

namespace platform {
namespace {

using win32::ErrorText;
using win32::Wide;

BoundedRead Failure(DWORD code) {
    BoundedRead failed;
    failed.Result = BoundedRead::Failed;
    failed.Error = ErrorText(code);
    failed.Missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return failed;
}

BoundedRead Verdict(BoundedRead::Outcome outcome, NodeKind kind, uint64_t size) {
    BoundedRead refused;
    refused.Result = outcome;
    refused.Kind = kind;
    refused.Size = size;
    return refused;
}

// What an open handle is: only a disk file is read; a console, a COM port, NUL or a pipe are not.
NodeKind KindOf(HANDLE file) {
    switch (GetFileType(file)) {
    case FILE_TYPE_DISK:
        return NodeKind::Regular;
    case FILE_TYPE_CHAR:
        return NodeKind::Device;
    case FILE_TYPE_PIPE:
        return NodeKind::Fifo;
    default:
        return NodeKind::Other;
    }
}

// Reads until the end of the file or one byte past the bound, whichever comes first.
bool ReadUpTo(HANDLE file, uint64_t maxBytes, std::vector<uint8_t>& out) {
    uint8_t chunk[65536];
    for (;;) {
        const uint64_t room = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1 - out.size();
        if (room == 0)
            return true;
        DWORD n = 0;
        if (!ReadFile(file, chunk, static_cast<DWORD>(std::min<uint64_t>(sizeof chunk, room)), &n, nullptr))
            return false;
        if (n == 0)
            return true;
        out.insert(out.end(), chunk, chunk + n);
    }
}

class WinFileLock : public FileLock {
public:
    explicit WinFileLock(HANDLE file) : file_(file) {}
    ~WinFileLock() override {
        OVERLAPPED at{};
        UnlockFileEx(file_.Get(), 0, MAXDWORD, MAXDWORD, &at);
    }
    WinFileLock(const WinFileLock&) = delete;
    WinFileLock& operator=(const WinFileLock&) = delete;

private:
    win32::Handle file_;
};

} // namespace

BoundedRead ReadRegularFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& out) {
    out.clear();
    const std::wstring wide = Wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return Failure(GetLastError());
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Verdict(BoundedRead::NotRegular, NodeKind::Directory, 0);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
        return Verdict(BoundedRead::NotRegular, NodeKind::Device, 0);
    const uint64_t listed = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if (listed > maxBytes)
        return Verdict(BoundedRead::TooLarge, NodeKind::Regular, listed);

    win32::Handle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        return Failure(GetLastError());
    const NodeKind kind = KindOf(file.Get());
    if (kind != NodeKind::Regular)
        return Verdict(BoundedRead::NotRegular, kind, 0);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size))
        return Failure(GetLastError());
    if (static_cast<uint64_t>(size.QuadPart) > maxBytes)
        return Verdict(BoundedRead::TooLarge, NodeKind::Regular, static_cast<uint64_t>(size.QuadPart));
    out.reserve(static_cast<size_t>(size.QuadPart) + 1);
    if (!ReadUpTo(file.Get(), maxBytes, out)) {
        const DWORD code = GetLastError();
        out.clear();
        return Failure(code);
    }
    if (out.size() > maxBytes) {
        const uint64_t grown = out.size();
        out.clear();
        return Verdict(BoundedRead::TooLarge, NodeKind::Regular, grown);
    }
    return Verdict(BoundedRead::Done, NodeKind::Regular, out.size());
}

std::unique_ptr<FileLock> LockFileExclusive(const std::string& lockPath, std::string& error) {
    // Any user who may read the file may lock it; the lock file is shared by every writer, so nobody opens it
    // exclusively. Nothing is ever written to it, and a link planted under its name is locked itself rather than
    // followed. A fresh lock file that a scanner holds for a moment is waited out.
    const std::wstring wide = Wide(lockPath);
    win32::Handle file;
    DWORD failure = 0;
    const bool opened = win32::RetryWhileHeld(
        [&] {
            file.Reset(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
            return file.Valid();
        },
        failure);
    if (!opened) {
        error = ErrorText(failure);
        return nullptr;
    }
    OVERLAPPED at{};
    if (!LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
        error = ErrorText(GetLastError());
        return nullptr;
    }
    auto lock = std::make_unique<WinFileLock>(file.Get());
    file.Release();
    return lock;
}

} // namespace platform

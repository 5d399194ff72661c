#include "platform/Files.h"
#include "platform/FileGuard.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Closes a descriptor and removes the temporary file unless the write got as far as the rename.
class TempFile {
public:
    TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!renamed_)
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }
    // Closes the descriptor; false (errno set) when the system reports a late write error.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    void Renamed() { renamed_ = true; }

private:
    std::string path_;
    int fd_;
    bool renamed_ = false;
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

NodeKind KindOf(mode_t mode);

// A link this process may write through: its own, or root's (the system's). Any other user's link in a shared
// folder may point at a file of his choosing, and a write through it (by root above all) would replace that file
// or create one where only root may.
bool TrustedLink(const struct stat& st) {
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

std::string ForeignLinkText(const fs::path& link, const std::string& path, const struct stat& st) {
    std::string text = "это символическая ссылка другого пользователя (UID " + std::to_string(st.st_uid) +
                       "); через неё файл не пишется.";
    return link.string() == path ? text : link.string() + ": " + text;
}

// The file a write must reach: a trusted link is followed to its target so that the link stays a link (a target
// that does not exist yet is created where the link points); any other link, or a name that is no regular file,
// is refused with `error` saying which. A name that does not exist is its own target.
bool TargetOf(const std::string& path, fs::path& target, std::string& error) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0)
            return true;
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISREG(st.st_mode))
                return true;
            error = NodeKindText(KindOf(st.st_mode));
            return false;
        }
        if (!TrustedLink(st)) {
            error = ForeignLinkText(target, path, st);
            return false;
        }
        std::error_code ec;
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    error = std::strerror(ELOOP);
    return false;
}

// Opens the file that `path` names for writing (`flags` beside O_WRONLY or O_RDONLY) without ever following a
// link that TargetOf refuses, and never blocking on what is no regular file (a FIFO without a reader, a
// terminal): -1 with `error` set when refused or failed. A name swapped for a link after the check fails the open
// (O_NOFOLLOW), one swapped for another kind of file the fstat.
int OpenForWriting(const std::string& path, int flags, mode_t mode, std::string& error) {
    fs::path target;
    if (!TargetOf(path, target, error))
        return -1;
    const int fd = ::open(target.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, mode);
    if (fd < 0) {
        error = errno == ELOOP ? "это символическая ссылка; через неё файл не пишется." : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = NodeKindText(KindOf(st.st_mode));
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the new file takes over from the one it replaces: its permissions (a private file stays private), and its
// owner and group where this process may set them (root writing a user's file leaves it the user's). A new file
// gets the permissions of any newly created file and stays this process's own.
struct Ownership {
    mode_t Mode = 0;
    bool Known = false;
    uid_t Owner = 0;
    gid_t Group = 0;
};

Ownership OwnershipFor(const fs::path& target) {
    Ownership o;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        o.Mode = st.st_mode & 07777;
        o.Known = true;
        o.Owner = st.st_uid;
        o.Group = st.st_gid;
        return o;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    o.Mode = 0666 & ~mask;
    return o;
}

// Owner and group first (a change of owner clears the set-id bits), then the mode. A process that may not give the
// file away keeps it, and still tries the group alone (a user may pass a file to any group of his).
bool TakeOver(int fd, const Ownership& o) {
    if (o.Known && (o.Owner != ::geteuid() || o.Group != ::getegid()) && ::fchown(fd, o.Owner, o.Group) != 0) {
        // May fail as well: the file then stays ours, with the old permissions.
        const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), o.Group);
        static_cast<void>(groupOnly);
    }
    return ::fchmod(fd, o.Mode) == 0;
}

// Writes `data` through the file's descriptor, flushes it to disk and closes it; false (errno set) on failure.
bool WriteAndClose(TempFile& file, const std::vector<uint8_t>& data) {
    return WriteAll(file.Fd(), data.data(), data.size()) && ::fsync(file.Fd()) == 0 && file.Close();
}

fs::path FolderOf(const fs::path& file) {
    const fs::path folder = file.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// The new contents of `target` under a temporary name beside it, made with `ownership`, written, flushed to disk
// and closed. mkstemp creates the file exclusively (O_EXCL): a link planted under a guessed name is never
// followed. Null with the system's message in `error` on failure, no file left; otherwise the file goes with the
// returned object unless the caller marks it renamed.
std::unique_ptr<TempFile> WriteTemporary(const fs::path& target, const Ownership& ownership,
                                         const std::vector<uint8_t>& data, std::string& error) {
    std::string pattern = (FolderOf(target) / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    auto temp = std::make_unique<TempFile>(pattern, fd);
    if (!TakeOver(temp->Fd(), ownership) || !WriteAndClose(*temp, data)) {
        error = std::strerror(errno);
        return nullptr;
    }
    return temp;
}

// A rename or a new name reaches the disk with the folder's entry; a failure here no longer endangers the file.
void SyncFolder(const fs::path& folder) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

NodeKind KindOf(mode_t mode) {
    if (S_ISREG(mode))
        return NodeKind::Regular;
    if (S_ISDIR(mode))
        return NodeKind::Directory;
    if (S_ISFIFO(mode))
        return NodeKind::Fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return NodeKind::Device;
    if (S_ISSOCK(mode))
        return NodeKind::Socket;
    return NodeKind::Other;
}

// The verdict on what a stat found: nothing to refuse (Done), or the refusal.
BoundedRead Judge(const struct stat& st, uint64_t maxBytes) {
    BoundedRead verdict;
    verdict.Kind = KindOf(st.st_mode);
    verdict.Size = static_cast<uint64_t>(st.st_size);
    verdict.Result = verdict.Kind != NodeKind::Regular ? BoundedRead::NotRegular
                     : verdict.Size > maxBytes         ? BoundedRead::TooLarge
                                                       : BoundedRead::Done;
    return verdict;
}

BoundedRead Failure(int err) {
    BoundedRead failed;
    failed.Result = BoundedRead::Failed;
    failed.Error = std::strerror(err);
    failed.Missing = err == ENOENT;
    return failed;
}

// Reads until the end of the file or one byte past the bound, whichever comes first.
bool ReadUpTo(int fd, uint64_t maxBytes, std::vector<uint8_t>& out) {
    for (;;) {
        const uint64_t room = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1 - out.size();
        if (room == 0)
            return true;
        if (out.size() == out.capacity())
            out.reserve(out.capacity() < 4096 ? 4096 : out.capacity() * 2);
        const size_t filled = out.size();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(out.capacity() - filled, room));
        out.resize(filled + want);
        const ssize_t n = ::read(fd, out.data() + filled, want);
        const int err = errno;
        out.resize(filled + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0 && err != EINTR) {
            errno = err;
            return false;
        }
        if (n == 0)
            return true;
    }
}

} // namespace

BoundedRead ReadRegularFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& out) {
    out.clear();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Failure(errno);
    if (const BoundedRead verdict = Judge(st, maxBytes); verdict.Result != BoundedRead::Done)
        return verdict;
    // Non-blocking and without a controlling terminal: a name swapped for a FIFO or a terminal meanwhile neither
    // hangs the open nor adopts the terminal, and the fstat below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return Failure(errno);
    BoundedRead result = ::fstat(fd, &st) == 0 ? Judge(st, maxBytes) : Failure(errno);
    if (result.Result == BoundedRead::Done) {
        out.reserve(static_cast<size_t>(result.Size) + 1);
        if (!ReadUpTo(fd, maxBytes, out))
            result = Failure(errno);
        else if (out.size() > maxBytes) {
            result.Result = BoundedRead::TooLarge;
            result.Size = std::max<uint64_t>(result.Size, out.size());
        }
    }
    ::close(fd);
    if (result.Result != BoundedRead::Done)
        out.clear();
    return result;
}

namespace {

class FlockLock : public FileLock {
public:
    explicit FlockLock(int fd) : fd_(fd) {}
    ~FlockLock() override { ::close(fd_); } // closing the last descriptor releases the lock
    FlockLock(const FlockLock&) = delete;
    FlockLock& operator=(const FlockLock&) = delete;

private:
    int fd_;
};

} // namespace

std::unique_ptr<FileLock> LockFileExclusive(const std::string& lockPath, std::string& error) {
    // Read-only is enough for flock: a lock file that another user created (root, say) still locks.
    const int fd = OpenForWriting(lockPath, O_RDONLY | O_CREAT, 0666, error);
    if (fd < 0)
        return nullptr;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        error = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FlockLock>(fd);
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    const BoundedRead read = ReadRegularFile(path, UINT64_MAX, out);
    error = read.Error;
    return read.Result == BoundedRead::Done;
}

bool FileWritable(const std::string& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    auto fail = [&error](int err) {
        error = std::strerror(err);
        return false;
    };

    fs::path target;
    if (!TargetOf(path, target, error))
        return false;
    const std::unique_ptr<TempFile> temp = WriteTemporary(target, OwnershipFor(target), data, error);
    if (!temp)
        return false;
    if (::rename(temp->Path().c_str(), target.c_str()) != 0)
        return fail(errno);
    temp->Renamed();
    SyncFolder(FolderOf(target));
    return true;
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& data, bool& exists, std::string& error) {
    exists = false;
    const fs::path target = path;
    // A new file's permissions, and this process's own.
    const std::unique_ptr<TempFile> temp = WriteTemporary(target, OwnershipFor(fs::path()), data, error);
    if (!temp)
        return false;
    // A hard link takes the name only when it is free; the temporary name then goes. A file system without hard
    // links (FAT on a memory stick) gets the data under an exclusively created name instead.
    if (::link(temp->Path().c_str(), target.c_str()) != 0) {
        const int err = errno;
        if (err == EEXIST) {
            exists = true;
            return false;
        }
        if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) {
            error = std::strerror(err);
            return false;
        }
        const int out =
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, OwnershipFor(fs::path()).Mode);
        if (out < 0) {
            exists = errno == EEXIST;
            error = std::strerror(errno);
            return false;
        }
        TempFile direct(target.string(), out);
        if (!WriteAndClose(direct, data)) {
            error = std::strerror(errno);
            return false;
        }
        direct.Renamed();
    }
    SyncFolder(FolderOf(target));
    return true;
}

bool AppendToFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    const int fd = OpenForWriting(path, O_WRONLY | O_APPEND | O_CREAT, 0644, error);
    if (fd < 0)
        return false;
    // O_APPEND moves to the end and writes in one step; a regular file takes a small write whole.
    const ssize_t n = write(fd, data.data(), data.size());
    const int err = errno;
    close(fd);
    if (n == static_cast<ssize_t>(data.size()))
        return true;
    error = n < 0 ? std::strerror(err) : "записано не всё";
    return false;
}

} // namespace platform

#include "platform/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

// The file a write must replace: a link is followed to its target so that the link stays a link; a target that
// does not exist yet is created where the link points.
fs::path TargetOf(const std::string& path) {
    std::error_code ec;
    fs::path target = path;
    for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
        const fs::path next = fs::read_symlink(target, ec);
        if (ec)
            break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}

// The permissions the new file gets: those of the file it replaces (a private file stays private), or those of
// any newly created file.
mode_t ModeFor(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0)
        return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Straight into the caller's buffer, sized by the file's length; a file that grows meanwhile is read to its end.
    out.clear();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size) + 1);
    for (;;) {
        if (out.size() == out.capacity())
            out.reserve(out.capacity() < 4096 ? 4096 : out.capacity() * 2);
        const size_t filled = out.size();
        out.resize(out.capacity());
        const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        const int err = errno;
        out.resize(filled + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0) {
            if (err == EINTR)
                continue;
            error = std::strerror(err);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
    }
    ::close(fd);
    return true;
}

bool FileWritable(const std::string& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    auto fail = [&error](int err) {
        error = std::strerror(err);
        return false;
    };

    const fs::path target = TargetOf(path);
    fs::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    // mkstemp creates the file exclusively (O_EXCL): a link planted under a guessed name is never followed.
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return fail(errno);
    TempFile temp(pattern, fd);

    if (::fchmod(temp.Fd(), ModeFor(target)) != 0 || !WriteAll(temp.Fd(), data.data(), data.size()) ||
        ::fsync(temp.Fd()) != 0 || !temp.Close())
        return fail(errno);
    if (::rename(temp.Path().c_str(), target.c_str()) != 0)
        return fail(errno);
    temp.Renamed();

    // The rename itself reaches the disk with the folder's entry; a failure here no longer endangers either
    // version of the file.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& data, bool& exists, std::string& error) {
    exists = false;
    const fs::path target = path;
    fs::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    TempFile temp(pattern, fd);
    if (::fchmod(temp.Fd(), ModeFor(fs::path())) != 0 || !WriteAll(temp.Fd(), data.data(), data.size()) ||
        ::fsync(temp.Fd()) != 0 || !temp.Close()) {
        error = std::strerror(errno);
        return false;
    }
    // A hard link takes the name only when it is free; the temporary name then goes. A file system without hard
    // links (FAT on a memory stick) gets the data under an exclusively created name instead.
    if (::link(temp.Path().c_str(), target.c_str()) != 0) {
        const int err = errno;
        if (err == EEXIST) {
            exists = true;
            return false;
        }
        if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) {
            error = std::strerror(err);
            return false;
        }
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ModeFor(fs::path()));
        if (out < 0) {
            exists = errno == EEXIST;
            error = std::strerror(errno);
            return false;
        }
        TempFile direct(target.string(), out);
        if (!WriteAll(direct.Fd(), data.data(), data.size()) || ::fsync(direct.Fd()) != 0 || !direct.Close()) {
            error = std::strerror(errno);
            return false;
        }
        direct.Renamed();
    }
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool AppendToFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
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

#include "app/FileIO.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/KXError.h"

namespace {

std::string SystemMessage(int error) {
    return std::strerror(error);
}

std::string FolderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Closes a descriptor and removes the temporary file unless the write got as far as the rename.
class TempFile {
public:
    explicit TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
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
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    void Renamed() { renamed_ = true; }

private:
    std::string path_;
    int fd_;
    bool renamed_ = false;
};

} // namespace

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw KXError(path + ": " + SystemMessage(errno), ErrorKind::InputFile);
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            ::close(fd);
            throw KXError(path + ": " + SystemMessage(error), ErrorKind::InputFile);
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& data) {
    auto fail = [&path](int error) -> void { throw KXError(path + ": " + SystemMessage(error), ErrorKind::System); };

    const std::string folder = FolderOf(path);
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "/." + name + ".XXXXXX";
    std::vector<char> templ(pattern.begin(), pattern.end());
    templ.push_back('\0');
    int fd = ::mkstemp(templ.data());
    if (fd < 0)
        fail(errno);
    TempFile temp(templ.data(), fd);

    // mkstemp makes the file private; a settings file gets the permissions of any newly created file.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(temp.Fd(), 0666 & ~mask);

    size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(temp.Fd(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(temp.Fd()) != 0)
        fail(errno);
    if (!temp.Close())
        fail(errno);
    if (::rename(temp.Path().c_str(), path.c_str()) != 0)
        fail(errno);
    temp.Renamed();

    // The rename itself reaches the disk with the folder's entry; a failure here no longer endangers either
    // version of the file.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

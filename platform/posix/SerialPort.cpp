// Only the kernel's termios2 interface is used here (any integer speed through BOTHER); <termios.h> must not be
// included in this file, its struct termios clashes with the kernel's.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "platform/SerialPort.h"
#include "platform/posix/SystemRoots.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string ErrorText(int err) {
    return std::strerror(err);
}

uint64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void MakeRaw(termios2& t) {
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

class PosixSerialPort : public ISerialPort {
public:
    explicit PosixSerialPort(int fd) : fd_(fd) {}
    ~PosixSerialPort() override {
        // The exclusive flag can outlive our descriptor on some drivers; the next client must be able to open.
        ioctl(fd_, TIOCNXCL);
        close(fd_);
    }
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    bool GetLine(LineSettings& out) override {
        termios2 t{};
        if (ioctl(fd_, TCGETS2, &t) != 0)
            return false;
        out.BaudRate = t.c_ospeed;
        switch (t.c_cflag & CSIZE) {
        case CS5:
            out.ByteSize = 5;
            break;
        case CS6:
            out.ByteSize = 6;
            break;
        case CS7:
            out.ByteSize = 7;
            break;
        default:
            out.ByteSize = 8;
            break;
        }
        if (!(t.c_cflag & PARENB))
            out.Parity = 0;
        else if (t.c_cflag & CMSPAR)
            out.Parity = (t.c_cflag & PARODD) ? 3 : 4;
        else
            out.Parity = (t.c_cflag & PARODD) ? 1 : 2;
        out.StopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
        return true;
    }

    bool SetLine(const LineSettings& in) override {
        // Speed 0 would mean "hang up" to the driver (DTR drops); a line setting must never do that.
        if (in.BaudRate == 0 || in.ByteSize < 5 || in.ByteSize > 8 || in.Parity > 4 || in.StopBits > 2)
            return false;
        termios2 t{};
        if (ioctl(fd_, TCGETS2, &t) != 0)
            return false;
        static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
        // Input speed bits left at zero make the input speed follow the output speed.
        t.c_cflag |= BOTHER | sizes[in.ByteSize - 5];
        t.c_ospeed = in.BaudRate;
        t.c_ispeed = in.BaudRate;
        switch (in.Parity) {
        case 1:
            t.c_cflag |= PARENB | PARODD;
            break;
        case 2:
            t.c_cflag |= PARENB;
            break;
        case 3:
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 4:
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
        }
        if (in.StopBits != 0)
            t.c_cflag |= CSTOPB;
        return ioctl(fd_, TCSETS2, &t) == 0;
    }

    bool SetQueues(uint32_t, uint32_t) override { return true; }

    long Read(uint8_t* buf, size_t max) override {
        for (;;) {
            const ssize_t n = read(fd_, buf, max);
            if (n > 0)
                return static_cast<long>(n);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
            // With VMIN 0 an idle line also reads 0; only a hang-up tells them apart.
            return HungUp() ? -1 : 0;
        }
    }

    bool WaitReadable(uint32_t timeoutMs) override {
        const uint64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            const uint64_t now = NowMs();
            const int wait = now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
            pollfd p{fd_, POLLIN, 0};
            const int r = poll(&p, 1, wait);
            if (r > 0)
                return true; // POLLIN, or POLLHUP/POLLERR for the next Read to report
            if (r == 0)
                return false;
            if (errno != EINTR)
                return true; // let Read report the failure
        }
    }

    bool Write(const uint8_t* buf, size_t len) override {
        size_t done = 0;
        while (done < len) {
            const ssize_t n = write(fd_, buf + done, len - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            // The driver's buffer is full: wait for room without a time limit, as a blocking write would.
            pollfd p{fd_, POLLOUT, 0};
            const int r = poll(&p, 1, -1);
            if (r < 0 && errno != EINTR)
                return false;
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                return false;
        }
        return true;
    }

    bool SetDTR(bool on) override { return ModemLine(TIOCM_DTR, on); }
    bool SetRTS(bool on) override { return ModemLine(TIOCM_RTS, on); }
    void PurgeReceive() override { ioctl(fd_, TCFLSH, TCIFLUSH); }
    void PurgeTransmit() override { ioctl(fd_, TCFLSH, TCOFLUSH); }

private:
    bool HungUp() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
    }

    bool ModemLine(int bit, bool on) { return ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0; }

    int fd_;
};

} // namespace

namespace {

OpenFailure FailureOf(int err) {
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return OpenFailure::NotFound;
    case EBUSY:
        return OpenFailure::Busy;
    case EACCES:
    case EPERM:
        return OpenFailure::PermissionDenied;
    case ENOTTY:
    case EISDIR:
        return OpenFailure::NotSerial;
    default:
        return OpenFailure::Other;
    }
}

} // namespace

std::unique_ptr<ISerialPort> OpenSerialDevice(const std::string& path, OpenError* error) {
    auto fail = [error, &path](int err) -> std::unique_ptr<ISerialPort> {
        if (error) {
            *error = {FailureOf(err), ErrorText(err), {}};
            if (error->Kind == OpenFailure::Busy)
                error->Holder = ProcessHoldingPath(path);
        }
        return nullptr;
    };
    // A terminal of the user's is never opened: the frames would reach the user's screen, and the line settings
    // below would leave it raw.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && IsUsersTerminal(st.st_rdev)) {
        if (error)
            *error = {OpenFailure::NotSerial, path + ": " + UserTerminalRefusal, {}};
        return nullptr;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    // flock holds against root too, which TIOCEXCL does not.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        return fail(err);
    }
    termios2 t{};
    if (ioctl(fd, TIOCEXCL) != 0 || ioctl(fd, TCGETS2, &t) != 0) {
        const int err = errno;
        close(fd);
        return fail(err);
    }
    MakeRaw(t);
    if (ioctl(fd, TCSETS2, &t) != 0) {
        const int err = errno;
        ioctl(fd, TIOCNXCL);
        close(fd);
        return fail(err);
    }
    return std::make_unique<PosixSerialPort>(fd);
}

} // namespace platform

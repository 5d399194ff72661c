// Port availability as the scan sees it on Linux, and the system port provider. Probing never opens a line:
// opening a tty raises DTR, which resets many boards.
#include "platform/PortTable.h"
#include "platform/posix/SystemRoots.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {
namespace {

std::string RealPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string BaseName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Small sysfs and lock files only; reads at most a page.
bool ReadSmallFile(const std::string& path, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[256];
    ssize_t n;
    do
        n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0)
        return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

std::string Trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The serial core keeps ttyS entries for every possible legacy port; those without hardware report type 0.
bool IsPhantomUart(const std::string& ttyName, const std::string& sysfsRoot) {
    std::string type;
    return ReadSmallFile(sysfsRoot + "/class/tty/" + ttyName + "/type", type) && Trimmed(type) == "0";
}

bool ProcessAlive(long pid) {
    if (pid <= 0 || pid > INT_MAX)
        return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A lock file left by a process that has died does not hold the port.
bool HasLiveUucpLock(const std::string& ttyName, const std::string& lockDir) {
    std::string content;
    if (!ReadSmallFile(lockDir + "/LCK.." + ttyName, content))
        return false;
    const std::string text = Trimmed(content);
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str())
        return false;
    return ProcessAlive(pid);
}

// Whether a character device belongs to a tty driver, from the kernel's table of them (/proc/tty/drivers: name,
// path, major, minor or minor range, type). Others (/dev/null, /dev/zero) are no lines, however many programs hold
// them. A table that cannot be read leaves every character device a possible line.
bool IsTtyDevice(dev_t device, const std::string& procRoot) {
    std::ifstream drivers(procRoot + "/tty/drivers");
    if (!drivers)
        return true;
    const unsigned devMajor = major(device);
    const unsigned devMinor = minor(device);
    std::string line;
    while (std::getline(drivers, line)) {
        std::istringstream fields(line);
        std::string name, path, minors;
        unsigned driverMajor = 0;
        if (!(fields >> name >> path >> driverMajor >> minors) || driverMajor != devMajor)
            continue;
        unsigned first = 0, last = 0;
        const int n = std::sscanf(minors.c_str(), "%u-%u", &first, &last);
        if (n == 1)
            last = first;
        if (n >= 1 && devMinor >= first && devMinor <= last)
            return true;
    }
    return false;
}

bool IsNumeric(const char* name) {
    if (!*name)
        return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

// One pass over every process's descriptors; stat follows each link to the object it names, without opening it.
// Processes that cannot be read (other users', when not privileged, or ones that have just ended) are skipped.
// The first process found holding the device, 0 for none.
long ProcessHoldingDevice(dev_t device, const std::string& procRoot) {
    DIR* proc = opendir(procRoot.c_str());
    if (!proc)
        return 0;
    long holder = 0;
    while (holder == 0) {
        const dirent* entry = readdir(proc);
        if (!entry)
            break;
        if (!IsNumeric(entry->d_name))
            continue;
        const std::string fdDir = procRoot + "/" + entry->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds)
            continue;
        const int fdsFd = dirfd(fds);
        while (const dirent* fdEntry = readdir(fds)) {
            if (!IsNumeric(fdEntry->d_name))
                continue;
            struct stat st {};
            if (fstatat(fdsFd, fdEntry->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
                holder = std::strtol(entry->d_name, nullptr, 10);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return holder;
}

} // namespace

bool IsUsersTerminal(dev_t device, const std::string& procRoot) {
    // /dev/tty and /dev/console (major 5), the virtual consoles tty0..tty63 (major 4).
    if ((major(device) == 5 && minor(device) <= 1) || (major(device) == 4 && minor(device) < 64))
        return true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
            return true;
    }
    // Field 7 of the process's stat, after the command name in parentheses: the controlling terminal.
    std::string stat;
    if (!ReadSmallFile(procRoot + "/self/stat", stat))
        return false;
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(name + 1));
    std::string state;
    long parent = 0, group = 0, session = 0, tty = 0;
    if (!(fields >> state >> parent >> group >> session >> tty) || tty == 0)
        return false;
    const auto bits = static_cast<unsigned long>(tty);
    return makedev((bits >> 8) & 0xFFF, (bits & 0xFF) | ((bits >> 12) & 0xFFF00)) == device;
}

std::string PortTable::DefaultPath(int n) {
    if (n >= 1 && n <= 16)
        return "/dev/ttyACM" + std::to_string(n - 1);
    if (n >= 17 && n <= 24)
        return "/dev/ttyUSB" + std::to_string(n - 17);
    if (n >= 25 && n <= 32) // the higher numbers are the table's overrides only
        return "/dev/ttyS" + std::to_string(n - 25);
    return {};
}

bool IsPortPathFree(const std::string& path, const std::string& procRoot, const std::string& lockDir,
                    const std::string& sysfsRoot) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !IsTtyDevice(st.st_rdev, procRoot) ||
        IsUsersTerminal(st.st_rdev, procRoot))
        return false;
    const std::string real = RealPath(path);
    const std::string ttyName = BaseName(real.empty() ? path : real);
    if (IsPhantomUart(ttyName, sysfsRoot))
        return false;
    if (HasLiveUucpLock(ttyName, lockDir))
        return false;
    const std::string givenName = BaseName(path);
    if (givenName != ttyName && HasLiveUucpLock(givenName, lockDir))
        return false;
    return ProcessHoldingDevice(st.st_rdev, procRoot) == 0;
}

std::string ProcessHoldingPath(const std::string& path, const std::string& procRoot) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !IsTtyDevice(st.st_rdev, procRoot))
        return {};
    const long pid = ProcessHoldingDevice(st.st_rdev, procRoot);
    if (pid == 0)
        return {};
    std::string name;
    ReadSmallFile(procRoot + "/" + std::to_string(pid) + "/comm", name);
    name = Trimmed(name);
    return name.empty() ? std::to_string(pid) : std::to_string(pid) + " (" + name + ")";
}

bool SystemPortProvider::Probe(int n) {
    const std::string path = table_.Path(n);
    return !path.empty() && IsPortPathFree(path);
}

// The numbers the table gives a path; whether a device is there is the probe's to find out.
std::vector<int> SystemPortProvider::Listed() const {
    std::vector<int> numbers;
    for (int n = 1; n <= MaxPortNumber; ++n)
        if (!table_.Path(n).empty())
            numbers.push_back(n);
    return numbers;
}

// A probe reads /proc and sysfs, which never block: one after another.
std::vector<int> SystemPortProvider::ProbeAll(const std::vector<int>& numbers) {
    return IPortProvider::ProbeAll(numbers);
}

bool SystemPortProvider::Exists(int n) const {
    std::error_code ec;
    const std::string path = table_.Path(n);
    return !path.empty() && std::filesystem::exists(path, ec);
}

// The device file the path leads to, links followed: a device that is plugged in again, or a terminal made
// anew, gets a new node even where it gets the same device numbers.
std::string SystemPortProvider::NodeOf(int n) const {
    const std::string path = table_.Path(n);
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_rdev);
}

std::string SystemPortProvider::HolderOf(int n) const {
    const std::string path = table_.Path(n);
    return path.empty() ? std::string() : ProcessHoldingPath(path);
}

OpenError SerialPathRefusal(const std::string& path, const std::string& procRoot) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return {};
    if (S_ISCHR(st.st_mode) && IsUsersTerminal(st.st_rdev, procRoot))
        return {OpenFailure::NotSerial, path + ": " + UserTerminalRefusal, {}};
    if (S_ISCHR(st.st_mode) && IsTtyDevice(st.st_rdev, procRoot))
        return {};
    if (S_ISDIR(st.st_mode))
        return {OpenFailure::NotSerial, std::strerror(EISDIR), {}};
    // No tty: opening it read-only and without waiting changes nothing (a FIFO does not wait for a writer), and
    // the line's own request gives the system's answer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {OpenFailure::NotSerial, std::strerror(errno), {}};
    termios2 t{};
    const int err = ioctl(fd, TCGETS2, &t) == 0 ? 0 : errno;
    close(fd);
    if (err == 0)
        return {};
    return {OpenFailure::NotSerial, std::strerror(err), {}};
}

OpenError SystemPortProvider::NotSerial(int n) const {
    return SerialPathRefusal(table_.Path(n));
}

} // namespace platform

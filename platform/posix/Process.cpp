#include "platform/Process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

std::string ExecutablePath() {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

bool IsDirectoryWritable(const std::string& dir) {
    // Creating a file needs search permission on the folder as well as write permission.
    return !dir.empty() && access(dir.c_str(), W_OK | X_OK) == 0;
}

bool SetCurrentDirectory(const std::string& dir, std::string* error) {
    if (chdir(dir.c_str()) == 0)
        return true;
    if (error)
        *error = std::strerror(errno);
    return false;
}

std::string HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string UserFilesDirectory() {
    return HomeDirectory();
}

std::string ConfigDirectory() {
    // Relative values are to be ignored by the rules of that variable.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return config;
    return HomeDirectory() + "/.config";
}

std::string StateDirectory() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return state;
    return HomeDirectory() + "/.local/state";
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string UserName() {
    std::vector<char> buf(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    const char* name = std::getenv("USER");
    return name ? name : "";
}

namespace {

struct SavedScheduling {
    bool saved = false;
    int policy = SCHED_OTHER;
    sched_param param{};
    int nice = 0;
};

SavedScheduling& Saved() {
    static SavedScheduling saved;
    return saved;
}

} // namespace

void RaiseSchedulingPriority() {
    SavedScheduling& saved = Saved();
    // A second raise before the restore keeps the first save: saving the raised values would make the
    // restore a no-op and leave the process at real-time priority.
    if (!saved.saved) {
        if (pthread_getschedparam(pthread_self(), &saved.policy, &saved.param) != 0)
            return;
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        if (nice == -1 && errno != 0)
            return;
        saved.nice = nice;
        saved.saved = true;
    }
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
    setpriority(PRIO_PROCESS, 0, -20);
}

void RestoreSchedulingPriority() {
    SavedScheduling& saved = Saved();
    if (!saved.saved)
        return;
    pthread_setschedparam(pthread_self(), saved.policy, &saved.param);
    setpriority(PRIO_PROCESS, 0, saved.nice);
    saved.saved = false;
}

namespace {

// The user's runtime folder, or a private folder in /tmp that nobody else may have planted for us.
std::string LockDirectory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return runtime;
    const std::string dir = "/tmp/kxservice-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return {};
    return dir;
}

} // namespace

struct SingleInstanceLock::Held {
    explicit Held(int descriptor) : fd(descriptor) {}
    ~Held() { close(fd); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    int fd;
};

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
    const std::string dir = LockDirectory();
    if (dir.empty())
        return;
    std::string fileName = name;
    for (char& c : fileName)
        if (c == '/')
            c = '_';
    const std::string path = dir + "/" + fileName + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // The file is never removed: unlinking it while another process waits to lock it would let two in.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        heldElsewhere_ = errno == EWOULDBLOCK;
        close(fd);
        return;
    }
    held_ = std::make_unique<Held>(fd);
}

SingleInstanceLock::~SingleInstanceLock() = default;

} // namespace platform

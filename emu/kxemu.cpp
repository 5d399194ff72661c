// kxemu: the device on a pseudo-terminal. Prints the terminal's path as its first line of output, answers
// requests until SIGTERM/SIGINT (or until the host has finished and let go of the port, with
// --exit-after-finish), then writes its final state.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "KxVersion.h"
#include "emu/EmuDevice.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStopSignal(int) {
    stopRequested = 1;
}

uint64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

timespec ToTimespec(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(ns % 1000000000u);
    return ts;
}

// Sleeps to an absolute moment with sub-0.1 ms accuracy: the kernel timer gets us close, a short spin the rest.
void SleepUntil(uint64_t dueNs) {
    constexpr uint64_t spinNs = 60000;
    if (dueNs > NowNs() + spinNs) {
        timespec ts = ToTimespec(dueNs - spinNs);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (NowNs() < dueNs) {
    }
}

struct Options {
    unsigned deviceType = 5;
    unsigned versionWord = 0x1234;
    std::string settingsFile;
    std::string fat;
    bool silent = false;
    int busy = 0;
    bool badChecksum = false;
    bool cutOff = false;
    int stopAfter = -1;
    std::string programResults;
    bool noFinishReply = false;
    bool echo = false;
    unsigned delayMs = 0;
    unsigned wireBaud = 0;
    int loaderType = -1;
    int loaderRevision = -1;
    std::string startBytes;
    int powerOnAfter = 0;
    std::string logFile;
    std::string stateFile;
    double replugAfter = -1; // seconds; below 0: the line stays after cmdFinish
    bool restartAtOnce = false; // with replugAfter: no grace for the host to let go of the port
    std::string fatAfter;
    int deviceTypeAfter = -1;
    int versionWordAfter = -1;
    std::string linkPath;
    bool exitAfterFinish = false;
    std::string memoryFile;
    long vanishAfter = -1; // answers; below 0: never
};

bool ParseProgramResults(const std::string& text, std::vector<emu::ProgramResult>& out) {
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        unsigned flags = 0, result = 0;
        char tail = 0;
        if (std::sscanf(item.c_str(), "%u/%u%c", &flags, &result, &tail) != 2 || flags > 255 || result > 255)
            return false;
        out.push_back({static_cast<uint8_t>(flags), static_cast<uint8_t>(result)});
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

bool Configure(const Options& o, emu::TEmuDevice& device, std::string& error) {
    device.DeviceType = static_cast<uint8_t>(o.deviceType);
    device.VersionWord = static_cast<uint16_t>(o.versionWord);
    if (!o.settingsFile.empty()) {
        std::ifstream in(o.settingsFile, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && !in.good()) {
            error = "cannot read " + o.settingsFile;
            return false;
        }
        if (!device.SetSettings(bytes)) {
            error = o.settingsFile + " is larger than the settings area (4096 bytes)";
            return false;
        }
    }
    if (!o.fat.empty()) {
        int32_t count = 0;
        std::vector<emu::FatEntry> entries;
        if (!emu::TEmuDevice::ParseFat(o.fat, count, entries)) {
            error = "bad --fat: " + o.fat;
            return false;
        }
        device.SetFat(count, entries);
    }
    emu::FaultConfig& f = device.Faults;
    f.Silent = o.silent;
    f.BusyCount = o.busy;
    f.BadChecksum = o.badChecksum;
    f.CutOff = o.cutOff;
    f.StopAfter = o.stopAfter;
    if (!ParseProgramResults(o.programResults, f.ProgramResults)) {
        error = "bad --program-results: " + o.programResults;
        return false;
    }
    f.NoFinishReply = o.noFinishReply;
    f.Echo = o.echo;
    f.ReplyDelayMs = o.delayMs;

    std::vector<uint8_t> start;
    if (!o.startBytes.empty() && (!emu::FromHex(o.startBytes, start) || start.size() != 6)) {
        error = "bad --start-bytes: " + o.startBytes;
        return false;
    }
    for (uint8_t address : {emu::LoaderAddress, emu::LoaderExAddress}) {
        emu::LoaderPersonality& p = device.Loader(address);
        if (o.loaderType >= 0)
            p.ControllerType = static_cast<uint16_t>(o.loaderType);
        if (o.loaderRevision >= 0)
            p.Revision = static_cast<uint8_t>(o.loaderRevision);
        if (!start.empty())
            std::copy(start.begin(), start.end(), p.StartBytes.begin());
        p.PowerOnAfter = o.powerOnAfter;
    }
    return true;
}

// The pseudo-terminal's master side. The slave is configured and closed again at once: a port that any
// process holds open counts as busy to the host's scan.
int OpenTerminal(std::string& slavePath, std::string& error) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("pseudo-terminal: ") + std::strerror(errno);
        return -1;
    }
    const char* name = ptsname(master);
    if (!name) {
        error = std::string("ptsname: ") + std::strerror(errno);
        return -1;
    }
    slavePath = name;
    int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        error = slavePath + ": " + std::strerror(errno);
        return -1;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(slave, TCSANOW, &t);
    close(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    return master;
}

bool PlaceLink(const std::string& target, const std::string& link, std::string& error) {
    std::string temp = link + ".kxemu-tmp";
    unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
        error = link + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

void RemoveLinkIfOurs(const std::string& target, const std::string& link) {
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, size_t(n)) == target)
        unlink(link.c_str());
}

// How long a restarting device waits for the host to let go of the port after the finish reply.
constexpr uint64_t FinishGraceNs = 2000000000;

struct Outgoing {
    uint64_t DueNs;
    std::vector<uint8_t> Bytes;
};

class Runner {
public:
    Runner(emu::TEmuDevice& device, const Options& o) : device_(device), o_(o) {
        if (!o.logFile.empty()) {
            log_ = std::fopen(o.logFile.c_str(), "w");
            if (!log_)
                std::fprintf(stderr, "kxemu: %s: %s\n", o.logFile.c_str(), std::strerror(errno));
        }
    }
    ~Runner() {
        if (log_)
            std::fclose(log_);
    }

    // Serves one terminal until a stop signal, or until the device restarts after a firmware load.
    void Run(int master, const std::string& slavePath, const sigset_t& stopSignals, const sigset_t& waitMask) {
        master_ = master;
        NoteTerminal(slavePath);
        queue_.clear();
        stopSignals_ = stopSignals;
        waitMask_ = waitMask;
        clientSeen_ = false;
        finishedNs_ = 0;
        const OpenWatch watch(slavePath);
        watch_ = watch.Fd;
        while (!stopRequested && !RestartDue() && !Vanished()) {
            uint64_t now = NowNs();
            if (!queue_.empty() && queue_.front().DueNs <= now + 2000000) {
                SleepUntil(queue_.front().DueNs);
                Send(queue_.front().Bytes);
                queue_.erase(queue_.begin());
                continue;
            }
            // Idle, the wait is for the line alone; only a finished device has a restart to time.
            const bool timed = !queue_.empty() || device_.Finished();
            uint64_t waitNs = queue_.empty() ? 200000000 : queue_.front().DueNs - now - 1000000;
            timespec timeout = ToTimespec(waitNs);
            pollfd p{master_, POLLIN, 0};
            int rc = ppoll(&p, 1, timed ? &timeout : nullptr, &waitMask);
            if (rc <= 0)
                continue; // a signal (the loop condition decides) or time for the next reply
            if ((p.revents & POLLIN) && ReadRequests())
                continue;
            if (!HungUp())
                return;
        }
    }

private:
    // When the device (re)appeared, on the log's clock: what a host's reaction to a replug is measured from.
    void NoteTerminal(const std::string& slavePath) {
        if (!log_)
            return;
        std::fprintf(log_, "# terminal %llu %s\n", static_cast<unsigned long long>((NowNs() - startNs_) / 1000),
                     slavePath.c_str());
        std::fflush(log_);
    }

    // The new firmware restarts the device once the host has its finish reply: the line goes away when the host
    // lets go of the port, or soon after all the same; at once, as a real device does on its own schedule, with
    // --restart-at-once.
    bool RestartDue() {
        if (o_.replugAfter < 0 || !device_.Finished() || !queue_.empty())
            return false;
        if (o_.restartAtOnce)
            return true;
        if (finishedNs_ == 0)
            finishedNs_ = NowNs();
        return NowNs() - finishedNs_ > FinishGraceNs;
    }

public:
    // The device has given the answers --vanish-after allows, and the last of them is out: it is gone.
    bool Vanished() const { return o_.vanishAfter >= 0 && answers_ >= o_.vanishAfter && queue_.empty(); }

private:
    // Takes what the host sent; false when the line gave nothing (hung up).
    bool ReadRequests() {
        uint8_t buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            clientSeen_ = true;
            Receive(buf, size_t(n), NowNs());
            TakePendingStop();
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }

    // No client has the port open (the master reads EIO or reports POLLHUP). Whatever was still on its way is lost
    // with the line, and the hang-up stays reported until a client opens the port, so poll again only after a
    // short nap. False when serving this terminal is over.
    bool HungUp() {
        queue_.clear();
        if (o_.replugAfter >= 0 && device_.Finished())
            return false;
        if (o_.exitAfterFinish && device_.Finished() && clientSeen_)
            return false;
        if (watch_ >= 0) {
            // The master reports the hang-up until a client opens the port: wait for that open instead (a stop
            // signal gets through the wait's mask). The watch was set before the first poll, so an open that came
            // in between is waiting in it already.
            pollfd p{watch_, POLLIN, 0};
            if (ppoll(&p, 1, nullptr, &waitMask_) > 0) {
                char events[4096];
                while (read(watch_, events, sizeof events) > 0) {
                }
            }
            return true;
        }
        // No watch: ppoll delivers a pending signal only when it has nothing else to report, which with a hung-up
        // master is never, so nap and take the stop signals here instead.
        timespec nap = ToTimespec(1500000);
        if (sigtimedwait(&stopSignals_, nullptr, &nap) > 0)
            stopRequested = 1;
        return true;
    }

    // Tells when a client opens the terminal's port (inotify, IN_OPEN on the slave's path); Fd -1 when the system
    // gives no such watch.
    struct OpenWatch {
        explicit OpenWatch(const std::string& slavePath) : Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
            if (Fd >= 0 && inotify_add_watch(Fd, slavePath.c_str(), IN_OPEN) < 0) {
                close(Fd);
                Fd = -1;
            }
        }
        ~OpenWatch() {
            if (Fd >= 0)
                close(Fd);
        }
        OpenWatch(const OpenWatch&) = delete;
        OpenWatch& operator=(const OpenWatch&) = delete;
        int Fd;
    };

    // A host that keeps the line busy would otherwise keep ppoll from ever delivering the stop signal.
    void TakePendingStop() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT)) {
            timespec zero{};
            sigtimedwait(&stopSignals_, nullptr, &zero);
            stopRequested = 1;
        }
    }

    void Receive(const uint8_t* data, size_t len, uint64_t nowNs) {
        // A device about to vanish hears nothing more: the request after its last answer is never carried out.
        if (o_.vanishAfter >= 0 && answers_ >= o_.vanishAfter)
            return;
        uint64_t wireNsPerByte = o_.wireBaud ? 11000000000ull / o_.wireBaud : 0;
        size_t logged = device_.Log().size();
        for (const emu::TEmuDevice::Response& r : device_.Feed(data, len, (nowNs - startNs_) / 1000)) {
            uint64_t requestWire = wireNsPerByte * r.Request.size();
            if (r.Echo)
                Schedule(nowNs + requestWire, r.Request);
            if (!r.Reply.empty()) {
                uint64_t due = nowNs + uint64_t(device_.Faults.ReplyDelayMs) * 1000000 + requestWire +
                               wireNsPerByte * r.Reply.size();
                Schedule(due, r.Reply);
                ++answers_;
            }
        }
        if (log_) {
            for (size_t i = logged; i < device_.Log().size(); ++i)
                std::fprintf(log_, "%s\n", emu::TEmuDevice::FormatLogEntry(device_.Log()[i]).c_str());
            std::fflush(log_);
        }
    }

    void Schedule(uint64_t dueNs, const std::vector<uint8_t>& bytes) {
        auto at = std::upper_bound(queue_.begin(), queue_.end(), dueNs,
                                   [](uint64_t due, const Outgoing& o) { return due < o.DueNs; });
        queue_.insert(at, Outgoing{dueNs, bytes});
    }

    void Send(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // A client that does not read: a full line drops bytes rather than stall the device.
                std::fprintf(stderr, "kxemu: reply lost: %s\n", n < 0 ? std::strerror(errno) : "no progress");
                return;
            }
        }
    }

    emu::TEmuDevice& device_;
    int master_ = -1;
    const Options& o_;
    std::FILE* log_ = nullptr;
    std::vector<Outgoing> queue_;
    sigset_t stopSignals_{};
    sigset_t waitMask_{};
    int watch_ = -1;
    uint64_t startNs_ = NowNs();
    bool clientSeen_ = false;
    uint64_t finishedNs_ = 0;
    long answers_ = 0;
};

// Declares every option of kxemu into `o`; --busy's optional count goes to `busyCount`, its option is returned.
CLI::Option* AddOptions(CLI::App& app, Options& o, std::vector<std::string>& busyCount) {
    app.add_option("--device-type", o.deviceType, "DeviceType reported to cmdIdentify (default 5)")
        ->check(CLI::Range(0, 255));
    app.add_option("--version-word", o.versionWord, "VersionWord reported to cmdIdentify (default 0x1234)")
        ->check(CLI::Range(0, 0xFFFF));
    app.add_option("--settings", o.settingsFile,
                   "raw settings image of up to 4096 bytes, loaded at offset 0 (default: zeros, block 0 counting "
                   "00..1F, and the default record table)")
        ->check(CLI::ExistingFile);
    app.add_option("--fat", o.fat,
                   "record table 'N:O1,L1;O2,L2;...': count N (32-bit signed, may differ from the entries), "
                   "then offset,length of records 1, 2, ...; record r's bytes are filled with a pattern. "
                   "Default 3:128,64;192,40;232,20");
    app.add_flag("--silent", o.silent, "answer nothing");
    CLI::Option* busyOption =
        app.add_option("--busy", busyCount, "answer busy (status 255): --busy every request, --busy=N the first N")
            ->expected(0, 1)
            ->type_name("[=N]");
    app.add_flag("--bad-checksum", o.badChecksum, "send replies with a wrong checksum");
    app.add_flag("--cut-off", o.cutOff, "send only the first half of each reply");
    app.add_option("--stop-after", o.stopAfter, "go silent after N requests");
    app.add_option("--program-results", o.programResults,
                   "flags/result of successive cmdProgramPage attempts, e.g. 0/3,0/3,0/0; later attempts 0/0");
    app.add_flag("--no-finish-reply", o.noFinishReply, "do not answer cmdFinish");
    app.add_flag("--echo", o.echo, "send every request back before its reply (RS485 with echo)");
    app.add_option("--delay-ms", o.delayMs, "time the device thinks before each reply");
    app.add_option("--wire-baud", o.wireBaud,
                   "pace replies as a UART at this speed with 8N2 framing would: a reply is complete "
                   "(request + reply bytes) * 11 / baud after the request arrived");
    app.add_option("--loader-type", o.loaderType, "controller type of both loaders (defaults: 240: 663, 241: 65)")
        ->check(CLI::Range(0, 0xFFFF));
    app.add_option("--loader-revision", o.loaderRevision,
                   "revision 0..15 of the loader at 241, sent in the upper 4 bits of its byte (default 1)")
        ->check(CLI::Range(0, 15));
    app.add_option("--start-bytes", o.startBytes,
                   "the 6 start bytes of the loader at 241 in hex (default C0DE01020304)");
    app.add_option("--power-on-after", o.powerOnAfter, "leave the first N identify requests of each loader unanswered");
    app.add_option("--log", o.logFile,
                   "log every request (time in us, request, reply or -, note) to FILE, and each terminal opened as "
                   "'# terminal US PATH'");
    app.add_option("--state", o.stateFile, "write the final state to FILE at exit");
    app.add_option("--link", o.linkPath, "place a symlink to the terminal at PATH (removed at exit)");
    app.add_option("--replug-after-finish", o.replugAfter,
                   "after cmdFinish hang up, wait SECONDS and come back on a new terminal (same --link) as the "
                   "new firmware: settings reset when block 0 asks for it, record table from --fat-after")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--restart-at-once", o.restartAtOnce,
                 "with --replug-after-finish: hang up as soon as the finish reply is out, whether or not the host "
                 "still holds the port, as a real device restarts on its own schedule (default: wait up to 2 s "
                 "for the host to let go)");
    app.add_option("--fat-after", o.fatAfter, "record table of the new firmware after a replug (as --fat)");
    app.add_option("--device-type-after", o.deviceTypeAfter, "DeviceType after a replug (default: unchanged)")
        ->check(CLI::Range(0, 255));
    app.add_option("--version-word-after", o.versionWordAfter, "VersionWord after a replug (default: unchanged)")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--exit-after-finish", o.exitAfterFinish,
                 "end once cmdFinish was received and the host has closed the port");
    app.add_option("--memory", o.memoryFile,
                   "keep the device's memory (identity, settings area, record table, programmed pages) in FILE: "
                   "taken from it at start when it exists (instead of --settings and --fat), written at exit; a "
                   "reset marker pending in it takes effect at start, as the new firmware's first start "
                   "(--fat-after, --device-type-after, --version-word-after)");
    app.add_option("--vanish-after", o.vanishAfter,
                   "after N answers the device is gone, as if unplugged or its power cut: the terminal and --link "
                   "go away, nothing more is carried out, and kxemu ends (writing --memory and --state)")
        ->check(CLI::NonNegativeNumber);
    return busyOption;
}

// --busy alone answers every request busy, --busy=N the first N. False on a count that is no such number.
bool TakeBusyCount(const CLI::Option& busyOption, const std::vector<std::string>& busyCount, Options& o) {
    if (busyOption.count() == 0)
        return true;
    const std::string n = busyCount.empty() ? std::string() : busyCount.front();
    char* end = nullptr;
    long v = std::strtol(n.c_str(), &end, 10);
    if (!n.empty() && (*end != '\0' || v < 0 || v > INT32_MAX)) {
        std::fprintf(stderr, "kxemu: bad --busy: %s\n", n.c_str());
        return false;
    }
    o.busy = n.empty() ? -1 : static_cast<int>(v);
    return true;
}

// Signals are taken only inside the wait, so a stop never cuts a reply in half. Blocks the stop signals and
// returns them; `waitMask` is the mask the wait lets them through with.
sigset_t BlockStopSignals(sigset_t& waitMask) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

// 0, or 1 when the state file cannot be written.
int WriteState(const emu::TEmuDevice& device, const std::string& stateFile) {
    if (stateFile.empty())
        return 0;
    std::ofstream out(stateFile, std::ios::trunc);
    out << device.DumpState();
    out.close();
    if (!out) {
        std::fprintf(stderr, "kxemu: cannot write %s\n", stateFile.c_str());
        return 1;
    }
    return 0;
}

// The record table the new firmware lays out after a load.
struct NewFirmware {
    int32_t Count = 0;
    std::vector<emu::FatEntry> Entries;
};

// The new firmware's first start after a load: its identity, and the settings reset when block 0 asks for it.
void StartNewFirmware(emu::TEmuDevice& device, const Options& o, const NewFirmware& after) {
    if (o.deviceTypeAfter >= 0)
        device.DeviceType = static_cast<uint8_t>(o.deviceTypeAfter);
    if (o.versionWordAfter >= 0)
        device.VersionWord = static_cast<uint16_t>(o.versionWordAfter);
    device.Restart(after.Count, after.Entries);
}

// Serves terminals until a stop signal. With --replug-after-finish, a firmware load unplugs the device: the
// terminal goes, and after the pause a new one comes as the new firmware. `master` is the terminal still open
// at the end (-1 for none); false when no terminal could be made (said on stderr).
bool Serve(emu::TEmuDevice& device, const Options& o, const NewFirmware& after, const sigset_t& stopSignals,
           const sigset_t& waitMask, std::string& slavePath, int& master) {
    std::string error;
    Runner runner(device, o);
    for (;;) {
        master = OpenTerminal(slavePath, error);
        if (master < 0) {
            std::fprintf(stderr, "kxemu: %s\n", error.c_str());
            return false;
        }
        if (!o.linkPath.empty() && !PlaceLink(slavePath, o.linkPath, error)) {
            std::fprintf(stderr, "kxemu: %s\n", error.c_str());
            close(master);
            master = -1;
            return false;
        }
        std::printf("%s\n", slavePath.c_str());
        std::fflush(stdout);

        runner.Run(master, slavePath, stopSignals, waitMask);
        if (stopRequested || o.replugAfter < 0 || runner.Vanished())
            return true;
        // Unplugged: the client sees its line hang up and the path go away until the device is back.
        close(master);
        master = -1;
        if (!o.linkPath.empty())
            RemoveLinkIfOurs(slavePath, o.linkPath);
        const timespec away = ToTimespec(static_cast<uint64_t>(o.replugAfter * 1e9));
        if (sigtimedwait(&stopSignals, nullptr, &away) > 0)
            return true;
        StartNewFirmware(device, o, after);
    }
}

// A descriptor 0, 1 or 2 closed at start would be taken by the terminal the device opens, and the device's own
// lines would reach its line: each one closed is opened on /dev/null first.
void AdoptStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
}

// The memory kept by an earlier run, when there is one: false, said on stderr, when it cannot be used. A reset
// the last run left pending is carried out now, as the new firmware does at its first start.
bool TakeMemory(emu::TEmuDevice& device, const Options& o, const NewFirmware& after) {
    if (o.memoryFile.empty())
        return true;
    std::ifstream in(o.memoryFile, std::ios::binary);
    if (!in)
        return true; // none yet: the device starts as the options make it
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!device.LoadMemory(text)) {
        std::fprintf(stderr, "kxemu: %s: not a memory file of kxemu\n", o.memoryFile.c_str());
        return false;
    }
    if (device.ResetPending())
        StartNewFirmware(device, o, after);
    return true;
}

// 0, or 1 when the memory cannot be written. Written beside and renamed, so that a file is whole or the old one.
int WriteMemory(const emu::TEmuDevice& device, const std::string& memoryFile) {
    if (memoryFile.empty())
        return 0;
    const std::string temp = memoryFile + ".kxemu-tmp";
    std::ofstream out(temp, std::ios::trunc | std::ios::binary);
    out << device.MemoryText();
    out.close();
    if (!out || std::rename(temp.c_str(), memoryFile.c_str()) != 0) {
        std::fprintf(stderr, "kxemu: cannot write %s\n", memoryFile.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    AdoptStandardStreams();
    Options o;
    CLI::App app{"kxemu: the maintenance tool's device (bootloader at 252, loaders at 240 and 241) on a "
                 "pseudo-terminal.\nPrints the terminal's path as the first line of output."};
    std::vector<std::string> busyCount;
    const CLI::Option* busyOption = AddOptions(app, o, busyCount);
    app.set_version_flag("--version", "kxemu " KX_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (!TakeBusyCount(*busyOption, busyCount, o))
        return 2;

    emu::TEmuDevice device;
    std::string error;
    if (!Configure(o, device, error)) {
        std::fprintf(stderr, "kxemu: %s\n", error.c_str());
        return 2;
    }

    sigset_t waitMask;
    const sigset_t stopSignals = BlockStopSignals(waitMask);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    int32_t fatAfterCount = 0;
    std::vector<emu::FatEntry> fatAfter;
    if (!o.fatAfter.empty() && !emu::TEmuDevice::ParseFat(o.fatAfter, fatAfterCount, fatAfter)) {
        std::fprintf(stderr, "kxemu: bad --fat-after: %s\n", o.fatAfter.c_str());
        return 2;
    }

    const NewFirmware after{fatAfterCount, fatAfter};
    if (!TakeMemory(device, o, after))
        return 2;
    std::string slavePath;
    int master = -1;
    if (!Serve(device, o, after, stopSignals, waitMask, slavePath, master))
        return 1;
    const int rc = WriteState(device, o.stateFile) | WriteMemory(device, o.memoryFile);
    if (master >= 0)
        close(master);
    if (!o.linkPath.empty())
        RemoveLinkIfOurs(slavePath, o.linkPath);
    return rc;
}

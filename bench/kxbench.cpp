// kxbench: how close the link comes to the wire and to a minimal blocking client, against kxemu.
//
//  Each client runs several times, alternating, and its best run counts: the machine may be shared.
//  1. Flash of a 32-page image with 32- and 128-byte chunks on a paced emulator (--wire-baud 115200):
//     measured time / wire time (every request and reply byte at 11 bits), for the firmware step over the link
//     and for a raw client doing the same exchanges with blocking reads. Goal: ours / raw <= 1.01.
//  2. Identify exchanges per second on an unpaced pseudo-terminal, link vs raw. Goal: ours <= 1.5 x raw per
//     exchange.
//  3. CPU time / wall time of the paced flash over the link. Goal: <= 0.03.
//  4. With --kxctl-exe and --wine-prefix: the paced flash as a whole kxctl run, the Linux kxctl beside the Windows
//     kxctl.exe under Wine (the emulator is COM7 of the prefix), each as time / wire time; the time of a run that
//     reaches no device ("kxctl info") is start-up and is shown apart. Goal: within 1.05 of the wire beyond
//     start-up. Run it where Wine cannot reach the machine's own serial ports (scripts/bench-windows).
//
//  kxbench restore: a restore of a full record table (23 records) on a paced emulator, with and without the
//  read-back of the blocks it wrote. Goals: under 130 block reads, and under 0.5 s; the wire alone takes about
//  4.4 ms a block at 115200 baud, so a table whose records fill the settings area (121 blocks) cannot go below
//  0.53 s: its time is also shown against the wire (goal: within 1.10 of it).
//
//  kxbench soak N: N cycles of backup, restore and flash (a small image) over one link object against one unpaced
//  kxemu, as a technician's long day would run them; reports failures, open descriptors and resident memory at
//  the start, after a warm-up and at the end. Not a benchmark of speed: a leak shows as growth.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/BootCommands.h"
#include "emu/EmuLaunch.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "app/RomImage.h"
#include "link/KX_RS232.h"
#include "platform/PortTable.h"
#include "util/UserIO.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr unsigned WireBaud = 115200;
constexpr double BitsPerByte = 11; // start, 8 data, 2 stop
constexpr size_t FlashPages = 32;
constexpr uint8_t DeviceType = 5;
constexpr uint32_t BaseAddress = 0x9D000000;
constexpr int BenchPortNumber = 32;

double Seconds(SteadyClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double WireSeconds(uint64_t bytes) {
    return static_cast<double>(bytes) * BitsPerByte / WireBaud;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One kxemu on its own pseudo-terminal for the life of the object.
class Emulator {
public:
    Emulator(const std::string& exe, const std::vector<std::string>& args)
        : started_(emu::StartEmulator(exe, args)) {
        if (started_.Pid <= 0)
            throw std::runtime_error(started_.Error + ": " + exe);
    }
    ~Emulator() { emu::StopChild(started_.Pid); }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;
    const std::string& Path() const { return started_.Path; }

private:
    emu::LaunchedEmulator started_;
};

// A sealed request: length byte, address, header word 1, command, payload, checksum.
std::vector<uint8_t> Request(uint8_t command, std::initializer_list<uint8_t> payload = {},
                             const uint8_t* data = nullptr, size_t dataLen = 0) {
    std::vector<uint8_t> frame;
    frame.reserve(6 + payload.size() + dataLen);
    frame.push_back(static_cast<uint8_t>(6 + payload.size() + dataLen));
    for (uint8_t b : {BootloaderAddress, uint8_t{0x01}, uint8_t{0x00}, command})
        frame.push_back(b);
    for (uint8_t b : payload)
        frame.push_back(b);
    for (size_t i = 0; i < dataLen; ++i)
        frame.push_back(data[i]);
    uint8_t sum = 0;
    for (uint8_t b : frame)
        sum = static_cast<uint8_t>(sum + b);
    frame.push_back(static_cast<uint8_t>(-sum));
    return frame;
}

// The least a client can do: write the request, block until the reply's length byte, block for the rest.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0)
            throw std::runtime_error(path + ": " + std::strerror(errno));
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 20; // a silent device ends the run after 2 s instead of hanging it
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    std::vector<uint8_t> Exchange(const std::vector<uint8_t>& request) {
        if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("raw client: write failed");
        std::vector<uint8_t> reply(1);
        ReadExactly(reply.data(), 1);
        reply.resize(reply[0] ? reply[0] : 1);
        ReadExactly(reply.data() + 1, reply.size() - 1);
        Bytes += request.size() + reply.size();
        return reply;
    }
    uint64_t Bytes = 0;

private:
    void ReadExactly(uint8_t* to, size_t count) {
        while (count > 0) {
            const ssize_t n = read(fd_, to, count);
            if (n <= 0)
                throw std::runtime_error("raw client: no reply");
            to += n;
            count -= static_cast<size_t>(n);
        }
    }
    int fd_ = -1;
};

std::vector<uint8_t> MakeImage(uint16_t versionWord) {
    std::vector<uint8_t> image(FlashPages * PageSize);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    const uint8_t trailer[RomTrailerSize] = {DeviceType,
                                             static_cast<uint8_t>(versionWord),
                                             static_cast<uint8_t>(versionWord >> 8),
                                             static_cast<uint8_t>(BaseAddress),
                                             static_cast<uint8_t>(BaseAddress >> 8),
                                             static_cast<uint8_t>(BaseAddress >> 16),
                                             static_cast<uint8_t>(BaseAddress >> 24)};
    image.insert(image.end(), trailer, trailer + RomTrailerSize);
    return image;
}

// The firmware step's exchanges, one after another, as the raw client sends them.
// Writes an image the programs under test read; returns its path.
std::string WriteImage(const std::vector<uint8_t>& image, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
    return path;
}

void RawFlash(RawClient& client, const std::vector<uint8_t>& image, size_t chunkSize) {
    client.Exchange(Request(cmdIdentify));
    for (size_t p = 0; p < FlashPages; ++p) {
        for (size_t k = 0; k < PageSize / chunkSize; ++k)
            client.Exchange(
                Request(cmdLoadChunk, {static_cast<uint8_t>(k)}, &image[p * PageSize + k * chunkSize], chunkSize));
        const uint32_t address = PageAddress(BaseAddress, p);
        client.Exchange(
            Request(cmdProgramPage, {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                                     static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)}));
    }
    std::vector<uint8_t> block0 = client.Exchange(Request(cmdReadBlock, {0, 0}));
    std::vector<uint8_t> written(block0.begin() + 5, block0.begin() + 25);
    std::copy(std::begin(ResetMarker), std::end(ResetMarker), written.begin() + 16);
    client.Exchange(Request(cmdWriteBlock, {0, 0, 20, 0}, written.data(), written.size()));
    client.Exchange(Request(cmdCommitRecord, {0, 0, 20, 0}));
    client.Exchange(Request(cmdFinish));
}

// The link on COM32 lent to the emulator's terminal, counting every byte that crosses the line.
struct LinkOnEmulator {
    explicit LinkOnEmulator(const std::string& path) : Provider(TableFor(path)), Link(nullptr, nullptr, {&Provider}) {
        Link.OnFrame = [this](bool, const uint8_t*, size_t len) { Bytes += len; };
        Link.PortNumber = BenchPortNumber;
    }
    static platform::PortTable TableFor(const std::string& path) {
        platform::PortTable table;
        table.Override(BenchPortNumber, path);
        return table;
    }
    platform::SystemPortProvider Provider;
    TKX_RS Link;
    uint64_t Bytes = 0;
};

struct FlashFigures {
    double OursRatio = 0;
    double RawRatio = 0;
    double CpuShare = 0;
    double OursSeconds = 0;
    double RawSeconds = 0;
};

// The machine is shared: each client runs `rounds` times, alternating, and the best time of each counts. The
// CPU share is the worst seen.
FlashFigures BenchFlash(const std::string& emuExe, uint16_t versionWord, int rounds) {
    char versionText[16];
    std::snprintf(versionText, sizeof versionText, "%u", versionWord);
    Emulator emu(emuExe, {"--wire-baud", std::to_string(WireBaud), "--version-word", versionText});
    const std::vector<uint8_t> image = MakeImage(versionWord);
    const std::string romPath = WriteImage(
        image, (std::filesystem::temp_directory_path() / ("kxbench-" + std::to_string(getpid()) + ".rom")).string());

    FlashFigures best;
    for (int round = 0; round < rounds; ++round) {
        {
            LinkOnEmulator on(emu.Path());
            TGivenFiles host;
            host.FirmwareFile = romPath;
            TMaintenance maintenance(on.Link, host);
            maintenance.AutoSearch = false;
            const double cpu0 = CpuSeconds();
            const auto t0 = SteadyClock::now();
            const StepResult result = maintenance.LoadProg();
            const double wall = Seconds(SteadyClock::now() - t0);
            const double cpu = CpuSeconds() - cpu0;
            if (result.Result != StepResult::Done)
                throw std::runtime_error("flash over the link did not complete: " + result.Message);
            if (round == 0 || wall < best.OursSeconds) {
                best.OursSeconds = wall;
                best.OursRatio = wall / WireSeconds(on.Bytes);
            }
            best.CpuShare = std::max(best.CpuShare, cpu / wall);
        }
        {
            RawClient client(emu.Path());
            const auto t0 = SteadyClock::now();
            RawFlash(client, image, ChunkSizeFor(versionWord));
            const double wall = Seconds(SteadyClock::now() - t0);
            if (round == 0 || wall < best.RawSeconds) {
                best.RawSeconds = wall;
                best.RawRatio = wall / WireSeconds(client.Bytes);
            }
        }
    }
    std::filesystem::remove(romPath);
    return best;
}

// Runs a program to its end with its output discarded; the wall time in seconds, or a failure.
double TimedRun(const std::vector<std::string>& argv) {
    const emu::TimedRun run = emu::RunQuietly(argv);
    if (run.ExitCode != 0)
        throw std::runtime_error("the run of " + argv[0] + " " + argv[1] + " failed");
    return run.Seconds;
}

struct ProgramFigures {
    double Seconds = 0;      // best whole run of the flash
    double StartSeconds = 0; // best run that reaches no device
    double WireSeconds = 0;
};

// The whole kxctl process, flash against the paced emulator; `command` starts the program, `port` reaches the
// emulator at `ptyPath` (after `attach` has made it reachable).
ProgramFigures BenchProgramFlash(const std::string& emuExe, const std::vector<std::string>& command,
                                 const std::function<std::string(const std::string&)>& attach, uint16_t versionWord,
                                 int rounds) {
    Emulator emu(emuExe, {"--wire-baud", std::to_string(WireBaud), "--version-word", std::to_string(versionWord)});
    const std::vector<uint8_t> image = MakeImage(versionWord);
    const std::string romPath = WriteImage(
        image, (std::filesystem::temp_directory_path() / ("kxbench-" + std::to_string(getpid()) + ".rom")).string());
    // The wire bytes of the job: the same exchanges as the raw client's.
    ProgramFigures best;
    {
        RawClient client(emu.Path());
        RawFlash(client, image, ChunkSizeFor(versionWord));
        best.WireSeconds = WireSeconds(client.Bytes);
    }
    const std::string port = attach(emu.Path());
    auto with = [&command](std::initializer_list<std::string> args) {
        std::vector<std::string> argv = command;
        argv.insert(argv.end(), args);
        return argv;
    };
    for (int round = 0; round < rounds; ++round) {
        const double start = TimedRun(with({"info", romPath}));
        const double flash = TimedRun(with({"--port", port, "flash", romPath, "--yes"}));
        best.StartSeconds = round == 0 ? start : std::min(best.StartSeconds, start);
        best.Seconds = round == 0 ? flash : std::min(best.Seconds, flash);
    }
    std::filesystem::remove(romPath);
    return best;
}

void PrintProgram(const char* who, size_t chunk, const ProgramFigures& f) {
    char label[96];
    std::snprintf(label, sizeof label, "kxctl flash, %s, %zu-byte chunks: time/wire", who, chunk);
    std::printf("%-44s %10.4f %10s %10s\n", label, f.Seconds / f.WireSeconds, "-", "-");
    std::printf("%-44s %10.4f %10s %10s %s\n", "  beyond start-up: (time - start)/wire",
                (f.Seconds - f.StartSeconds) / f.WireSeconds, "-", "-", "<= 1.05");
    std::printf("  (seconds: run %.3f, start-up %.3f, wire %.3f)\n", f.Seconds, f.StartSeconds, f.WireSeconds);
}

struct ExchangeFigures {
    double OursUs = 0;
    double RawUs = 0;
};

ExchangeFigures BenchExchanges(const std::string& emuExe, int count, int rounds) {
    Emulator emu(emuExe, {});
    ExchangeFigures best;
    for (int round = 0; round < rounds; ++round) {
        {
            LinkOnEmulator on(emu.Path());
            on.Link.SetActive(true);
            on.Link.SetBaudRate(WireBaud);
            const auto t0 = SteadyClock::now();
            for (int i = 0; i < count; ++i)
                boot::Identify(on.Link);
            const double us = Seconds(SteadyClock::now() - t0) * 1e6 / count;
            best.OursUs = round == 0 ? us : std::min(best.OursUs, us);
            on.Link.SetActive(false);
        }
        {
            RawClient client(emu.Path());
            const std::vector<uint8_t> identify = Request(cmdIdentify);
            const auto t0 = SteadyClock::now();
            for (int i = 0; i < count; ++i)
                client.Exchange(identify);
            const double us = Seconds(SteadyClock::now() - t0) * 1e6 / count;
            best.RawUs = round == 0 ? us : std::min(best.RawUs, us);
        }
    }
    return best;
}

// What the soak run's jobs show the user: errors are counted and the last one kept; every question gets Yes.
class SoakUI : public IUserInterface {
public:
    SoakUI() { SetUserInterface(this); }
    ~SoakUI() override { SetUserInterface(nullptr); }
    SoakUI(const SoakUI&) = delete;
    SoakUI& operator=(const SoakUI&) = delete;

    int Errors = 0;
    std::string LastError;

    void ShowError(const std::string& text) override {
        ++Errors;
        LastError = text;
    }
    void ShowInfo(const std::string&) override {}
    bool AskYesNo(const std::string&) override { return true; }
    void ProcessMessages() override {}
    std::unique_ptr<IProgressView> CreateProgressForm() override { return SilentProgressView(); }
};

size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n - 1; // the iterator's own
}

long ResidentKiB() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Cycles of the three steps in one process. Returns the number of failed cycles.
int Soak(const std::string& emuExe, int cycles) {
    constexpr size_t SoakPages = 2;
    constexpr int WarmUpCycles = 10;
    Emulator emu(emuExe, {});
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kxbench-soak-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::vector<uint8_t> image = MakeImage(0x1234);
    image.erase(image.begin() + static_cast<long>(SoakPages * PageSize), image.end() - RomTrailerSize);
    TGivenFiles host;
    host.FirmwareFile = WriteImage(image, (folder / "soak.rom").string());

    SoakUI ui;
    LinkOnEmulator on(emu.Path());
    TMaintenance jobs(on.Link, host);
    jobs.AutoSearch = false;
    jobs.OutputFolder = folder.string();
    jobs.Now = [] {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mday = 1;
        return t;
    };

    auto report = [](const char* when, int cycle, int failures) {
        std::printf("%-10s cycle %5d  failures %d  descriptors %zu  resident %ld KiB\n", when, cycle, failures,
                    OpenDescriptors(), ResidentKiB());
        std::fflush(stdout);
    };
    int failures = 0;
    report("start", 0, failures);
    const auto t0 = SteadyClock::now();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        std::string failure;
        try {
            for (auto step : {&TMaintenance::GetParams, &TMaintenance::SetParams, &TMaintenance::LoadProg}) {
                const StepResult result = (jobs.*step)();
                if (result.Result != StepResult::Done) {
                    failure = result.Message.empty() ? "step not done" : result.Message;
                    break;
                }
                // Settings files are never replaced: each cycle's backup is restored, then removed.
                if (!result.SettingsFile.empty())
                    host.SettingsFile = result.SettingsFile;
            }
            std::error_code removed;
            std::filesystem::remove(host.SettingsFile, removed);
        } catch (const KXError& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            ++failures;
            std::printf("cycle %d failed: %s\n", cycle, failure.c_str());
        }
        if (cycle == WarmUpCycles)
            report("warmed up", cycle, failures);
        else if (cycle % 100 == 0 || cycle == cycles)
            report(cycle == cycles ? "end" : "", cycle, failures);
    }
    std::printf("%d cycles in %.0f s, %d failed, %d errors shown\n", cycles, Seconds(SteadyClock::now() - t0), failures,
                ui.Errors);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return failures;
}

// --- The restore's read-back beside the restore itself ---

constexpr size_t FullTableRecordLength = 168;

// A full record table: every record the device's table holds, one after another from offset 128 to near the end of
// the settings area.
std::string FullRecordTable() {
    std::string table = std::to_string(MaxFatRecords) + ":";
    for (int32_t r = 0; r < MaxFatRecords; ++r)
        table += (r == 0 ? "" : ";") + std::to_string(128 + static_cast<size_t>(r) * FullTableRecordLength) + "," +
                 std::to_string(FullTableRecordLength);
    return table;
}

// A restore of a full table on a paced emulator, with and without the read-back, `rounds` times alternating; the
// best of each counts. The difference is the read-back: its time and the requests it sent (one per block).
int BenchRestore(const std::string& emuExe, int rounds) {
    Emulator emu(emuExe, {"--wire-baud", std::to_string(WireBaud), "--fat", FullRecordTable()});
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kxbench-restore-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    SoakUI ui;
    LinkOnEmulator on(emu.Path());
    size_t requests = 0;
    on.Link.OnFrame = [&on, &requests](bool sent, const uint8_t*, size_t len) {
        on.Bytes += len;
        requests += sent ? 1 : 0;
    };
    TGivenFiles host;
    TMaintenance jobs(on.Link, host);
    jobs.AutoSearch = false;
    jobs.OutputFolder = folder.string();
    const StepResult backup = jobs.GetParams();
    if (backup.Result != StepResult::Done)
        throw std::runtime_error("backup did not complete: " + backup.Message + ui.LastError);
    host.SettingsFile = backup.SettingsFile;

    double best[2] = {0, 0};
    size_t sent[2] = {0, 0};
    uint64_t bytes[2] = {0, 0};
    for (int round = 0; round < rounds; ++round)
        for (const bool verify : {false, true}) {
            jobs.VerifyRestore = verify;
            requests = 0;
            on.Bytes = 0;
            const auto t0 = SteadyClock::now();
            const StepResult result = jobs.SetParams();
            const double wall = Seconds(SteadyClock::now() - t0);
            if (result.Result != StepResult::Done || !result.Mismatches.empty())
                throw std::runtime_error("restore did not complete: " + result.Message + ui.LastError);
            best[verify] = round == 0 ? wall : std::min(best[verify], wall);
            sent[verify] = requests;
            bytes[verify] = on.Bytes;
        }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);

    std::printf("%-44s %10s %s\n", "restore of 23 records, 115200 baud", "seconds", "goal");
    std::printf("%-44s %10.3f\n", "  without the read-back", best[0]);
    std::printf("%-44s %10.3f\n", "  with the read-back", best[1]);
    // Each block read is a request and a reply of 32 bytes: at 11 bits a byte the wire alone takes about 4.4 ms a
    // block, so the time is measured against the wire as well as against the half second.
    const double readBack = best[1] - best[0];
    const double wire = WireSeconds(bytes[1] - bytes[0]);
    std::printf("%-44s %10.3f %s\n", "  the read-back", readBack, "< 0.5");
    std::printf("%-44s %10.3f\n", "  its bytes on the wire alone", wire);
    std::printf("%-44s %10.3f %s\n", "  read-back time / wire", readBack / wire, "<= 1.10");
    std::printf("%-44s %10zu %s\n", "  blocks read back (requests)", sent[1] - sent[0], "< 130");
    return readBack <= 1.10 * wire && sent[1] - sent[0] < 130 ? 0 : 1;
}

// --- The upgrade: no waiting of its own beyond what the device needs ---

constexpr const char* UpgradeFat = "2:128,40;400,20";
constexpr const char* UpgradeFatAfter = "3:200,40;300,24;500,64";
constexpr double ReplugSeconds = 0.5;
constexpr size_t UpgradePages = 4;
// One connect attempt: the identify request's reply time-out.
constexpr double ConnectAttemptMs = IdentifyTimeout;

// From the device's return (the second terminal kxemu notes in its log) to the first record opened on it, in ms;
// negative when the log does not show both.
double ReturnToFirstWriteMs(const std::string& logPath) {
    std::ifstream in(logPath);
    int terminals = 0;
    double returned = -1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, time, request;
        words >> kind;
        if (kind == "#" && (words >> kind >> time) && kind == "terminal" && ++terminals == 2)
            returned = std::stod(time) / 1000.0;
        else if (kind == "request" && returned >= 0 && (words >> time >> request) && request.size() >= 10 &&
                 std::stoi(request.substr(8, 2), nullptr, 16) == cmdBeginRecord)
            return std::stod(time) / 1000.0 - returned;
    }
    return -1;
}

std::string UpgradeImage(const std::filesystem::path& folder) {
    std::vector<uint8_t> image = MakeImage(0x1234);
    image.erase(image.begin() + static_cast<long>(UpgradePages * PageSize), image.end() - RomTrailerSize);
    const std::string path = (folder / "upgrade.rom").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return path;
}

std::vector<std::string> ReplugEmulatorArgs(const std::string& link, const std::string& log) {
    return {
        "--wire-baud",           std::to_string(WireBaud),      "--fat",  UpgradeFat, "--fat-after", UpgradeFatAfter,
        "--replug-after-finish", std::to_string(ReplugSeconds), "--link", link,       "--log",       log};
}

// `count` devices upgraded by one kxctl upgrade --all, their records kept in a file as udev would keep the
// system's (a device whose terminal is gone is not listed); the wall time in seconds.
double UpgradeAllSeconds(const std::string& emuExe, const std::string& kxctlExe, const std::filesystem::path& folder,
                         const std::string& rom, int count) {
    std::vector<std::unique_ptr<Emulator>> emus;
    std::string ini = "[Ports]\n";
    std::vector<std::string> links;
    for (int i = 0; i < count; ++i) {
        links.push_back((folder / ("all" + std::to_string(count) + "-" + std::to_string(i))).string());
        emus.push_back(std::make_unique<Emulator>(emuExe, ReplugEmulatorArgs(links.back(), links.back() + ".log")));
        ini += "COM" + std::to_string(3 + i) + "=" + links.back() + "\n";
    }
    const std::string iniPath = (folder / "bench.ini").string();
    std::ofstream(iniPath) << ini;
    const std::filesystem::path records = folder / "records";
    std::atomic<bool> running{true};
    auto keepRecords = [&] {
        std::string text;
        for (int i = 0; i < count; ++i)
            if (std::error_code ec; std::filesystem::exists(links[static_cast<size_t>(i)], ec))
                text += "SN" + std::to_string(i) + "|Kestravionyx Bootloader (COM" + std::to_string(3 + i) + ")\n";
        std::ofstream(records.string() + ".new") << text;
        std::filesystem::rename(records.string() + ".new", records);
    };
    keepRecords();
    std::thread udev([&] {
        while (running) {
            keepRecords();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    setenv("KXCTL_USB_RECORDS", records.c_str(), 1);
    double seconds = 0;
    try {
        seconds = TimedRun({kxctlExe, "--ini", iniPath, "upgrade", "--all", rom, "--yes", "--backup-dir",
                            folder.string(), "--replug-timeout", "30"});
    } catch (...) {
        running = false;
        udev.join();
        throw;
    }
    unsetenv("KXCTL_USB_RECORDS");
    running = false;
    udev.join();
    return seconds;
}

int BenchUpgrade(const std::string& emuExe, const std::string& kxctlExe, int rounds) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kxbench-upgrade-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string rom = UpgradeImage(folder);
    double bestReaction = -1, bestOne = 0, bestThree = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string link = (folder / "port").string(), log = (folder / "port.log").string();
        {
            Emulator emu(emuExe, ReplugEmulatorArgs(link, log));
            TimedRun({kxctlExe, "--port", link, "upgrade", rom, "--yes", "--backup-dir", folder.string()});
        }
        const double reaction = ReturnToFirstWriteMs(log);
        if (reaction < 0)
            throw std::runtime_error("the emulator's log shows no return followed by a record write");
        if (bestReaction < 0 || reaction < bestReaction)
            bestReaction = reaction;
        const double one = UpgradeAllSeconds(emuExe, kxctlExe, folder, rom, 1);
        const double three = UpgradeAllSeconds(emuExe, kxctlExe, folder, rom, 3);
        bestOne = round == 0 ? one : std::min(bestOne, one);
        bestThree = round == 0 ? three : std::min(bestThree, three);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::printf("%-44s %10s %s\n", "upgrade at 115200 baud", "ours", "goal");
    std::printf("%-44s %10.1f <= %.0f (one connect attempt)\n", "device's return to first record write (ms)",
                bestReaction, ConnectAttemptMs);
    std::printf("%-44s %10.2f\n", "upgrade --all, one device (s)", bestOne);
    std::printf("%-44s %10.2f\n", "upgrade --all, three devices (s)", bestThree);
    std::printf("%-44s %10.3f <= 1.1\n", "three devices / one", bestThree / bestOne);
    return bestReaction <= ConnectAttemptMs && bestThree <= 1.1 * bestOne ? 0 : 1;
}

struct BenchOptions {
    std::string EmuExe = KXEMU_PATH;
    int Exchanges = 5000;
    int Rounds = 3;
    std::string Wine64 = "/usr/lib/wine/wine64";
    std::string KxctlExe = KXCTL_PATH;
    std::string WindowsExe;
    std::string WinePrefix;
};

// The whole-program paced flash of kxctl and of kxctl.exe under Wine, side by side.
void BenchWindows(const BenchOptions& o) {
    if (o.WinePrefix.empty())
        throw std::runtime_error("--kxctl-exe needs --wine-prefix");
    setenv("WINEPREFIX", o.WinePrefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    auto linuxPort = [](const std::string& pty) { return pty; };
    auto winePort = [&o](const std::string& pty) {
        const std::filesystem::path link = std::filesystem::path(o.WinePrefix) / "dosdevices" / "com7";
        std::error_code ec;
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(pty, link);
        return std::string("COM7");
    };
    for (uint16_t version : {uint16_t{0x1234}, uint16_t{0x8001}}) {
        const size_t chunk = ChunkSizeFor(version);
        PrintProgram("Linux", chunk, BenchProgramFlash(o.EmuExe, {o.KxctlExe}, linuxPort, version, o.Rounds));
        PrintProgram("Wine", chunk, BenchProgramFlash(o.EmuExe, {o.Wine64, o.WindowsExe}, winePort, version, o.Rounds));
    }
}

// The link's own figures: paced flash against the wire and a raw client, exchange rate, CPU share.
void BenchLink(const BenchOptions& o) {
    std::printf("%-44s %10s %10s %10s %s\n", "measure", "ours", "raw", "ours/raw", "goal");
    for (uint16_t version : {uint16_t{0x1234}, uint16_t{0x8001}}) {
        const FlashFigures f = BenchFlash(o.EmuExe, version, o.Rounds);
        char label[64];
        std::snprintf(label, sizeof label, "flash %zu pages, %zu-byte chunks: time/wire", FlashPages,
                      ChunkSizeFor(version));
        std::printf("%-44s %10.4f %10.4f %10.4f %s\n", label, f.OursRatio, f.RawRatio, f.OursRatio / f.RawRatio,
                    "<= 1.01");
        std::snprintf(label, sizeof label, "  (seconds: ours %.2f, raw %.2f)", f.OursSeconds, f.RawSeconds);
        std::printf("%s\n", label);
        std::printf("%-44s %10.4f %10s %10s %s\n", "  CPU / wall of the paced flash (worst)", f.CpuShare, "-", "-",
                    "<= 0.03");
    }
    const ExchangeFigures e = BenchExchanges(o.EmuExe, o.Exchanges, o.Rounds);
    std::printf("%-44s %10.1f %10.1f %10.3f %s\n", "identify exchange, unpaced pty (us)", e.OursUs, e.RawUs,
                e.OursUs / e.RawUs, "<= 1.5");
    std::printf("%-44s %10.0f %10.0f\n", "  exchanges per second", 1e6 / e.OursUs, 1e6 / e.RawUs);
}

// Runs one bench; a failure ends it with its message.
int Guarded(const std::function<int()>& bench) {
    try {
        return bench();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kxbench: %s\n", e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Link speed against kxemu: paced flash vs the wire, exchange rate, CPU share.", "kxbench"};
    BenchOptions o;
    app.add_option("--emu", o.EmuExe, "kxemu to run")->capture_default_str();
    app.add_option("--exchanges", o.Exchanges, "identify exchanges per client on the unpaced line")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--rounds", o.Rounds, "runs of each client, alternating; the best counts")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--kxctl", o.KxctlExe, "the Linux kxctl for the whole-program runs")->capture_default_str();
    app.add_option("--kxctl-exe", o.WindowsExe, "kxctl.exe to compare under Wine (needs --wine-prefix)");
    app.add_option("--wine-prefix", o.WinePrefix, "a Wine prefix of its own for kxctl.exe (its COM7 is set here)");
    app.add_option("--wine", o.Wine64, "Wine's 64-bit loader")->capture_default_str();
    int soakCycles = 0;
    CLI::App* soak = app.add_subcommand("soak", "cycles of backup, restore and flash in one process, for leaks");
    soak->add_option("cycles", soakCycles, "how many cycles")->required()->check(CLI::PositiveNumber);
    CLI::App* upgrade =
        app.add_subcommand("upgrade", "kxctl upgrade against replugging kxemus: the reaction to the device's return, "
                                      "and three devices at once against one");
    CLI::App* restore = app.add_subcommand(
        "restore", "a restore of a full record table on a paced kxemu, with and without its read-back");
    CLI11_PARSE(app, argc, argv);

    if (restore->parsed())
        return Guarded([&] { return BenchRestore(o.EmuExe, o.Rounds); });

    if (upgrade->parsed())
        return Guarded([&] { return BenchUpgrade(o.EmuExe, o.KxctlExe, o.Rounds); });
    if (soak->parsed())
        return Guarded([&] { return Soak(o.EmuExe, soakCycles) == 0 ? 0 : 1; });
    return Guarded([&] {
        BenchLink(o);
        if (!o.WindowsExe.empty())
            BenchWindows(o);
        return 0;
    });
}

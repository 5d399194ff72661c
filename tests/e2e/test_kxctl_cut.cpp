// A whole kxctl upgrade cut at a spread of points: the device vanishes keeping its memory (a cable pulled, the
// power gone), or kxctl is killed. The device is plugged in again and the same command run again; it must finish
// the job: the image in the flash, the first backup on the new record table, no second backup once the settings
// may be reset, no state file left. With and without a new version word after the restart.
//
// The test command runs a sample of the points ($KX_CUT_POINTS, default 40, in parallel); scripts/cutpoints runs
// every one (KX_CUT_POINTS=all) and prints the figures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/KestFile.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestImages.h"

namespace {

namespace fs = std::filesystem;

const std::string OldFat = "2:128,40;400,20";
const std::string NewFat = "3:200,40;300,24;500,64";
constexpr size_t Pages = 2;

struct Mode {
    bool Kill;    // kxctl killed; otherwise the device vanishes
    bool NewWord; // the new firmware reports another version word
};

std::string ModeName(const Mode& m) {
    return std::string(m.Kill ? "kill" : "vanish") + (m.NewWord ? "+new-word" : "");
}

// One bench: a device (kxemu keeping its memory in a file) known by its USB record, a firmware file, a folder for
// the settings, and the one command the technician types again and again.
class Bench {
public:
    explicit Bench(const Mode& mode) : mode_(mode) {
        WriteBytes(folder_ / "fw.rom", kxtest::Firmware(Pages, 5, 0x1234));
        // A record that names the device's port: the device is known by its USB instance.
        std::ofstream(folder_ / "records") << "SN7|Kestravionyx Bootloader (COM32)\n";
    }

    bool StartDevice(kxtest::EmuProcess& emu, long vanishAfter) {
        // The restart takes a second, as a device's return on USB does: a return within the writing of the state
        // (a slow disk under load) would pass unseen.
        std::vector<std::string> args{"--fat", OldFat, "--link", Link(), "--memory", folder_ / "memory"};
        args.insert(args.end(), {"--replug-after-finish", "1", "--fat-after", NewFat});
        if (mode_.NewWord)
            args.insert(args.end(), {"--version-word-after", "0x1240"});
        if (vanishAfter >= 0)
            args.insert(args.end(), {"--vanish-after", std::to_string(vanishAfter)});
        return emu.Start(args);
    }

    KxctlResult Upgrade(const std::function<bool()>& killWhen = {}) const {
        KxctlOptions options;
        options.Prefix = {"/usr/bin/env", "KXCTL_USB_RECORDS=" + folder_ / "records"};
        options.KillWhen = killWhen;
        return RunKxctl({"--port", Link(), "--connect-timeout", "5", "upgrade", folder_ / "fw.rom", "--yes",
                         "--backup-dir", folder_.String(), "--replug-timeout", "4"},
                        options);
    }

    // Waits until the device's port is there again (after its own restart).
    void WaitForPort() const {
        for (int i = 0; i < 500 && !fs::exists(Link()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // What is wrong with the device and the folder after the last run; empty when the job is done.
    std::string Check(const kxtest::EmuState& device) const {
        std::vector<std::vector<uint8_t>> backups;
        for (const auto& e : fs::directory_iterator(folder_.Path())) {
            if (e.path().extension() == ".upgrade")
                return "state file left: " + e.path().string();
            if (e.path().extension() == ".kest")
                backups.push_back(ReadBytes(e.path().string()));
        }
        if (backups.empty())
            return "no settings file";
        // A second backup is only right while the device still holds its own settings: it is the same.
        for (const auto& b : backups)
            if (b != backups[0])
                return "a second settings file with other settings";
        if (device.Flash != kxtest::Flashed(ReadBytes(folder_ / "fw.rom"), Pages))
            return "the flash does not hold the image";
        const std::vector<uint8_t> image = Scramble(backups[0]);
        const std::vector<uint8_t> fat(device.Settings.begin() + 32, device.Settings.begin() + 32 + DeviceFatSize);
        const std::vector<RecordWrite> plan = PlanRestore(image, fat);
        if (plan.size() != 2)
            return "the device's table is not the new one";
        for (const RecordWrite& w : plan)
            if (!std::equal(image.begin() + static_cast<long>(w.SourceOffset),
                            image.begin() + static_cast<long>(w.SourceOffset + w.Length),
                            device.Settings.begin() + w.DeviceOffset))
                return "record " + std::to_string(w.Record) + " not restored";
        return {};
    }

    // A kill that came after the job's end (it lands a few exchanges after its moment): the firmware was closed
    // and no state is left, which only a finished restore does.
    bool DoneBefore(const std::vector<kxtest::EmuRequest>& requests) const {
        for (const auto& e : fs::directory_iterator(folder_.Path()))
            if (e.path().extension() == ".upgrade")
                return false;
        return std::any_of(requests.begin(), requests.end(), [](const kxtest::EmuRequest& r) {
            return r.Address() == emu::BootloaderAddress && r.Command() == emu::cmdFinish;
        });
    }

    std::string Link() const { return folder_ / "port"; }

private:
    Mode mode_;
    kxtest::TempFolder folder_{"kxcut"};
};

// How long a whole upgrade is: its answers, and the size of the device's request log.
// Phases are counted in answers: the firmware starts, its closing sequence starts, the finish is answered.
struct Span {
    long Answers = 0;
    std::vector<long> LogBytes; // the request log's size after each answer
    long FirmwareAt = 0, ClosingAt = 0, FinishAt = 0;
};

// The span of the uncut run whose device wrote `log`.
Span SpanOf(const std::string& log) {
    Span span;
    long bytes = 0;
    bool programmed = false;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        bytes += static_cast<long>(line.size()) + 1;
        std::istringstream words(line);
        std::string kind, time, request, reply;
        words >> kind >> time >> request >> reply;
        if (kind != "request" || reply == "-" || request.size() < 10)
            continue;
        span.LogBytes.push_back(bytes);
        ++span.Answers;
        const int command = std::stoi(request.substr(8, 2), nullptr, 16);
        if (command == emu::cmdLoadChunk && span.FirmwareAt == 0)
            span.FirmwareAt = span.Answers;
        programmed = programmed || command == emu::cmdProgramPage;
        if (programmed && command == emu::cmdReadBlock && span.ClosingAt == 0)
            span.ClosingAt = span.Answers;
        if (command == emu::cmdFinish)
            span.FinishAt = span.Answers;
    }
    return span;
}

off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// One cut at `at` (answers for a vanishing device, log bytes for a kill); empty when the point held.
std::string CutAt(const Mode& mode, long at) {
    Bench bench(mode);
    kxtest::EmuProcess first;
    if (!bench.StartDevice(first, mode.Kill ? -1 : at))
        return first.Error();
    const std::string log = first.Dir() + "/log.txt";
    std::future<KxctlResult> cut = std::async(std::launch::async, [&] {
        return bench.Upgrade(mode.Kill ? std::function<bool()>([&] { return FileSize(log) >= at; })
                                       : std::function<bool()>());
    });
    kxtest::EmuProcess again;
    kxtest::EmuProcess* device = &first;
    if (!mode.Kill) {
        // The device is gone once it has given its answers; it is plugged in again soon after, while kxctl may
        // still be running (waiting for it, or failing on the line that went).
        while (first.Running() && cut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        }
        // kxctl gives up on a line that hung up at once, perhaps before the vanished device's process is gone.
        for (int i = 0; i < 200 && first.Running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!first.Running()) {
            first.WaitExit();
            // A hand takes a moment to plug a cable back in: a return within a few milliseconds would not be seen.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!bench.StartDevice(again, -1))
                return again.Error();
            device = &again;
        }
    }
    const KxctlResult run = cut.get();
    std::string said = "first run " + std::to_string(run.ExitCode) + ": " + run.Err;
    if (run.ExitCode != 0 && !(mode.Kill && bench.DoneBefore(first.LogRequests()))) {
        // A reply the device still had on its way to the killed program must be out of the line first.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bench.WaitForPort();
        const KxctlResult rerun = bench.Upgrade();
        said += "\nsame command again " + std::to_string(rerun.ExitCode) + ": " + rerun.Err;
        if (rerun.ExitCode != 0)
            return said;
    }
    if (!device->Stop())
        return device->Error();
    const std::string wrong = bench.Check(device->State());
    return wrong.empty() ? wrong : wrong + "\n" + said;
}

// The points of one mode, in answers: every one with `count` 0, else `count` spread over the phases (backup,
// firmware, its closing and the restart, restore and read-back: 2, 3, 2 and 3 tenths of them). A kill is at the
// log's size when the device took that request.
std::vector<long> Points(const Mode& mode, const Span& span, long count) {
    std::vector<long> answers;
    if (count <= 0) {
        for (long at = 1; at < span.Answers; ++at)
            answers.push_back(at);
    } else {
        const long bounds[] = {1, span.FirmwareAt, span.ClosingAt, span.FinishAt + 1, span.Answers};
        const long tenths[] = {2, 3, 2, 3};
        for (int p = 0; p < 4; ++p) {
            const long k = std::max<long>(1, count * tenths[p] / 10);
            for (long i = 0; i < k; ++i)
                answers.push_back(bounds[p] + (bounds[p + 1] - bounds[p]) * i / k);
        }
    }
    if (mode.Kill)
        for (long& at : answers)
            at = span.LogBytes[static_cast<size_t>(at - 1)];
    return answers;
}

TEST(Cut, TheSameCommandAgainFinishesTheUpgradeAfterACutAnywhere) {
    // A whole run uncut measures the span the points are spread over.
    Span span;
    {
        Bench bench({false, false});
        kxtest::EmuProcess emu;
        ASSERT_TRUE(bench.StartDevice(emu, -1)) << emu.Error();
        const KxctlResult run = bench.Upgrade();
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
        span = SpanOf(emu.LogText());
        ASSERT_TRUE(emu.Stop()) << emu.Error();
        ASSERT_EQ(bench.Check(emu.State()), "");
        ASSERT_TRUE(span.FirmwareAt > 1 && span.ClosingAt > span.FirmwareAt && span.FinishAt > span.ClosingAt &&
                    span.Answers > span.FinishAt + 1);
    }
    const char* wanted = std::getenv("KX_CUT_POINTS");
    // KX_CUT_ONLY="vanish+new-word:155" runs that one point.
    const char* only = std::getenv("KX_CUT_ONLY");
    const bool all = only || (wanted && std::string(wanted) == "all");
    const long perMode = all ? 0 : (wanted ? std::atol(wanted) : 40) / 4;
    std::vector<std::pair<Mode, long>> points;
    for (const Mode mode : {Mode{false, false}, Mode{false, true}, Mode{true, false}, Mode{true, true}})
        for (long at : Points(mode, span, perMode))
            if (!only || ModeName(mode) + ":" + std::to_string(at) == only)
                points.emplace_back(mode, at);

    const auto started = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<size_t> held{0};
    std::mutex failures;
    std::vector<std::thread> workers;
    const char* parallel = std::getenv("KX_CUT_PARALLEL");
    const unsigned threads = parallel ? static_cast<unsigned>(std::atoi(parallel)) : 20;
    for (unsigned t = 0; t < std::max(1u, threads); ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < points.size();) {
                const std::string wrong = CutAt(points[i].first, points[i].second);
                if (wrong.empty()) {
                    ++held;
                    continue;
                }
                std::lock_guard<std::mutex> lock(failures);
                ADD_FAILURE() << ModeName(points[i].first) << " at " << points[i].second << ": " << wrong;
            }
        });
    for (std::thread& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("cut points: %zu, held: %zu, %.1f s (answers %ld: firmware from %ld, closing from %ld, finish %ld)\n",
                points.size(), held.load(), seconds, span.Answers, span.FirmwareAt, span.ClosingAt, span.FinishAt);
    EXPECT_EQ(held.load(), points.size());
}

} // namespace

// kxctl in a hostile field, against kxemu on a pseudo-terminal: another user's links in a shared folder, closed
// standard streams, signals and a reader that goes away.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "app/BootCommands.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t DeviceType = 5;
constexpr uid_t Nobody = 65534;

std::vector<uint8_t> Rom(size_t pages) {
    std::vector<uint8_t> bytes(pages * 4096 + 7);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 5 + i / 4096);
    const uint8_t trailer[7] = {DeviceType, 0x34, 0x12, 0x00, 0x00, 0x00, 0x9D};
    std::copy(trailer, trailer + 7, bytes.end() - 7);
    return bytes;
}

// The journal's lines, oldest first.
std::vector<nlohmann::json> JournalLines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "YYYY_MM_DD_hh_mm" of now and of the next minutes: every name a run started now can take.
std::vector<std::string> MinutesOfTheRun(int minutes) {
    std::vector<std::string> names;
    const std::time_t now = std::time(nullptr);
    for (int m = 0; m < minutes; ++m) {
        const std::time_t t = now + 60 * m;
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y_%m_%d_%H_%M", &local);
        names.push_back(text);
    }
    return names;
}

// A user of the computer other than root plants the links, as he could in any folder open to all.
bool PlantAsNobody(const std::string& target, const std::string& name) {
    return RunQuietly({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/ln", "-s", target,
                       name}) == 0;
}

// Root's backup, upgrade and journal write in a shared sticky folder where another user has planted links for
// every name of the run's minutes: to a private file of his and to free names in a folder only root may write.
// Nothing is written through a link: his file keeps its bytes, nothing appears in the root-only folder, each link
// stays a link, and a name held by one is passed over or refused with the link named.
TEST(HostileField, AnotherUsersLinksAreNeverWrittenThrough) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    kxtest::TempFolder temp{"kx_shared"};
    const fs::path shared = temp.Path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path rootOnly = temp.Path() / "root-only";
    fs::create_directory(rootOnly);
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
    const std::string his = (shared / "his-private").string();
    std::ofstream(his) << "his";
    ASSERT_EQ(::chown(his.c_str(), Nobody, Nobody), 0);

    std::vector<std::string> planted;
    auto plant = [&](const std::string& name, const std::string& target) {
        const std::string path = (shared / name).string();
        ASSERT_TRUE(PlantAsNobody(target, path)) << path;
        planted.push_back(path);
    };
    int n = 0;
    for (const std::string& minute : MinutesOfTheRun(2)) {
        plant(minute + ".kest", his);
        for (const char* number : {"", "_2", "_3"})
            plant(minute + number + ".upgrade", (rootOnly / ("state" + std::to_string(n++))).string());
    }
    plant("journal.jsonl", (rootOnly / "journal").string());

    kxtest::EmuProcess emu;
    ASSERT_TRUE(emu.Start({"--fat", "2:128,40;400,20"})) << emu.Error();
    const std::string rom = (temp.Path() / "fw.rom").string();
    WriteBytes(rom, Rom(1));
    const std::string journal = (shared / "journal.jsonl").string();
    const KxctlResult backup = RunKxctl({"--journal", journal, "--port", emu.Path(), "backup", "-o", shared.string()});
    const KxctlResult upgrade = RunKxctl({"--journal", journal, "--port", emu.Path(), "upgrade", rom, "--yes",
                                          "--backup-dir", shared.string(), "--replug-timeout", "1"});
    ASSERT_TRUE(emu.Stop()) << emu.Error();

    // The backup passes the planted name over; its journal line is refused by the link's name, once.
    EXPECT_EQ(backup.ExitCode, 0) << backup.Err;
    EXPECT_NE(backup.Out.find("_2.kest"), std::string::npos) << backup.Out;
    EXPECT_NE(backup.Err.find(journal + ": это символическая ссылка другого пользователя (UID 65534)"),
              std::string::npos)
        << backup.Err;
    // The upgrade's state file would be a planted name: refused, named, before the firmware is touched.
    EXPECT_EQ(upgrade.ExitCode, 1) << upgrade.Err;
    EXPECT_NE(upgrade.Err.find(".upgrade: это символическая ссылка другого пользователя"), std::string::npos)
        << upgrade.Err;
    EXPECT_TRUE(emu.State().Flash.empty());

    EXPECT_EQ(Contents(his), "his");
    EXPECT_TRUE(fs::is_empty(rootOnly));
    for (const std::string& link : planted)
        EXPECT_TRUE(fs::is_symlink(link)) << link;
}

// Started with stdout or stderr closed (a service script, cron), kxctl's text never reaches the device's line:
// the device gets valid requests only, and the journal holds the run.
TEST(HostileField, ClosedStandardStreamsNeverCarryTextToTheDevice) {
    for (const bool stdoutClosed : {true, false}) {
        SCOPED_TRACE(stdoutClosed ? "stdout closed" : "stderr closed");
        const kxtest::TempFolder temp{"kx_streams"};
        const std::string port = temp / "port";
        kxtest::EmuProcess emu;
        ASSERT_TRUE(emu.Start({"--fat", "2:128,40;400,20", "--link", port, "--replug-after-finish", "0.3",
                               "--fat-after", "2:128,40;400,20"}))
            << emu.Error();
        const std::string rom = temp / "fw.rom";
        WriteBytes(rom, Rom(1));
        const std::string journal = temp / "journal.jsonl";
        KxctlOptions options;
        options.StdoutClosed = stdoutClosed;
        options.StderrClosed = !stdoutClosed;
        const KxctlResult backup =
            RunKxctl({"--journal", journal, "--port", port, "backup", "-o", temp.String()}, options);
        const KxctlResult upgrade = RunKxctl({"--journal", journal, "--port", port, "upgrade", rom, "--yes",
                                              "--backup-dir", temp.String(), "--replug-timeout", "5"},
                                             options);
        ASSERT_TRUE(emu.Stop()) << emu.Error();
        EXPECT_EQ(backup.ExitCode, 0);
        EXPECT_EQ(upgrade.ExitCode, 0);
        ASSERT_FALSE(emu.State().Requests.empty());
        for (const kxtest::EmuRequest& r : emu.State().Requests)
            EXPECT_EQ(r.Note, "") << "a request the device would not get in a normal run";
        const std::vector<nlohmann::json> lines = JournalLines(journal);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0]["job"], "backup");
        EXPECT_EQ(lines[1]["job"], "upgrade");
        for (const nlohmann::json& line : lines)
            EXPECT_EQ(line["outcome"], "done");
    }
}

// A request to end (SIGTERM) mid-flash and a terminal that closed (SIGHUP) mid-restore end the job at the next
// whole page or record, with what the device holds and the command that goes on; the journal has the line, and
// that command finishes the job.
TEST(HostileField, SignalsEndAJobAtASafePointThatARerunFinishes) {
    const kxtest::TempFolder temp{"kx_signals"};
    const std::string journal = temp / "journal.jsonl";
    const std::string rom = temp / "fw.rom";
    WriteBytes(rom, Rom(2));
    // Six records of 100 bytes: each takes six exchanges, slow enough for a signal to land in the middle.
    const std::string fat = "6:128,100;236,100;344,100;452,100;560,100;668,100";
    kxtest::EmuProcess emu;
    ASSERT_TRUE(emu.Start({"--fat", fat, "--delay-ms", "6"})) << emu.Error();
    const std::string port = emu.Path();
    KxctlOptions options;
    options.Interrupts = 1;

    options.Signal = SIGTERM;
    options.InterruptAfter = MsgLoadingFirmware;
    // A signal before the first page or record leaves nothing to go on with: it comes once one is out.
    options.InterruptWhen = [&emu] { return emu.Received(cmdLoadChunk); };
    const KxctlResult flash = RunKxctl({"--journal", journal, "--port", port, "flash", rom, "--yes"}, options);
    EXPECT_EQ(flash.ExitCode, 143) << flash.Err;
    EXPECT_NE(flash.Err.find("прошивка не загружена до конца: МК остаётся в загрузчике; загрузите прошивку снова: "
                             "kxctl --port " +
                             port + " flash " + rom),
              std::string::npos)
        << flash.Err;
    const KxctlResult reflash = RunKxctl({"--journal", journal, "--port", port, "flash", rom, "--yes"});
    EXPECT_EQ(reflash.ExitCode, 0) << reflash.Err;

    const KxctlResult backup = RunKxctl({"--journal", journal, "--port", port, "backup", "-o", temp.String()});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Err;
    std::string kest;
    for (const auto& e : fs::directory_iterator(temp.Path()))
        if (e.path().extension() == ".kest")
            kest = e.path().string();
    options.Signal = SIGHUP;
    options.InterruptAfter = MsgWritingSettings;
    options.InterruptWhen = [&emu] { return emu.Received(cmdBeginRecord); };
    const std::vector<std::string> restoreArgs = {"--journal", journal, "--port", port,
                                                  "restore",   kest,    "--yes",  "--no-verify"};
    const KxctlResult restore = RunKxctl(restoreArgs, options);
    EXPECT_EQ(restore.ExitCode, 130) << restore.Err;
    EXPECT_EQ(restore.LastErrLine(),
              "настройки записаны в МК не полностью; запишите их снова: kxctl --port " + port + " restore " + kest)
        << restore.Err;
    const KxctlResult rerun = RunKxctl(restoreArgs);
    EXPECT_EQ(rerun.ExitCode, 0) << rerun.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();

    EXPECT_EQ(emu.State().Flash.size(), 2u);
    EXPECT_TRUE(emu.State().Finished);
    // Stopped between records: every record begun was committed, and the re-run wrote all six again.
    size_t begun = 0, committed = 0;
    for (const emu::RecordEvent& r : emu.State().Records) {
        begun += r.What == emu::RecordEvent::Begin ? 1 : 0;
        committed += r.What == emu::RecordEvent::Commit ? 1 : 0;
    }
    EXPECT_EQ(begun, committed);
    EXPECT_GE(committed, 6u);
    EXPECT_LT(committed, 12u);
    const std::vector<nlohmann::json> lines = JournalLines(journal);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["exit_code"], 143);
    EXPECT_EQ(lines[0]["outcome"], "cancelled");
    EXPECT_NE(std::string(lines[0]["message"]).find("прошивка не загружена до конца"), std::string::npos);
    EXPECT_EQ(lines[3]["message"], restore.LastErrLine());
    EXPECT_EQ(lines[3]["exit_code"], 130);
    EXPECT_EQ(lines[3]["outcome"], "cancelled");
    EXPECT_EQ(lines[4]["outcome"], "done");
}

// A --json reader that goes away mid-flash (`| head`) neither kills kxctl nor stops the flash: the pages all go in,
// and the journal keeps the job's line.
TEST(HostileField, AReaderThatGoesAwayDoesNotStopTheFlash) {
    const kxtest::TempFolder temp{"kx_reader"};
    const std::string journal = temp / "journal.jsonl";
    const std::string rom = temp / "fw.rom";
    WriteBytes(rom, Rom(2));
    kxtest::EmuProcess emu;
    ASSERT_TRUE(emu.Start({"--delay-ms", "2"})) << emu.Error();
    KxctlOptions options;
    options.StopReadingAfter = "\"progress\"";
    const KxctlResult run =
        RunKxctl({"--json", "--journal", journal, "--port", emu.Path(), "flash", rom, "--yes"}, options);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(emu.State().Flash.size(), 2u);
    EXPECT_TRUE(emu.State().Finished);
    const std::vector<nlohmann::json> lines = JournalLines(journal);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "done");
}

// A FIFO given as the journal would hang the job's end: it is refused at once, said once, and the job's own result
// stands; the settings file is written all the same.
TEST(HostileField, AFifoJournalIsRefusedOnceAndTheJobStands) {
    kxtest::EmuProcess emu;
    ASSERT_TRUE(emu.Start()) << emu.Error();
    const kxtest::TempFolder temp{"kx_fifo"};
    const std::string fifo = temp / "journal.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const KxctlResult run = RunKxctl({"--journal", fifo, "--port", emu.Path(), "backup", "-o", temp.String()});
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.LastErrLine(), "Не могу записать журнал " + fifo + ": это канал (FIFO), а не файл.");
    size_t said = 0;
    for (const std::string& line : run.ErrLines())
        said += line.find("журнал") != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, 1u) << run.Err;
    EXPECT_NE(run.Out.find(MsgSettingsSaved), std::string::npos) << run.Out;
}

// A progress bar moves the cursor back over its line: on a terminal that can. TERM=dumb gets plain lines, and under
// --json every line on stderr ends with its newline, so that a reader taking it line by line never sees two run
// together.
TEST(HostileField, CursorEscapesOnlyWhereATerminalTakesThem) {
    kxtest::EmuProcess emu;
    ASSERT_TRUE(emu.Start()) << emu.Error();
    const kxtest::TempFolder temp{"kx_bar"};
    const struct {
        const char* Term;
        bool Json;
        bool Bar;
    } cases[] = {{"TERM=xterm", false, true}, {"TERM=dumb", false, false}, {"TERM=xterm", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Term) + (c.Json ? " --json" : ""));
        KxctlOptions options;
        options.StderrTerminal = true;
        options.Environment = {c.Term};
        std::vector<std::string> args = {"--port", emu.Path(), "--journal", "", "backup", "-o", temp.String()};
        if (c.Json)
            args.insert(args.begin(), "--json");
        const KxctlResult run = RunKxctl(args, options);
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        EXPECT_EQ(run.Err.find("\x1b[") != std::string::npos, c.Bar) << run.Err;
        EXPECT_EQ(run.Err.find('\r') != std::string::npos, c.Bar) << run.Err;
        EXPECT_NE(run.Err.find(MsgReadingSettings), std::string::npos) << run.Err;
        EXPECT_TRUE(run.Err.empty() || run.Err.back() == '\n') << run.Err;
    }
    ASSERT_TRUE(emu.Stop()) << emu.Error();
}

} // namespace

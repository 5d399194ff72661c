// kxctl's service reports against kxemu: the report an upgrade leaves beside its settings file, `kxctl report` of
// a job of the journal, and `kxctl journal --device`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/UpgradeState.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestImages.h"
#include "util/Hex.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The runs of a test share one journal, link path and ROM path, so jobs pile up in the journal and
// later commands can look them up by number. `folder` must stay declared before the three paths,
// because their initialisers use it.
struct ReportE2E : ::testing::Test {
    kxtest::EmuProcess emu;
    kxtest::TempFolder folder{"kx_report"};
    std::string journal = folder / "journal.jsonl";
    std::string link = folder / "port";
    std::string rom = folder / "fw.rom";

    // Each call starts the emulator on the same link and stops it before returning, so a test can
    // call this repeatedly. The checks are EXPECT because gtest's ASSERT macros need a function
    // returning void.
    KxctlResult Upgrade(const std::vector<std::string>& emuArgs) {
        // The table spec is a count, then offset,length pairs: here two records, 40 bytes at 128
        // and 20 bytes at 400. A caller's options are appended after it.
        std::vector<std::string> args{"--fat", "2:128,40;400,20", "--link", link};
        args.insert(args.end(), emuArgs.begin(), emuArgs.end());
        EXPECT_TRUE(emu.Start(args)) << emu.Error();
        const KxctlResult run = Kxctl({"--port", link, "upgrade", rom, "--yes", "--backup-dir", folder.String()});
        EXPECT_TRUE(emu.Stop()) << emu.Error();
        return run;
    }
    // `args` is taken by value, so putting the journal option ahead of the command leaves the
    // caller's list alone.
    KxctlResult Kxctl(std::vector<std::string> args, const KxctlOptions& options = {}) {
        args.insert(args.begin(), {"--journal", journal});
        return RunKxctl(args, options);
    }
    // Index 0 is job 1. A line that isn't whole JSON makes parse throw, so this suits intact
    // journals and not the cut one of the second test.
    std::vector<nlohmann::json> Lines() const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);)
            lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
};

TEST_F(ReportE2E, EveryUpgradeLeavesItsReportAndReportWritesAnyJob) {
    const std::vector<uint8_t> image = kxtest::Firmware(2, 5, 0x1234);
    WriteBytes(rom, image);
    const KxctlResult done = Upgrade(
        {"--replug-after-finish", "0.3", "--fat-after", "3:200,40;300,24;500,64", "--version-word-after", "0x1240"});
    ASSERT_EQ(done.ExitCode, 0) << done.Err;
    // The failed run goes to the same journal, which makes it job 2 and the default for `report`
    // below.
    const KxctlResult failed = Upgrade({"--program-results", "0/3,0/3,0/3"});
    ASSERT_EQ(failed.ExitCode, 1) << failed.Err;

    const std::vector<nlohmann::json> lines = Lines();
    // ASSERT, because the code below indexes both lines; it also holds that a failed upgrade is
    // journalled.
    ASSERT_EQ(lines.size(), 2u);
    // The report beside each settings file, named last, on stdout after the summary or on stderr after the way on.
    for (size_t i = 0; i < 2; ++i) {
        // The report's path is the settings file's with its extension swapped: `x.kest` gives
        // `x.html`.
        const std::string settings = lines[i]["files"][1]["path"];
        const std::string report = fs::path(settings).replace_extension(".html").string();
        EXPECT_EQ(lines[i]["report"], report);
        // The newline is added back to the last stderr line so that one ending fits both streams.
        const std::string said = i == 0 ? done.Out : failed.LastErrLine() + "\n";
        EXPECT_TRUE(said.ends_with("Отчёт о работе: " + report + "\n")) << said;
        EXPECT_TRUE(fs::exists(report));
    }
    const std::string doneReport = ReadText(lines[0]["report"]);
    // 0x1240 is the word given to the emulator for after the upgrade, not the 0x1234 passed for
    // the image, so the report must show the device's later state.
    for (const std::string& fact : {std::string("0x1240"), Sha256Hex(image), std::string("совпадает"),
                                    std::string(lines[0]["user"]), std::string("выполнена")})
        EXPECT_NE(doneReport.find(fact), std::string::npos) << fact;
    const std::string failedReport = ReadText(lines[1]["report"]);
    EXPECT_NE(failedReport.find("прошивка загружена не до конца: МК остаётся в загрузчике"), std::string::npos);
    EXPECT_NE(failedReport.find("загрузите прошивку снова: kxctl --port " + link + " flash " + rom), std::string::npos);

    // kxctl report: the last job by default, job N by its number, into the file asked for or beside its settings.
    fs::remove(std::string(lines[1]["report"]));
    // The file was deleted just above, so finding it again proves this command wrote it. It must
    // equal the first report byte for byte: anything that varies between writings, such as the
    // time of writing, would fail here.
    const KxctlResult last = Kxctl({"report"});
    ASSERT_EQ(last.ExitCode, 0) << last.Err;
    EXPECT_EQ(last.Out, "Отчёт записан: " + std::string(lines[1]["report"]) + "\n");
    EXPECT_EQ(ReadText(lines[1]["report"]), failedReport);
    // The name has a space and Cyrillic letters, so the path must survive the command line intact.
    const std::string named = folder / "первый отчёт.html";
    const KxctlResult first = Kxctl({"report", "--job", "1", "-o", named});
    ASSERT_EQ(first.ExitCode, 0) << first.Err;
    EXPECT_NE(ReadText(named).find("0x1240"), std::string::npos);

    // The list numbers the jobs as report takes them, and keeps to one device by its port.
    const KxctlResult list = Kxctl({"journal", "--device", link});
    ASSERT_EQ(list.ExitCode, 0) << list.Err;
    // `rfind(text, 0) == 0` means "starts with"; job 2 is likewise looked for at the start of a
    // line.
    EXPECT_EQ(list.Out.rfind("1  ", 0), 0u) << list.Out;
    EXPECT_NE(list.Out.find("\n2  "), std::string::npos) << list.Out;
    // A device without jobs is no error: the exit code is 0, stdout stays empty and the notice
    // goes to stderr.
    const KxctlResult other = Kxctl({"journal", "--device", "COM9"});
    EXPECT_EQ(other.ExitCode, 0);
    EXPECT_EQ(other.Out, "");
    EXPECT_NE(other.Err.find("записей этого МК нет"), std::string::npos) << other.Err;
}

TEST_F(ReportE2E, NoSuchJobOrAFolderThatTakesNoFileEndsWithExitCode3) {
    // The second line breaks off inside a key, so it can't parse as JSON. The temporary stream
    // closes at the end of the statement, so the journal is on disk before kxctl runs.
    std::ofstream(journal) << R"({"job":"backup","outcome":"done","time":"2026-12-16T07:25:00Z"})"
                           << "\n"
                           << R"({"job":"restore","port":"COM7 /dev/ttyACM0","files":[{"role":"settings","pa)"
                           << "\n";
    std::ofstream(folder / "file") << "x";
    // Job 3 is one past the end: the damaged line counts as job 2.
    const KxctlResult missing = Kxctl({"report", "--job", "3"});
    EXPECT_EQ(missing.ExitCode, 3);
    EXPECT_NE(missing.LastErrLine().find("в журнале нет работы 3, их 2"), std::string::npos) << missing.Err;
    // `file` is a regular file, so nothing can be created beneath it, whatever the user's
    // permissions.
    const KxctlResult unwritable = Kxctl({"report", "--job", "1", "-o", folder / "file/report.html"});
    EXPECT_EQ(unwritable.ExitCode, 3);
    EXPECT_NE(unwritable.LastErrLine().find(folder / "file/report.html"), std::string::npos) << unwritable.Err;
    // This calls RunKxctl directly because the fixture's Kxctl would add a journal of its own.
    // With the journal off the exit code is 2, unlike the 3 for a missing job.
    const KxctlResult off = RunKxctl({"--journal", "", "report"});
    EXPECT_EQ(off.ExitCode, 2);

    // A job without a settings file is named by its date in the current folder; a damaged line is reported with
    // what it holds and marked so.
    KxctlOptions here;
    here.WorkDir = folder.String();
    const KxctlResult dated = Kxctl({"report", "--job", "1"}, here);
    ASSERT_EQ(dated.ExitCode, 0) << dated.Err;
    // The name is checked up to the underscore after the date; what follows is left open.
    EXPECT_NE(dated.Out.find(folder / "kxservice-report-2026-12-16_"), std::string::npos) << dated.Out;
    const std::string damaged = folder / "damaged.html";
    // Without `--job` the last line is taken, here the damaged one. Its port stands whole before
    // the cut, so the report must still show it.
    ASSERT_EQ(Kxctl({"report", "-o", damaged}).ExitCode, 0);
    const std::string html = ReadText(damaged);
    EXPECT_NE(html.find("Строка журнала повреждена"), std::string::npos);
    EXPECT_NE(html.find("COM7 /dev/ttyACM0"), std::string::npos);
}

} // namespace

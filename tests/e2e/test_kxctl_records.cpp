// kxctl's service records against kxemu: the restore read back and reported, the journal line of every job, and
// the computer check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestImages.h"
#include "util/Hex.h"

namespace fs = std::filesystem;

namespace {

// Runs kxctl against an emulated device and checks the records each run leaves behind: the console
// report, the journal and the device requests. A test usually starts the emulator, runs one or
// more commands, stops the emulator and only then reads the requests it recorded. The journal is
// read back from disk as one JSON value per line, so a malformed line throws and fails the test.
// Tests of the ini, the computer check and the port search call kxctl directly, because they
// choose the port and journal options themselves.
std::vector<nlohmann::json> JournalLines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// GoogleTest builds a new fixture for each test, so the emulator, folder and journal are not
// shared between tests.
struct RecordsE2E : ::testing::Test {
    kxtest::EmuProcess emu;
    kxtest::TempFolder folder{"kx_records"};
    // Must stay declared after folder: members are initialised in declaration order, and this path
    // is built from the folder's.
    std::string journal = folder.String() + "/journal.jsonl";

    void Start(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--fat", kxtest::TwoRecordTable});
        ASSERT_TRUE(emu.Start(args)) << emu.Error();
    }
    KxctlResult Kxctl(std::vector<std::string> args) {
        // The common options go in front, so the caller's list starts with the subcommand.
        args.insert(args.begin(), {"--port", KxctlPort(emu.Path()), "--journal", journal});
        return RunKxctl(args);
    }
    // Writes the file anew on each call and returns its path; the image is scrambled before it
    // goes to disk.
    std::string SettingsFile() {
        const std::string path = folder.String() + "/saved.kest";
        WriteBytes(path, Scramble(kxtest::TwoRecordSettingsImage(7)));
        return path;
    }
};

// The order of the runs matters: the journal lines are checked by index, and identify comes last
// so that its requests follow the read-back.
TEST_F(RecordsE2E, RestoreIsReadBackAndReportedAndEveryJobLeavesItsLine) {
    Start();
    const std::string kest = SettingsFile();

    const KxctlResult backup = Kxctl({"backup", "-o", folder.String()});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Err;
    const KxctlResult restore = Kxctl({"restore", kest, "--yes"});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Err;
    const KxctlResult missing = Kxctl({"flash", folder.String() + "/missing.rom"});
    EXPECT_EQ(missing.ExitCode, 3);
    const KxctlResult identify = Kxctl({"identify"});
    ASSERT_EQ(identify.ExitCode, 0) << identify.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();

    // The bytes written are four fewer than the record's length: 40 gives 36 here, and 36 gives 32
    // for the second record.
    EXPECT_NE(restore.Out.find("запись 1: смещение 128, длина 40, записано байт 36: записана целиком\n"),
              std::string::npos)
        << restore.Out;
    EXPECT_NE(restore.Out.find("запись 2: смещение 256, длина 36, записано байт 32: записана целиком\n"),
              std::string::npos)
        << restore.Out;
    // After the last commit, the blocks that hold the written bytes are read back: 4 and 5, then 8 (then the
    // identify run connects).
    const auto& requests = emu.State().Requests;
    // Each match overwrites the index, so the scan ends on the last commit of the whole session.
    size_t lastCommit = 0;
    for (size_t i = 0; i < requests.size(); ++i)
        if (requests[i].Command() == 7)
            lastCommit = i;
    std::vector<uint8_t> readBack;
    // Stops at the first request that is not a read, which keeps the later identify run out of the
    // list. The expected numbers fit 32-byte blocks: 36 bytes from offset 128 end at 163 and touch
    // blocks 4 and 5, while 32 bytes from 256 end at 287 and stay in block 8.
    for (size_t i = lastCommit + 1; i < requests.size() && requests[i].Command() == 5; ++i)
        readBack.push_back(requests[i].Payload().at(0));
    EXPECT_EQ(readBack, (std::vector<uint8_t>{4, 5, 8}));

    // Three lines: backup, restore and the refused flash; identify only looks.
    const std::vector<nlohmann::json> lines = JournalLines(journal);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["job"], "backup");
    EXPECT_EQ(lines[0]["outcome"], "done");
    EXPECT_EQ(lines[0]["device"]["type"], 5);
    EXPECT_EQ(lines[0]["device"]["version_before"], "0x1234");
    const std::string saved = lines[0]["files"][0]["path"];
    // Hashes the file at the path the journal itself names, so a wrong path fails as well as a
    // wrong hash.
    EXPECT_EQ(lines[0]["files"][0]["sha256"], Sha256Hex(ReadBytes(saved)));

    EXPECT_EQ(lines[1]["job"], "restore");
    EXPECT_EQ(lines[1]["exit_code"], 0);
    EXPECT_EQ(lines[1]["files"][0]["sha256"], Sha256Hex(ReadBytes(kest)));
    EXPECT_EQ(lines[1]["records"].size(), 2u);
    EXPECT_EQ(lines[1]["records"][0]["outcome"], "written");
    EXPECT_NE(std::string(lines[1]["port"]).find(emu.Path()), std::string::npos) << lines[1]["port"];
    for (const char* key : {"time", "host", "program", "version"})
        EXPECT_TRUE(lines[1].contains(key)) << key;

    EXPECT_EQ(lines[2]["job"], "flash");
    EXPECT_EQ(lines[2]["outcome"], "failed");
    EXPECT_EQ(lines[2]["exit_code"], 3);
    EXPECT_NE(std::string(lines[2]["message"]).find("missing.rom"), std::string::npos) << lines[2]["message"];

    const KxctlResult csv = RunKxctl({"--journal", journal, "journal", "--csv", "--last", "2"});
    ASSERT_EQ(csv.ExitCode, 0) << csv.Err;
    // Three newlines are the header and two rows. Of the backup, restore and flash lines, the last
    // two are kept, so backup must be absent.
    EXPECT_EQ(std::count(csv.Out.begin(), csv.Out.end(), '\n'), 3) << csv.Out;
    EXPECT_NE(csv.Out.find(",restore,"), std::string::npos) << csv.Out;
    EXPECT_EQ(csv.Out.find(",backup,"), std::string::npos) << csv.Out;
}

TEST_F(RecordsE2E, WithoutVerifyNothingIsReadAfterTheLastRecord) {
    Start();
    const KxctlResult restore = Kxctl({"restore", SettingsFile(), "--yes", "--no-verify"});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    // The session ends on a commit, where a verified restore would go on to read blocks.
    EXPECT_EQ(emu.State().Requests.back().Command(), 7);
}

TEST_F(RecordsE2E, AJournalThatCannotBeWrittenIsSaidOnceAndTheJobRuns) {
    Start();
    // A directory at the journal's path makes opening it as a file fail.
    fs::create_directory(journal);
    const KxctlResult backup = Kxctl({"backup", "-o", folder.String()});
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(backup.ExitCode, 0) << backup.Err;
    size_t said = 0;
    for (const std::string& line : backup.ErrLines())
        said += line.find("Не могу записать журнал " + journal) != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, 1u) << backup.Err;
}

TEST_F(RecordsE2E, TheIniTurnsTheJournalOffOrNamesAnother) {
    Start();
    const std::string ini = folder.String() + "/kxctl.ini";
    const std::string other = folder.String() + "/other.jsonl";
    const std::string port = KxctlPort(emu.Path());
    std::ofstream(ini) << "[Common]\nJournal=" << other << "\n";
    ASSERT_EQ(RunKxctl({"--port", port, "--ini", ini, "backup", "-o", folder.String()}).ExitCode, 0);
    // Opening the stream truncates the ini, so the empty value replaces the earlier one; the
    // temporary closes at the end of the statement, before kxctl reads the file.
    std::ofstream(ini) << "[Common]\nJournal=\n";
    ASSERT_EQ(RunKxctl({"--port", port, "--ini", ini, "backup", "-o", folder.String()}).ExitCode, 0);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    // Still one line after two backups: the first run wrote it and the second, with the empty
    // value, added nothing.
    EXPECT_EQ(JournalLines(other).size(), 1u);
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(RecordsE2E, DoctorNamesTheAttachedDeviceAndItsPort) {
    Start();
    const std::string ini = folder.String() + "/kxctl.ini";
    const std::string records = folder.String() + "/records";
    // Maps COM7 to the emulator, so the port named in the first record below leads to it.
    std::ofstream(ini) << "[Ports]\nCOM7=" << emu.Path() << "\n";
    // The first record carries the maker's name and passes; the second does not and is reported as
    // a problem, which is enough for exit code 1.
    std::ofstream(records) << "SN7|Kestravionyx Bootloader (COM7)\nSN5|USB Serial Device (COM5)\n";
    ::setenv("KXCTL_USB_RECORDS", records.c_str(), 1);
    const KxctlResult doctor = RunKxctl({"--ini", ini, "--journal", journal, "doctor"});
    const KxctlResult doctorJson = RunKxctl({"--ini", ini, "--journal", journal, "doctor", "--json"});
    // Empties the list, so the next run finds no device at all.
    std::ofstream(records) << "";
    const KxctlResult none = RunKxctl({"--ini", ini, "--journal", journal, "doctor"});
    ::unsetenv("KXCTL_USB_RECORDS");
    ASSERT_TRUE(emu.Stop()) << emu.Error();

    EXPECT_NE(doctor.Out.find("в порядке: МК SN7 на COM7 (" + emu.Path() + "): порт свободен\n"), std::string::npos)
        << doctor.Out;
    EXPECT_NE(doctor.Out.find("ПРОБЛЕМА:  на COM5 есть устройство USB 04D8:000A без имени изготовителя"),
              std::string::npos)
        << doctor.Out;
    EXPECT_EQ(doctor.ExitCode, 1);
    // With --json the same checks, one object each, in the one result line.
    EXPECT_EQ(doctorJson.ExitCode, 1);
    // Skips the first line and parses all the rest as one value, so any further event after the
    // result would throw.
    const nlohmann::json result = nlohmann::json::parse(doctorJson.Out.substr(doctorJson.Out.find("\n") + 1));
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["exit_code"], 1);
    // Rebuilds the plain report from the JSON checks. Comparing it with the whole text output
    // proves the same checks in the same order, with nothing extra printed; only failed checks
    // carry a fix.
    std::string lines;
    for (const nlohmann::json& check : result["checks"])
        lines += (check["ok"] ? "в порядке: " + std::string(check["text"])
                              : "ПРОБЛЕМА:  " + std::string(check["text"]) + "; что сделать: " +
                                    std::string(check["fix"])) +
                 "\n";
    EXPECT_EQ(lines, doctor.Out);
    EXPECT_NE(none.Out.find("ПРОБЛЕМА:  МК не подключён"), std::string::npos) << none.Out;
    EXPECT_EQ(none.ExitCode, 1);
    EXPECT_TRUE(emu.State().Requests.empty()) << "the check never talks to the device";
}

// Without a device of the maker, a record of the pair without the maker's name is named with the way on, and the
// port list shows it by its name.
TEST_F(RecordsE2E, ARecordWithoutTheMakersNameIsOfferedByItsPort) {
    const std::string records = folder.String() + "/records";
    std::ofstream(records) << "SN5|USB Serial Device (COM5)\n";
    ::setenv("KXCTL_USB_RECORDS", records.c_str(), 1);
    // No port is given and the emulator is not started, so kxctl has to look for the device in the
    // records.
    const KxctlResult backup = RunKxctl({"--journal", journal, "backup", "-o", folder.String()});
    const KxctlResult ports = RunKxctl({"ports"});
    ::unsetenv("KXCTL_USB_RECORDS");

    EXPECT_EQ(backup.ExitCode, 4) << backup.Err;
    // The whole error output is compared. The hint repeats the command line as given, with the
    // port put in front: COM5 becomes --port 5.
    const std::vector<std::string> expected = {
        MsgNoDevice, "на COM5 есть устройство USB 04D8:000A без имени изготовителя; если это МК: kxctl --port 5 "
                     "--journal " +
                         journal + " backup -o " + folder.String()};
    EXPECT_EQ(backup.ErrLines(), expected);
    // The leading newline anchors the match to the start of a row.
    const size_t line = ports.Out.find("\nCOM5 ");
    ASSERT_NE(line, std::string::npos) << ports.Out;
    EXPECT_NE(ports.Out.substr(line + 1, ports.Out.find('\n', line + 1) - line)
                  .find("  USB 04D8:000A без имени изготовителя: \"USB Serial Device (COM5)\"\n"),
              std::string::npos)
        << ports.Out;
}

} // namespace

/*
 * Exercises the journal of jobs from both ends: entries are built as JSON, appended to a file one
 * per line and read back, and the lines are then turned into a table, a CSV or the path of the
 * latest settings copy. A journal::Lines value joins these steps: Read fills it, and several tests
 * build it by hand to reach the formatters and LatestSettingsFile without a journal file. Tests
 * that write use a temporary folder of their own. Others pin what stored lines depend on, namely
 * the words for outcomes and the form of times.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/Journal.h"
#include "app/SettingsCopies.h"
#include "app/Upgrade.h"
#include "tests/support/TempFolder.h"
#include "util/FileIO.h"
#include "util/KXError.h"

namespace {

TEST(Journal, EachAppendIsOneLineThatReadsBackWithItsFacts) {
    kxtest::TempFolder temp{"kx_journal"};
    // Nothing here creates state/kxservice, so the first append has to make the missing folders
    // itself.
    const std::string path = temp.String() + "/state/kxservice/journal.jsonl";
    nlohmann::json entry = journal::NewEntry("kxctl", "1.2.3", "restore");
    entry["files"] =
        nlohmann::json::array({journal::FileJson(FileFacts("settings", "/x/2026_12_16_07_25.kest", {'a', 'b', 'c'}))});
    // The numbers are offset 1000, length 28 in the device, length 40 in the file and 24 bytes
    // written, which is the shorter length less 4.
    entry["records"] = journal::RecordsJson({{1, RecordOutcome::FileLonger, 1000, 28, 40, 24}});
    entry["outcome"] = "done";
    entry["exit_code"] = 0;
    std::string error;
    ASSERT_TRUE(journal::Append(path, entry, error)) << error;
    entry["job"] = "backup";
    entry["message"] = "текст, с запятой и \"кавычками\"";
    ASSERT_TRUE(journal::Append(path, entry, error)) << error;

    const journal::Lines lines = journal::Read(path);
    ASSERT_EQ(lines.Entries.size(), 2u);
    EXPECT_EQ(lines.Unreadable, 0u);
    const nlohmann::json& first = lines.Entries[0];
    EXPECT_EQ(first["program"], "kxctl");
    EXPECT_EQ(first["version"], "1.2.3");
    EXPECT_EQ(first["job"], "restore");
    // Local time with its offset, within a minute of now.
    const std::string time = first["time"];
    // 19 characters of date and time plus 6 of offset, as in 2026-12-15T15:00:00+03:00, make 25; a
    // time ending in Z would have only 20.
    EXPECT_EQ(time.size(), 25u) << time;
    const auto when = journal::ParseTime(time);
    ASSERT_TRUE(when) << time;
    EXPECT_LT(std::chrono::abs(*when - std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
              std::chrono::seconds(60))
        << time;
    // SHA-256 of "abc" (FIPS 180-2's example).
    EXPECT_EQ(first["files"][0]["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(first["files"][0]["size"], 3);
    EXPECT_EQ(first["records"][0]["outcome"], "file_longer");
    EXPECT_EQ(first["records"][0]["written"], 24);

    // The second argument keeps that many of the newest lines; 0, as for the CSV below, keeps them
    // all.
    const std::string table = journal::FormatTable(lines, 1);
    EXPECT_EQ(table.find("restore"), std::string::npos) << "--last 1 shows the last job only";
    EXPECT_NE(table.find("backup"), std::string::npos);
    EXPECT_NE(table.find("2026_12_16_07_25.kest"), std::string::npos);
    const std::string csv = journal::FormatCsv(lines, 0);
    // The comma and the quotes in the message force the cell into quotes, with its inner quotes
    // doubled.
    EXPECT_NE(csv.find("\"текст, с запятой и \"\"кавычками\"\"\""), std::string::npos) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << "a title row and one row per job";
}

// Text a stranger chose (a file name, a device's message) is shown as text: no formula in a spreadsheet, no escape
// sequence acting on the terminal.
TEST(Journal, StoredTextNeitherCalculatesNorControlsTheTerminal) {
    // The CSV puts an apostrophe before a leading =, +, -, @, tab or carriage return and keeps
    // control characters; the table leaves a leading sign alone and turns control characters into
    // visible escapes. The literal with \x07 is split before the b because a hex escape takes in
    // all the hex digits that follow it and would swallow the b.
    const struct {
        std::string Message;
        std::string Cell;  // in the CSV
        std::string Shown; // in the table
    } cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\"", "=HYPERLINK(\"http://x\")"},
        {"+1", "'+1", "+1"},
        {"-2+3", "'-2+3", "-2+3"},
        {"@SUM(A1)", "'@SUM(A1)", "@SUM(A1)"},
        {"\tx", "'\tx", "\\x09x"},
        {"\rx", "\"'\rx\"", "\\x0dx"},
        {"a\x1b]0;owned\x07"
         "b",
         "a\x1b]0;owned\x07"
         "b",
         "a\\x1b]0;owned\\x07b"},
        {"c\u009b2Jd", "c\u009b2Jd", "c\\u009b2Jd"},
        {"обычный текст", "обычный текст", "обычный текст"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        journal::Lines lines;
        lines.Entries.push_back({{"job", "backup"}, {"message", c.Message}});
        const std::string csv = journal::FormatCsv(lines, 0);
        // The message is the last column in both outputs, so checking the end of the row is
        // enough. CSV rows end in \r\n, table rows in \n.
        EXPECT_TRUE(csv.ends_with("," + c.Cell + "\r\n")) << csv;
        const std::string table = journal::FormatTable(lines, 0);
        EXPECT_TRUE(table.ends_with("  " + c.Shown + "\n")) << table;
        EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1) << table;
    }
}

TEST(Journal, LinesThatAreNotJsonAreCountedAndSkipped) {
    kxtest::TempFolder temp{"kx_journal"};
    const std::string path = temp.String() + "/journal.jsonl";
    // Two of the six lines are objects. The plain text, the array (valid JSON but no object) and
    // the cut-off object are the three unreadable ones; the blank line counts as neither.
    std::ofstream(path) << "{\"job\":\"backup\"}\nnot json\n[1,2]\n\n{\"job\":\"flash\"\n{\"job\":\"restore\"}\n";
    const journal::Lines lines = journal::Read(path);
    ASSERT_EQ(lines.Entries.size(), 2u);
    EXPECT_EQ(lines.Entries[1]["job"], "restore");
    EXPECT_EQ(lines.Unreadable, 3u);
    // A journal that does not exist yet reads as an empty one, not as an error.
    EXPECT_TRUE(journal::Read(temp.String() + "/missing.jsonl").Entries.empty());
}

TEST(Journal, AJournalThatCannotBeWrittenSaysWhy) {
    kxtest::TempFolder temp{"kx_journal"};
    std::string error;
    // A folder where the journal should be.
    std::filesystem::create_directory(temp.String() + "/journal.jsonl");
    EXPECT_FALSE(journal::Append(temp.String() + "/journal.jsonl", {{"job", "backup"}}, error));
    EXPECT_NE(error.find("Не могу записать журнал"), std::string::npos) << error;
    EXPECT_NE(error.find("journal.jsonl"), std::string::npos) << error;
}

TEST(Journal, APastItsSizeMovesAsideAndANewOneStarts) {
    kxtest::TempFolder temp{"kx_journal"};
    const std::string path = temp.String() + "/journal.jsonl";
    std::ofstream(path) << "{}\n";
    // Stretches the file to exactly RotateBytes, so reaching the limit is already enough for the
    // next append to move it to journal.1.jsonl. Read then returns only the new file's line.
    std::filesystem::resize_file(path, journal::RotateBytes);
    std::string error;
    ASSERT_TRUE(journal::Append(path, {{"job", "flash"}}, error)) << error;
    EXPECT_EQ(std::filesystem::file_size(temp.String() + "/journal.1.jsonl"), journal::RotateBytes);
    const journal::Lines lines = journal::Read(path);
    ASSERT_EQ(lines.Entries.size(), 1u);
    EXPECT_EQ(lines.Entries[0]["job"], "flash");
}

TEST(Journal, WritersAtOnceNeitherInterleaveNorLoseLines) {
    kxtest::TempFolder temp{"kx_journal"};
    const std::string path = temp.String() + "/journal.jsonl";
    constexpr int Writers = 4, Each = 200;
    std::vector<pid_t> children;
    for (int w = 0; w < Writers; ++w) {
        const pid_t pid = fork();
        // A gtest failure in a child would be recorded only in the child's own memory, so it
        // reports through its exit code. _exit also skips destructors, so the child's copy of temp
        // is not torn down while others still write.
        if (pid == 0) {
            std::string error;
            // Lines long enough that a write split in two would show.
            nlohmann::json entry = {{"writer", w}, {"pad", std::string(3000, char('a' + w))}};
            for (int i = 0; i < Each; ++i) {
                entry["n"] = i;
                if (!journal::Append(path, entry, error))
                    _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const journal::Lines lines = journal::Read(path);
    EXPECT_EQ(lines.Unreadable, 0u);
    // 800 lines of over 3000 bytes come to about 2.4 MB. With a RotateBytes below that, lines
    // would move to the other file and this count would fail.
    ASSERT_EQ(lines.Entries.size(), static_cast<size_t>(Writers * Each));
    std::vector<int> next(Writers, 0);
    // Lines of different writers may mix in any order, so each writer has its own counter; a lost
    // or repeated line puts n out of step with it.
    for (const nlohmann::json& entry : lines.Entries) {
        const int w = entry["writer"];
        EXPECT_EQ(entry["n"], next[w]++) << "each writer's lines in its own order";
    }
}

// The words a line stores for a record (its keys, what became of it, the read-back's verdict) and for what the
// device holds, as journals written before are read with them.
TEST(Journal, RecordsAndWhatTheDeviceHoldsAreStoredInTheirWords) {
    // After the number and outcome come offset and length in the device, length in the file, bytes
    // written and offset in the file. For record 3 these are 16, 8, 6, 2 and 20, where 2 = min(8,
    // 6) - 4. The last argument lists a difference in record 3, so it alone is stored as differs.
    const nlohmann::json records = journal::RecordsJson({{1, RecordOutcome::WrittenWhole, 0, 8, 8, 4, 0},
                                                         {2, RecordOutcome::FileLonger, 8, 8, 12, 4, 8},
                                                         {3, RecordOutcome::FileShorter, 16, 8, 6, 2, 20},
                                                         {4, RecordOutcome::OnlyInDevice, 24, 8, 0, 0, 0},
                                                         {5, RecordOutcome::OnlyInFile, 0, 0, 8, 0, 26}},
                                                        true, {{3, 16, 17, 1, 2}});
    ASSERT_EQ(records.size(), 5u);
    // Comparing the whole object also catches a key that is added or renamed.
    EXPECT_EQ(records[1], nlohmann::json::parse(R"({"record": 2, "offset": 8, "length": 8, "file_offset": 8,
        "file_length": 12, "written": 4, "outcome": "file_longer", "read_back": "same"})"));
    const std::pair<const char*, const char*> stored[] = {
        {"written", "same"},     {"file_longer", "same"}, {"file_shorter", "differs"},
        {"only_in_device", "-"}, {"only_in_file", "-"}, // nothing written: nothing read back
    };
    // The dash stands for an absent key: records 4 and 5 wrote nothing and so have no read_back.
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["outcome"], stored[i].first) << records[i];
        EXPECT_EQ(records[i].value("read_back", "-"), stored[i].second) << records[i];
    }

    const std::pair<StepResult::Holding, const char*> holdings[] = {
        {StepResult::Untouched, "untouched"},
        {StepResult::FirmwareIncomplete, "firmware_incomplete"},
        {StepResult::SettingsReset, "settings_reset"},
        {StepResult::Finished, "-"}, // an upgrade's end holds nothing to mend
    };
    for (const auto& [holds, word] : holdings) {
        UpgradeReport report;
        report.Result.Holds = holds;
        journal::JobRecord record("kxctl", "1.2.3", "upgrade");
        // Finished leaves device_holds out of the line, while the next step is stored for all four
        // values.
        record.UpgradeEnd(report, "запишите настройки снова");
        EXPECT_EQ(record.Line().value("device_holds", "-"), word) << record.Line();
        EXPECT_EQ(record.Line().value("next_step", ""), "запишите настройки снова");
    }
}

} // namespace

TEST(Journal, TimesReadWithTheirOffset) {
    using namespace std::chrono;
    const sys_seconds noon = sys_days{2026y / 12 / 15} + hours{12};
    EXPECT_EQ(journal::ParseTime("2026-12-15T12:00:00Z"), noon);
    // Taking the offset away gives UTC: 15:00 less 3 hours and 07:30 plus 4:30 are both 12:00.
    EXPECT_EQ(journal::ParseTime("2026-12-15T15:00:00+03:00"), noon);
    EXPECT_EQ(journal::ParseTime("2026-12-15T07:30:00-04:30"), noon);
    // In turn: empty, no offset, a thirteenth month, and an offset cut short.
    for (const char* bad : {"", "2026-12-15T12:00:00", "2026-13-15T12:00:00Z", "2026-12-15T12:00:00+3"})
        EXPECT_FALSE(journal::ParseTime(bad)) << bad;
}

// The copy that finishes a job half done: the newest done backup or upgrade of this device whose file is still
// there; another device's, a failed job's or a vanished file's do not count, nor, with an age, an old one.
TEST(Journal, LatestSettingsFileOfTheDevice) {
    kxtest::TempFolder temp{"kx_journal_copies"};
    const std::string old = temp.String() + "/old.kest", mine = temp.String() + "/mine.kest",
                      gone = temp.String() + "/gone.kest", other = temp.String() + "/other.kest";
    // gone gets no file, so its journal line points at a vanished copy.
    for (const std::string& f : {old, mine, other})
        std::ofstream(f) << "x";
    auto line = [](const char* time, const char* job, const char* outcome, const char* port, const char* instance,
                   const std::string& file) {
        nlohmann::json e = {{"time", time}, {"job", job}, {"outcome", outcome}, {"port", port}};
        if (*instance)
            e["device"]["instance"] = instance;
        e["files"] = nlohmann::json::array({{{"role", "settings"}, {"path", file}}});
        return e;
    };
    journal::Lines lines;
    lines.Entries = {line("2026-12-14T09:00:00+03:00", "backup", "done", "COM7 /dev/a", "USB\\1", old),
                     line("2026-12-15T09:00:00+03:00", "upgrade", "done", "COM7 /dev/a", "USB\\1", mine),
                     line("2026-12-15T10:00:00+03:00", "backup", "failed", "COM7 /dev/a", "USB\\1", other),
                     line("2026-12-15T10:30:00+03:00", "backup", "done", "COM7 /dev/a", "USB\\1", gone),
                     line("2026-12-15T11:00:00+03:00", "backup", "done", "COM7 /dev/a", "USB\\2", other)};
    using namespace std::chrono;
    // The current time is passed in, so ages do not depend on the clock: mine is 3 hours old here,
    // gone an hour and a half.
    const sys_seconds now = *journal::ParseTime("2026-12-15T12:00:00+03:00");
    // The instance decides, although COM9 appears in no line. Going back from the newest line of
    // USB\1, gone has no file and the 10:00 backup failed, which leaves mine.
    EXPECT_EQ(journal::LatestSettingsFile(lines, {"USB\\1", "COM9 /dev/b"}, std::nullopt, now), mine);
    // Known by its port only, the device is the last one seen on it.
    EXPECT_EQ(journal::LatestSettingsFile(lines, {"", "COM7 /dev/a"}, std::nullopt, now), other);
    EXPECT_EQ(journal::LatestSettingsFile(lines, {"USB\\1", ""}, journal::FreshCopyAge, now), mine);
    // mine is older than 2 hours and the newer gone has no file, so the answer is an empty string.
    EXPECT_EQ(journal::LatestSettingsFile(lines, {"USB\\1", ""}, hours{2}, now), "");
    EXPECT_EQ(journal::LatestSettingsFile(lines, {"USB\\3", "COM8 /dev/c"}, std::nullopt, now), "");
}

// The window's lines carry no exit code: the table shows their outcome alone, kxctl's with its code.
TEST(Journal, TheWindowsLinesShowTheirOutcomeAlone) {
    journal::Lines lines;
    lines.Entries = {{{"program", "kxservice"}, {"job", "backup"}, {"outcome", "done"}},
                     {{"program", "kxctl"}, {"job", "flash"}, {"outcome", "failed"}, {"exit_code", 1}}};
    const std::string table = journal::FormatTable(lines, 0);
    // An entry without exit_code must not leave empty brackets after its outcome.
    EXPECT_EQ(table.find("()"), std::string::npos) << table;
    EXPECT_NE(table.find("  done\n"), std::string::npos) << table;
    EXPECT_NE(table.find("failed (1)"), std::string::npos) << table;
}

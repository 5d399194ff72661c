// Step 3, the restore: writing a settings file back record by record, and its checked form.

#include "tests/unit/StepFixture.h"
#include "util/Hex.h"

namespace {

const char* const Question =
    "Отключите МК от USB. Подождите 5 секунд, вновь подключите и через 10 секунд нажмите кнопку \"Yes\".";

// The count is held apart from the entries so that a table can claim 0 or -5 records while entries
// follow it.
struct Layout {
    int32_t count;
    std::vector<emu::FatEntry> entries;
};

// A settings file whose table is `layout` and whose other bytes follow a pattern.
std::vector<uint8_t> SettingsImage(const Layout& layout, size_t size = 4064) {
    std::vector<uint8_t> image = Pattern(size, 0x55);
    // Writes the low n bytes of v at position at, lowest byte first. A position past the end of
    // the image throws.
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            image.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    };
    // The count fills bytes 0 to 3; -5 is stored as FB FF FF FF.
    put(0, static_cast<uint32_t>(layout.count), 4);
    // Record numbers start at 1, which leaves room for the count: record 1 has its offset in bytes
    // 4 and 5 and its length in bytes 6 and 7.
    for (size_t r = 1; r <= layout.entries.size(); ++r) {
        put(4 * r, layout.entries[r - 1].Offset, 2);
        put(4 * r + 2, layout.entries[r - 1].Length, 2);
    }
    return image;
}

// Turns the device's record log into one line, such as "B1000/24 W0/16 C1000/24 ". B and C carry
// the record's offset and its length less 4, W the number of the piece within the record and its
// size. Each item ends in a space, the last one too.
std::string Describe(const std::vector<emu::RecordEvent>& events) {
    std::string text;
    for (const auto& e : events) {
        const char* what = e.What == emu::RecordEvent::Begin ? "B" : e.What == emu::RecordEvent::Write ? "W" : "C";
        text += std::string(what) + std::to_string(e.First) + "/" + std::to_string(e.Second) + " ";
    }
    return text;
}

TEST_F(StepFixture, RestoreWritesEachRecordByTheDevicesTable) {
    device.SetFat(3, {{1000, 28}, {1100, 36}, {1200, 80}});
    std::vector<uint8_t> before = device.Settings();
    // The device's table decides where a record goes, the file's table where its bytes come from.
    // The amount written is the smaller of the two lengths less 4: 28 and 20 give 16, 36 and 100
    // give 32, 80 and 74 give 70, sent as 32, 32 and 6.
    std::vector<uint8_t> image = SettingsImage({3, {{200, 20}, {300, 100}, {500, 74}}});
    host.Settings = WriteInput("saved.kest", Scramble(image));
    ui.Answers = {true};
    std::string labelAtDialog;
    host.OnAsk = [&] { labelAtDialog = ui.Views.at(0)->Labels.back(); };

    StepResult r = jobs->SetParams();

    ASSERT_EQ(r.Result, StepResult::Done);
    EXPECT_EQ(labelAtDialog, Connecting);
    EXPECT_EQ(Describe(device.Records()), "B1000/24 W0/16 C1000/24 "
                                          "B1100/32 W0/32 C1100/32 "
                                          "B1200/76 W0/32 W1/32 W2/6 C1200/76 ");
    // Record bytes come from the file's own offsets; the rest of each device record keeps what it had.
    std::vector<uint8_t> expected = before;
    // Table offsets count from 32 bytes before the start of the file, so offset 200 is position
    // 168 in the image.
    std::copy(image.begin() + 168, image.begin() + 184, expected.begin() + 1000);
    std::copy(image.begin() + 268, image.begin() + 300, expected.begin() + 1100);
    std::copy(image.begin() + 468, image.begin() + 538, expected.begin() + 1200);
    EXPECT_EQ(device.Settings(), expected);

    std::vector<uint8_t> reads;
    for (const auto& s : sent)
        if (s.Command() == cmdReadBlock) {
            reads.push_back(static_cast<uint8_t>(s.Word(0)));
            EXPECT_EQ(s.Timeout, 100);
        } else if (s.Command() != cmdIdentify) {
            EXPECT_EQ(s.Timeout, 2000);
        }
    EXPECT_EQ(reads, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(View().Labels, (std::vector<std::string>{Connecting, "Чтение FAT...", "Запись настроек..."}));
    // The first four values belong to reading the table; the gauge then starts again at 0 and
    // moves once per record.
    EXPECT_EQ(View().Gauges, (std::vector<int>{0, 1, 2, 2, 0, 33, 67, 100}));
    EXPECT_EQ(ui.Events, (std::vector<std::string>{std::string("question: ") + Question, "view created",
                                                   "info: Настройки записаны в МК", "view destroyed"}));
    ExpectCleanedUp();
}

// The bytes a front end read to check its file are the ones the step gives the device and names for the journal:
// the file changed on disk since the check cannot give the device anything else.
TEST_F(StepFixture, StepsUseTheBytesTheirHostCheckedNotTheFileAsItIsNow) {
    TGivenFiles given;
    // These steps run on a host that already holds the file's bytes. They share the fixture's link
    // and device list, so they reach the same emulated device.
    TMaintenance steps(*link, given);
    steps.ListDevices = jobs->ListDevices;
    steps.AskReconnect = false;

    device.SetFat(3, {{1000, 28}, {1100, 36}, {1200, 80}});
    const std::vector<uint8_t> image = SettingsImage({3, {{200, 20}, {300, 100}, {500, 74}}});
    std::vector<uint8_t> changed = image;
    // Leaves the first 100 bytes alone, so the table in the changed file stays valid. A step that
    // read the disk would then write wrong record bytes instead of refusing the file.
    for (size_t i = 100; i < changed.size(); ++i)
        changed[i] ^= 0xFF;
    given.SettingsFile = WriteInput("saved.kest", Scramble(changed));
    given.SettingsBytes = Scramble(image);
    const StepResult restored = steps.SetParams();
    ASSERT_EQ(restored.Result, StepResult::Done) << restored.Message;
    EXPECT_TRUE(std::equal(image.begin() + 168, image.begin() + 184, device.Settings().begin() + 1000));
    ASSERT_EQ(restored.Files.size(), 1u);
    // The hash covers the scrambled bytes as they were handed over, not the plain image.
    EXPECT_EQ(restored.Files[0].Sha256, Sha256Hex(*given.SettingsBytes));

    device.DeviceType = 5;
    device.VersionWord = 0x1234;
    const std::vector<uint8_t> rom = Firmware(2, 5, 0x1234);
    // Three pages on disk against two in memory: the number of programmed pages tells which image
    // was used.
    given.FirmwareFile = WriteInput("new.rom", Firmware(3, 5, 0x1234));
    given.FirmwareBytes = rom;
    const StepResult flashed = steps.LoadProg();
    ASSERT_EQ(flashed.Result, StepResult::Done) << flashed.Message;
    EXPECT_EQ(device.Flash().size(), 2u);
    ASSERT_EQ(flashed.Files.size(), 1u);
    EXPECT_EQ(flashed.Files[0].Size, rom.size());
    EXPECT_EQ(flashed.Files[0].Sha256, Sha256Hex(rom));
}

// The computer is kept awake from before a step's first request to after its last, on every way a step ends, and
// a search that finds nothing takes no hold.
TEST_F(StepFixture, EveryStepKeepsTheComputerAwakeForItsWholeRun) {
    // The recorder stores this function's value with each hold and release, which ties both events
    // to the number of requests sent so far.
    kxtest::AwakeRecorder awake([this] { return sent.size(); });
    device.DeviceType = 5;
    device.VersionWord = 0x1234;
    device.SetFat(1, {{1000, 8}});
    host.Firmware = WriteInput("new.rom", Firmware(1, 5, 0x1234));
    host.Settings = WriteInput("saved.kest", Scramble(SettingsImage({1, {{200, 8}}})));
    ui.Answers = {true};
    uint8_t type = 0;
    uint16_t version = 0;
    const struct {
        const char* name;
        std::function<StepResult()> run;
        StepResult::Outcome outcome;
    } steps[] = {
        {"backup", [&] { return jobs->GetParams(); }, StepResult::Done},
        {"firmware", [&] { return jobs->LoadProg(); }, StepResult::Done},
        {"restore", [&] { return jobs->SetParams(); }, StepResult::Done},
        {"identify", [&] { return jobs->Identify(type, version); }, StepResult::Done},
        {"firmware cancelled at its dialog",
         [&] {
             // The firmware stays unset afterwards, so this case has to come after the one that
             // loads it.
             host.Firmware.reset();
             return jobs->LoadProg();
         },
         StepResult::Cancelled},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        awake.Events.clear();
        const size_t before = sent.size();
        ASSERT_EQ(step.run().Result, step.outcome);
        ASSERT_EQ(awake.Events.size(), 2u);
        EXPECT_EQ(awake.Events[0].Change, +1);
        // The hold was taken while the request count was still at its starting value; the release
        // below has to see the final count.
        EXPECT_EQ(awake.Events[0].Probe, before);
        EXPECT_EQ(awake.Events[0].Why, MsgKeepAwake);
        EXPECT_EQ(awake.Events[1].Change, -1);
        EXPECT_EQ(awake.Events[1].Probe, sent.size());
        // With no requests at all, both probes would match without proving anything.
        EXPECT_GT(sent.size(), before);
    }

    awake.Events.clear();
    jobs->ListDevices = [] { return std::vector<platform::UsbDeviceRecord>{}; };
    EXPECT_EQ(jobs->GetParams().Result, StepResult::NotStarted);
    EXPECT_TRUE(awake.Events.empty());
}

TEST_F(StepFixture, RestoreGaugeRoundsHalvesToEven) {
    std::vector<emu::FatEntry> eight;
    // A length of 4 leaves no bytes to write, because 4 are taken off each length. Eight records
    // make gauge steps of 12.5, so the exact halves show how rounding works: 12.5 gives 12 and
    // 37.5 gives 38.
    for (uint16_t r = 0; r < 8; ++r)
        eight.push_back({static_cast<uint16_t>(200 + 8 * r), 4});
    device.SetFat(8, eight);
    host.Settings = WriteInput("saved.kest", Scramble(SettingsImage({8, eight})));
    ui.Answers = {true};
    ASSERT_EQ(jobs->SetParams().Result, StepResult::Done);
    // Skips the four values that belong to reading the table.
    std::vector<int> writing(View().Gauges.begin() + 4, View().Gauges.end());
    EXPECT_EQ(writing, (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88, 100}));
    EXPECT_EQ(Count(cmdWriteBlock), 0u) << "L = 0: nothing between begin and commit";
    EXPECT_EQ(Count(cmdBeginRecord), 8u);
}

// A file that lists no record would write nothing: after the question it is refused by name, before the device
// gets anything but the identify, and no success is told.
TEST_F(StepFixture, RestoreRefusesAFileWithoutRecordsAfterTheQuestion) {
    const struct {
        const char* name;
        // The first two images do contain an entry, so it is the count that gets them refused. In
        // the third, four FF bytes read as a count of -1.
        std::vector<uint8_t> image;
    } cases[] = {
        {"count 0", SettingsImage({0, {{200, 20}}})},
        {"count -5", SettingsImage({-5, {{200, 20}}})},
        {"an erased device's backup", std::vector<uint8_t>(SettingsImageSize, 0xFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui.Messages.clear();
        ui.Views.clear();
        sent.clear();
        ui.Answers = {true};
        host.Settings = WriteInput("saved.kest", Scramble(c.image));
        try {
            jobs->SetParams();
            ADD_FAILURE() << "accepted";
        } catch (const KXError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::InputFile);
            EXPECT_EQ(std::string(e.what()), "в файле " + *host.Settings +
                                                 " нет ни одной записи настроек (файл МК без настроек или повреждён)");
        }
        EXPECT_EQ(ui.Texts(RecordingUI::Kind::Question), std::vector<std::string>{Question});
        // The file's count is enough to refuse it, so the device's table is not read.
        EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
        EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
        ExpectCleanedUp();
    }
}

TEST_F(StepFixture, RestoreAsksFirstAndDoesNothingOnNo) {
    int listed = 0;
    jobs->ListDevices = [&] {
        ++listed;
        return std::vector<platform::UsbDeviceRecord>{};
    };
    // No answer is queued, which counts as a No. The step then ends ahead of the device search and
    // the file dialog.
    EXPECT_EQ(jobs->SetParams().Result, StepResult::Declined);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Question), std::vector<std::string>{Question});
    EXPECT_EQ(listed, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(ui.Views.empty());
    EXPECT_EQ(host.Asked, 0);
}

TEST_F(StepFixture, RestoreEndsQuietlyWhenTheDialogIsCancelled) {
    ui.Answers = {true};
    // The question is answered with Yes, but no settings file is set, which acts as a cancelled
    // dialog. The device has been identified by then.
    EXPECT_EQ(jobs->SetParams().Result, StepResult::Cancelled);
    EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Question).size(), 1u);
    EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
    ExpectCleanedUp();
}

TEST_F(StepFixture, RestoreRefusesABadFileBeforeTheFirstRecord) {
    device.SetFat(2, {{1000, 28}, {1100, 36}});
    const struct {
        const char* name;
        // The last image puts its second record at position 4090 - 32 = 4058, which leaves 6 bytes
        // before the end of the 4064-byte file.
        std::vector<uint8_t> image;
        // How far the step gets before it refuses. A wrong file size shows right after the
        // identify, while a bad record is found once the device's table has been read in three
        // blocks.
        std::vector<uint8_t> commands;
    } cases[] = {
        {"longer than 4096 bytes", SettingsImage({2, {{200, 20}, {300, 20}}}, 4097), {cmdIdentify}},
        {"three bytes", {1, 0, 0}, {cmdIdentify}},
        {"a record length below 4",
         SettingsImage({2, {{200, 20}, {300, 2}}}),
         {cmdIdentify, cmdReadBlock, cmdReadBlock, cmdReadBlock}},
        {"a record past the file's end",
         SettingsImage({2, {{200, 20}, {4090, 40}}}),
         {cmdIdentify, cmdReadBlock, cmdReadBlock, cmdReadBlock}},
    };
    const std::vector<uint8_t> before = device.Settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        ui.Views.clear();
        ui.Answers = {true};
        std::vector<uint8_t> file = c.image;
        // The loop stops at the shorter of the file and KeyTable, so it also handles the 3-byte
        // image, and bytes beyond the end of KeyTable stay as they are.
        for (size_t i = 0; i < file.size() && i < KeyTable.size(); ++i)
            file[i] ^= KeyTable[i];
        host.Settings = WriteInput("bad.kest", file);
        try {
            jobs->SetParams();
            ADD_FAILURE() << "accepted";
        } catch (const KXError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::InputFile);
            // Named as the firmware images are; one too long for the reader is refused by its size.
            const std::string text = e.what();
            EXPECT_TRUE(text.rfind("Файл настроек " + *host.Settings + " повреждён: ", 0) == 0 ||
                        text == FileTooLargeText(*host.Settings, c.image.size(), FileKind::Settings))
                << text;
        }
        EXPECT_EQ(Commands(), c.commands);
        // Record 1 is valid in the last two files, yet it is not written either: the records are
        // checked before the first begin.
        EXPECT_TRUE(device.Records().empty());
        EXPECT_EQ(device.Settings(), before);
        ExpectCleanedUp();
    }
}

TEST_F(StepFixture, BackupThenRestoreCarriesRecordsIntoANewLayout) {
    // Old firmware: three records; the backup takes them.
    device.SetFat(3, {{128, 40}, {168, 24}, {192, 68}});
    std::vector<uint8_t> old = device.Settings();
    StepResult backup = jobs->GetParams();
    ASSERT_EQ(backup.Result, StepResult::Done);

    // New firmware: records moved and resized, their contents reset.
    device.SetFat(4, {{400, 36}, {500, 40}, {600, 100}, {700, 20}});
    std::vector<uint8_t> reset = device.Settings();
    // Zeroes everything from the first new record on, so that an old byte found there later must
    // have come from the backup. The new table lies below 400 and is kept.
    std::fill(reset.begin() + 400, reset.end(), 0);
    device.SetSettings(reset);

    ui.Answers = {true};
    host.Settings = backup.SettingsFile;
    ASSERT_EQ(jobs->SetParams().Result, StepResult::Done);

    // The lengths are again the smaller one less 4: 40 and 36 give 32, 24 and 40 give 20, 68 and
    // 100 give 64. Record 4 has no counterpart in the backup, so it gets no begin and stays zero.
    const struct { size_t from, to, length; } moved[] = {{128, 400, 32}, {168, 500, 20}, {192, 600, 64}};
    std::vector<uint8_t> expected = reset;
    for (const auto& m : moved)
        std::copy(old.begin() + static_cast<long>(m.from), old.begin() + static_cast<long>(m.from + m.length),
                  expected.begin() + static_cast<long>(m.to));
    EXPECT_EQ(device.Settings(), expected);
    EXPECT_EQ(Describe(device.Records()), "B400/32 W0/32 C400/32 B500/36 W0/20 C500/36 B600/96 W0/32 W1/32 C600/96 ");
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Step 3 checked by reading the written blocks back (kxctl restore)

TEST_F(StepFixture, CheckedRestoreReadsBackEachWrittenBlockOnceAndReportsEveryRecord) {
    // Record 1 ends in block 31, record 2 starts there: that block is read once. Record 3 is the firmware's
    // alone.
    device.SetFat(3, {{1000, 28}, {1016, 40}, {1200, 80}});
    std::vector<uint8_t> file = SettingsImage({2, {{200, 20}, {300, 100}}});
    host.Settings = WriteInput("saved.kest", Scramble(file));
    ui.Answers = {true};
    jobs->VerifyRestore = true;
    size_t lastCommit = 0;
    // The hook runs once the request is in sent, so the size taken at the final commit is the
    // index of the first request after it.
    onSent = [&](const Sent& s) {
        if (s.Command() == cmdCommitRecord)
            lastCommit = sent.size();
    };

    StepResult r = jobs->SetParams();

    ASSERT_EQ(r.Result, StepResult::Done) << r.Message;
    EXPECT_TRUE(r.Mismatches.empty());
    std::vector<uint16_t> readBack;
    for (size_t i = lastCommit; i < sent.size(); ++i) {
        ASSERT_EQ(sent[i].Command(), cmdReadBlock);
        readBack.push_back(sent[i].Word(0));
    }
    // Record 1 sent bytes 1000..1015 (block 31), record 2 bytes 1016..1051 (blocks 31 and 32).
    EXPECT_EQ(readBack, (std::vector<uint16_t>{31, 32}));
    EXPECT_EQ(View().Labels.back(), "Проверка записанных настроек...");
    EXPECT_EQ(View().Gauges.back(), 100);
    EXPECT_EQ(ui.Events.back(), "view destroyed");
    EXPECT_EQ(ui.Events.at(ui.Events.size() - 2), "info: Настройки записаны в МК");

    // The report follows the device's table, so record 3 has a line although the file lacks it,
    // with a file length and a written count of 0.
    ASSERT_EQ(r.RecordReport.size(), 3u);
    const struct {
        int32_t record;
        RecordOutcome::What what;
        uint16_t offset, deviceLength, fileLength, written;
    } expected[] = {
        {1, RecordOutcome::FileShorter, 1000, 28, 20, 16},
        {2, RecordOutcome::FileLonger, 1016, 40, 100, 36},
        {3, RecordOutcome::OnlyInDevice, 1200, 80, 0, 0},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const RecordOutcome& line = r.RecordReport[i];
        EXPECT_EQ(line.Record, expected[i].record);
        EXPECT_EQ(line.Outcome, expected[i].what);
        EXPECT_EQ(line.DeviceOffset, expected[i].offset);
        EXPECT_EQ(line.DeviceLength, expected[i].deviceLength);
        EXPECT_EQ(line.FileLength, expected[i].fileLength);
        EXPECT_EQ(line.BytesWritten, expected[i].written);
    }
}

TEST_F(StepFixture, CheckedRestoreFailsWhenTheDeviceHoldsOtherBytes) {
    device.SetFat(2, {{1000, 28}, {1100, 36}});
    std::vector<uint8_t> file = SettingsImage({2, {{200, 28}, {300, 36}}});
    host.Settings = WriteInput("saved.kest", Scramble(file));
    ui.Answers = {true};
    jobs->VerifyRestore = true;
    // The device loses one byte of record 2 once the records are in.
    bool spoiled = false;
    onSent = [&](const Sent& s) {
        // Table reads use blocks 1 to 3, so a read above 3 belongs to the check. The flag keeps
        // later reads from flipping the byte back. The damage comes in time: the check starts at
        // block 31 and byte 1105 lies in block 34.
        if (s.Command() == cmdReadBlock && s.Word(0) > 3 && !spoiled) {
            std::vector<uint8_t> settings = device.Settings();
            settings[1105] ^= 0xFF;
            device.SetSettings(settings);
            spoiled = true;
        }
    };

    StepResult r = jobs->SetParams();

    EXPECT_EQ(r.Result, StepResult::Failed);
    EXPECT_EQ(r.Message, "Настройки в МК не совпадают с записанными");
    ASSERT_EQ(r.Mismatches.size(), 1u);
    EXPECT_EQ(r.Mismatches[0].Record, 2);
    EXPECT_EQ(r.Mismatches[0].DeviceOffset, 1100);
    // Counted from the start of the settings area, not of the record: 1100 + 5.
    EXPECT_EQ(r.Mismatches[0].FirstDifference, 1105);
    // The same byte in the file: offset 300 is position 268, and 5 further on is 273.
    EXPECT_EQ(r.Mismatches[0].Sent, file[300 - 32 + 5]);
    EXPECT_EQ(r.Mismatches[0].Found, static_cast<uint8_t>(file[300 - 32 + 5] ^ 0xFF));
    // The record report is filled in even though the check failed.
    EXPECT_EQ(r.RecordReport.size(), 2u);
    EXPECT_EQ(std::count(ui.Events.begin(), ui.Events.end(), "info: Настройки записаны в МК"), 0);
    EXPECT_EQ(std::count(ui.Events.begin(), ui.Events.end(), "error: Настройки в МК не совпадают с записанными"), 1);
    ExpectCleanedUp();
}

TEST_F(StepFixture, UncheckedRestoreSendsNothingAfterItsLastRecord) {
    device.SetFat(2, {{1000, 28}, {1100, 36}});
    host.Settings = WriteInput("saved.kest", Scramble(SettingsImage({2, {{200, 28}, {300, 36}}})));
    ui.Answers = {true};
    ASSERT_EQ(jobs->SetParams().Result, StepResult::Done);
    // VerifyRestore is left at its default here, so the commit of record 2 is the last request and
    // no block is read back.
    EXPECT_EQ(sent.back().Command(), cmdCommitRecord);
}

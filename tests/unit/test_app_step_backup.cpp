// Step 1, the backup: reading the settings out of the device into a file.

#include "tests/unit/StepFixture.h"

namespace {

TEST_F(StepFixture, BackupReadsEveryBlockAndSavesTheScrambledImage) {
    std::vector<uint8_t> area = Pattern(4096, 3);
    device.SetSettings(area);

    StepResult r = jobs->GetParams();

    ASSERT_EQ(r.Result, StepResult::Done);
    EXPECT_EQ(std::filesystem::path(r.SettingsFile).filename(), "2013_04_18_09_05.kest");
    EXPECT_TRUE(std::filesystem::path(r.SettingsFile).is_absolute()) << r.SettingsFile;
    EXPECT_EQ(Files(), std::vector<std::string>{"2013_04_18_09_05.kest"});
    std::vector<uint8_t> file = ReadWholeFile(r.SettingsFile, FileKind::Settings);
    ASSERT_EQ(file.size(), 4064u);
    EXPECT_EQ(Scramble(file), std::vector<uint8_t>(area.begin() + 32, area.end()));
    EXPECT_EQ(file[0], area[32] ^ KeyTable[0]);

    ASSERT_EQ(sent.size(), 128u);
    EXPECT_EQ(sent[0].Command(), cmdIdentify);
    for (uint16_t b = 1; b <= 127; ++b) {
        EXPECT_EQ(sent[b].Command(), cmdReadBlock);
        EXPECT_EQ(sent[b].Word(0), b);
        EXPECT_EQ(sent[b].Timeout, 100);
    }

    EXPECT_EQ(View().Labels, (std::vector<std::string>{Connecting, "Чтение настроек..."}));
    ASSERT_EQ(View().Gauges.size(), 128u);
    EXPECT_EQ(View().Gauges[0], 0);
    EXPECT_EQ(View().Gauges[1], 1);
    EXPECT_EQ(View().Gauges[2], 2);
    EXPECT_EQ(View().Gauges[3], 2);
    EXPECT_EQ(View().Gauges[64], 50);
    EXPECT_EQ(View().Gauges[127], 100);
    EXPECT_TRUE(View().GaugeVisible);
    EXPECT_EQ(ui.Events,
              (std::vector<std::string>{"view created", "info: Настройки сохранены в файл 2013_04_18_09_05.kest",
                                        "view destroyed"}));
    ExpectCleanedUp();
}

// A backup never replaces a file: the second and third of one minute take the next free names, each message
// names its own file, and the first file keeps what it held.
TEST_F(StepFixture, BackupsInTheSameMinuteKeepEveryFile) {
    const std::string names[] = {"2013_04_18_09_05.kest", "2013_04_18_09_05_2.kest", "2013_04_18_09_05_3.kest"};
    for (unsigned seed = 1; seed <= 3; ++seed) {
        device.SetSettings(Pattern(4096, seed));
        ui.Events.clear();
        const StepResult r = jobs->GetParams();
        ASSERT_EQ(r.Result, StepResult::Done);
        EXPECT_EQ(std::filesystem::path(r.SettingsFile).filename(), names[seed - 1]);
        EXPECT_EQ(ui.Events[1], "info: Настройки сохранены в файл " + names[seed - 1]);
    }
    EXPECT_EQ(Files(), std::vector<std::string>(std::begin(names), std::end(names)));
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::vector<uint8_t> area = Pattern(4096, seed);
        EXPECT_EQ(Scramble(ReadWholeFile(folder + "/" + names[seed - 1], FileKind::Settings)),
                  std::vector<uint8_t>(area.begin() + 32, area.end()));
    }
}

// Something else of the name, even a link to elsewhere, is left alone; a folder that cannot be written to ends
// the step without a file.
TEST_F(StepFixture, BackupLeavesWhatHoldsTheNameAlone) {
    const std::string elsewhere = folder + "/elsewhere";
    std::ofstream(elsewhere) << "keep";
    // A link where the system has them (even one that leads nowhere would count), a file otherwise.
    std::error_code linked;
    std::filesystem::create_symlink(elsewhere, folder + "/2013_04_18_09_05.kest", linked);
    if (linked)
        std::ofstream(folder + "/2013_04_18_09_05.kest") << "other";
    std::filesystem::create_directory(folder + "/2013_04_18_09_05_2.kest");
    const StepResult r = jobs->GetParams();
    ASSERT_EQ(r.Result, StepResult::Done);
    EXPECT_EQ(std::filesystem::path(r.SettingsFile).filename(), "2013_04_18_09_05_3.kest");
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(StepFixture, CancelWhileTheDeviceIsSilentEndsEveryStepQuietly) {
    const struct {
        const char* name;
        StepResult (TMaintenance::*step)();
    } steps[] = {
        {"backup", &TMaintenance::GetParams},
        {"firmware", &TMaintenance::LoadProg},
        {"restore", &TMaintenance::SetParams},
    };
    device.Faults.Silent = true;
    host.Firmware = WriteInput("new.rom", std::vector<uint8_t>(4096 + 7, 0));
    host.Settings = WriteInput("saved.kest", std::vector<uint8_t>(4064, 0));
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        sent.clear();
        ui.Messages.clear();
        ui.Views.clear();
        ui.Answers = {true};
        portOpenAtViewEnd.reset();
        ui.CancelAfter(40);

        StepResult r = ((*jobs).*s.step)();

        EXPECT_EQ(r.Result, StepResult::Cancelled);
        EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Error).empty());
        EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
        EXPECT_EQ(host.Asked, 0) << "no file is asked for before the device answers";
        std::vector<std::string> files = Files();
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"new.rom", "saved.kest"})) << "no settings file written";
        EXPECT_EQ(View().Labels, std::vector<std::string>{Connecting});
        EXPECT_FALSE(View().GaugeVisible);
        EXPECT_TRUE(View().Gauges.empty());
        EXPECT_GT(sent.size(), 3u) << "the connect loop kept trying";
        EXPECT_EQ(Count(cmdIdentify), sent.size());
        ExpectCleanedUp();
    }
}

// How the connect loop ends besides Cancel: the window's limits wait on; a terminal's deadline and its stop at a
// port held by another program end the step with the reason as a value, and nothing shown.
TEST_F(StepFixture, ConnectLoopEndsAsItsLimitsSay) {
    const struct {
        const char* name;
        bool silent;   // the device answers nothing
        bool portHeld; // another program holds COM7
        ConnectLimits limits;
        StepResult::Outcome outcome;
    } cases[] = {
        {"silent, deadline", true, false, {3000, true}, StepResult::TimedOut},
        {"port held, stop at refusal", false, true, {0, true}, StepResult::PortRefused},
        {"port held, the window's limits", false, true, {}, StepResult::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui.Messages.clear();
        ui.Views.clear();
        device.Faults.Silent = c.silent;
        jobs->AutoSearch = false;
        link->ScanPorts();
        link->PortNumber = 7;
        ports.Line(7)->Open = c.portHeld;
        jobs->ConnectLimit = c.limits;
        ui.CancelAfter(c.outcome == StepResult::Cancelled ? 40 : 0); // the user waits as long as the loop does
        const uint32_t started = clock.TickCount();

        const StepResult r = jobs->GetParams();

        ports.Line(7)->Open = false;
        EXPECT_EQ(r.Result, c.outcome);
        EXPECT_TRUE(ui.Messages.empty());
        EXPECT_TRUE(Files().empty());
        if (c.outcome == StepResult::TimedOut) {
            EXPECT_EQ(r.LastLinkFailure, MsgNoConnection);
            EXPECT_GE(clock.TickCount() - started, 3000u);
            EXPECT_LT(clock.TickCount() - started, 3000u + 4000u) << "given up at the first look past the deadline";
        }
        if (c.outcome == StepResult::PortRefused) {
            EXPECT_EQ(r.Refusal.Kind, platform::OpenFailure::Busy);
        }
    }
}

TEST_F(StepFixture, BackupStopsWhenTheDeviceStopsAnswering) {
    device.Faults.StopAfter = 50; // identify and blocks 1..49
    try {
        jobs->GetParams();
        FAIL() << "no error";
    } catch (const KXError& e) {
        EXPECT_STREQ(e.what(), MsgNoConnection);
    }
    EXPECT_TRUE(Files().empty());
    EXPECT_TRUE(ui.Messages.empty()) << "the failure is for the top-level report";
    ASSERT_EQ(sent.size(), 53u);
    EXPECT_EQ(sent.back().Word(0), 50);
    ExpectCleanedUp();
}

TEST_F(StepFixture, CancelDuringTheBackupReadChangesNothing) {
    device.SetSettings(Pattern(4096, 5));
    onSent = [this](const Sent& s) {
        if (s.Command() == cmdReadBlock && s.Word(0) == 10)
            ui.PressCancel();
    };
    StepResult r = jobs->GetParams();
    EXPECT_TRUE(View().Cancelled);
    EXPECT_EQ(r.Result, StepResult::Done);
    EXPECT_EQ(Count(cmdReadBlock), 127u);
    EXPECT_EQ(Files().size(), 1u);
}

TEST_F(StepFixture, BackupThatCannotWriteItsFileFailsAfterTheCleanUp) {
    std::string plain = WriteInput("plain", {1, 2, 3});
    jobs->OutputFolder = plain;
    try {
        jobs->GetParams();
        FAIL() << "no error";
    } catch (const KXError& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::System);
        EXPECT_NE(std::string(e.what()).find((std::filesystem::path(plain) / "2013_04_18_09_05.kest").string()),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(ui.Messages.empty());
    ExpectCleanedUp();
}

TEST_F(StepFixture, AFrontEndsAbortGetsThroughTheConnectLoopAndStillCleansUp) {
    device.Faults.Silent = true;
    // One demand to stop, while the link waits for a reply; Cancel much later only ends a loop that swallowed it.
    ui.OnProcessMessages = [this] {
        if (ui.ProcessCalls == 30)
            throw OperationAborted{};
    };
    ui.CancelAfter(300);
    EXPECT_THROW(jobs->GetParams(), OperationAborted);
    EXPECT_TRUE(Files().empty());
    ExpectCleanedUp();
}

} // namespace

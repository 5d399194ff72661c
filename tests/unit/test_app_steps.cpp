/*
 * Runs the backup, firmware load, settings restore and identify of TMaintenance against an
 * emulated device, and checks the requests sent, the files left behind and what the user was
 * shown. StepFixture joins a real link to loopback ports, a fake clock and scripted dialogs, so no
 * hardware or waiting person is involved. Outgoing frames are collected in sent, and the onSent
 * hook lets a test press Cancel or alter the device at one exact request. Recorded requests, views
 * and messages pile up over a test, so a test that runs several steps must clear those it compares
 * by position or as a whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "app/BootCommands.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "platform/FakeClock.h"
#include "tests/support/AwakeRecorder.h"
#include "tests/support/RecordingUI.h"
#include "tests/support/TempFolder.h"
#include "util/FileIO.h"
#include "util/KXError.h"

namespace {

const char* const Connecting = "Не могу подключиться к МК...";

// The two file dialogs: each answers with its path, or is cancelled when none is set.
struct Dialogs : IStepHost {
    std::optional<std::string> Firmware;
    std::optional<std::string> Settings;
    // Counts cancelled dialogs too, so 0 means that the step ended before asking and 1 that it got
    // as far as the dialog.
    int Asked = 0;
    // Runs while the dialog would be open, before the answer is given; tests use it to see which
    // label the view shows behind the dialog.
    std::function<void()> OnAsk;
    bool ChooseFirmwareFile(std::string& path) override { return Answer(Firmware, path); }
    bool ChooseSettingsFile(std::string& path) override { return Answer(Settings, path); }
    bool Answer(const std::optional<std::string>& choice, std::string& path) {
        ++Asked;
        if (OnAsk)
            OnAsk();
        if (choice)
            path = *choice;
        // On cancel the path is left as the caller passed it; only the false tells the step that
        // nothing was chosen.
        return choice.has_value();
    }
};

// One request as the device got it, with the reply timeout the link had when sending it.
struct Sent {
    // The whole frame as it went out: the command code is byte 4 and its arguments start at byte
    // 5.
    std::vector<uint8_t> Frame;
    // Copied at the moment of sending, because the link's timeout changes from one kind of request
    // to the next within a single step.
    uint16_t Timeout;
    uint8_t Command() const { return Frame[4]; }
    // Reads a little-endian word at an offset counted from the first argument byte. For a block
    // read of block 10, bytes 5 and 6 are 0x0A and 0x00, which gives 10.
    uint16_t Word(size_t at) const { return static_cast<uint16_t>(Frame[5 + at] | Frame[6 + at] << 8); }
    // Low word first: the page address 0x1D001000 travels as Word(0) = 0x1000 and Word(2) =
    // 0x1D00. The high word is widened before the shift, so that it is not shifted as a signed
    // int.
    uint32_t Long() const { return Word(0) | static_cast<uint32_t>(Word(2)) << 16; }
};

// Three steps against the emulated device on COM7, found through its USB record; settings files go to a
// fresh folder, named after a fixed time.
struct StepFixture : ::testing::Test {
    RecordingUI ui;
    platform::FakeClock clock;
    emu::LoopbackPortProvider ports{clock};
    emu::TEmuDevice device;
    std::unique_ptr<TKX_RS> link;
    Dialogs host;
    // Works on link and host, so it is declared after both and is destroyed before them.
    std::unique_ptr<TMaintenance> jobs;
    kxtest::TempFolder temp{"kx_steps"};
    // Initialised from temp, so it has to stay below it in the member order.
    std::string folder = temp.String();
    std::vector<Sent> sent;
    // Called after the request has been added to sent, so a handler that looks at sent already
    // finds its own request as the last entry. The argument refers into that vector: a handler
    // must not clear it or add to it while still using the argument.
    std::function<void(const Sent&)> onSent;
    // Empty until a view is destroyed, which keeps "no view went away" apart from "the port was
    // already closed by then".
    std::optional<bool> portOpenAtViewEnd;

    void SetUp() override {
        // COM3 exists with nothing attached, so a step that took the first port instead of the one
        // named in the USB record would get no answer.
        ports.Attach(3, nullptr);
        ports.Attach(7, &device);
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        jobs = std::make_unique<TMaintenance>(*link, host);
        // The port number is found in the text of this record; tests replace the function to make
        // the search come up empty or to count how often it is made.
        jobs->ListDevices = [] {
            return std::vector<platform::UsbDeviceRecord>{{"1-2", "Kestravionyx Bootloader (COM7)"}};
        };
        jobs->OutputFolder = folder;
        jobs->Now = [] {
            std::tm t{};
            // tm counts years from 1900 and months from 0, so 3 is April and the backup is named
            // 2013_04_18_09_05. The 59 seconds do not appear in the name, which is why two backups
            // within a minute collide.
            t.tm_year = 2013 - 1900;
            t.tm_mon = 3;
            t.tm_mday = 18;
            t.tm_hour = 9;
            t.tm_min = 5;
            t.tm_sec = 59;
            return t;
        };
        link->OnFrame = [this](bool out, const uint8_t* data, size_t len) {
            // Replies are skipped, so positions in sent count requests alone: the identify is at 0
            // and the step's own traffic starts at 1.
            if (!out)
                return;
            sent.push_back({std::vector<uint8_t>(data, data + len), link->ReplyTimeout});
            if (onSent)
                onSent(sent.back());
        };
        // Samples the port at the very moment the view goes, since afterwards the order of the two
        // clean-up steps could no longer be told.
        ui.OnViewDestroyed = [this] { portOpenAtViewEnd = link->Active(); };
    }
    std::vector<std::string> Files() const { return temp.Names(); }
    std::string WriteInput(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = folder + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a step opens the file. A file of the same name is replaced, which lets the cases
        // of a loop reuse one name.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::vector<uint8_t> Commands() const {
        std::vector<uint8_t> codes;
        for (const auto& s : sent)
            codes.push_back(s.Command());
        return codes;
    }
    size_t Count(uint8_t command) const {
        std::vector<uint8_t> codes = Commands();
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), command));
    }
    // Looks at the first view only and throws if there is none; a test that runs several steps and
    // wants the latest one clears ui.Views before each run.
    const ProgressRecord& View() const { return *ui.Views.at(0); }

    // The frame's clean-up ran: the view went while the port was still open, then the port was closed.
    void ExpectCleanedUp() {
        // A fatal assertion leaves only this helper, not the calling test, but it does keep View()
        // below from being reached without a view.
        ASSERT_EQ(ui.Views.size(), 1u);
        EXPECT_TRUE(View().Shown);
        EXPECT_TRUE(View().CancelVisible);
        EXPECT_TRUE(View().Destroyed);
        // Compared as an optional, so a view that was never destroyed fails here as well as one
        // destroyed after the port was closed.
        EXPECT_EQ(portOpenAtViewEnd, std::optional<bool>(true));
        EXPECT_FALSE(link->Active());
        EXPECT_FALSE(ports.Line(7)->Open);
    }
};

// Bytes that differ by position, so that a misplaced block shows up. i * 13 alone repeats every
// 256 bytes and would make all pages equal; i >> 7 adds 32 per 4096-byte page, so pages 0 to 7
// differ from each other.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 7));
    return bytes;
}

// ---------------------------------------------------------------------------------------------------------
// Step 1

TEST_F(StepFixture, BackupReadsEveryBlockAndSavesTheScrambledImage) {
    std::vector<uint8_t> area = Pattern(4096, 3);
    device.SetSettings(area);

    StepResult r = jobs->GetParams();

    ASSERT_EQ(r.Result, StepResult::Done);
    EXPECT_EQ(r.FileName, "2013_04_18_09_05.kest");
    EXPECT_EQ(Files(), std::vector<std::string>{"2013_04_18_09_05.kest"});
    std::vector<uint8_t> file = ReadWholeFile(folder + "/" + r.FileName, FileKind::Settings);
    // 127 blocks of 32 bytes: block 0 is neither read nor saved, so byte 0 of the file is byte 32
    // of the device's settings.
    ASSERT_EQ(file.size(), 4064u);
    // The scrambling is an XOR with a key table, so applying it a second time gives back the plain
    // bytes.
    EXPECT_EQ(Scramble(file), std::vector<uint8_t>(area.begin() + 32, area.end()));
    // Checks one byte directly against the key table; the line above would also pass if Scramble
    // changed nothing at all.
    EXPECT_EQ(file[0], area[32] ^ KeyTable[0]);

    // One identify and 127 block reads without a repeat, which is why the index into sent equals
    // the block number in the loop below.
    ASSERT_EQ(sent.size(), 128u);
    EXPECT_EQ(sent[0].Command(), cmdIdentify);
    for (uint16_t b = 1; b <= 127; ++b) {
        EXPECT_EQ(sent[b].Command(), cmdReadBlock);
        EXPECT_EQ(sent[b].Word(0), b);
        EXPECT_EQ(sent[b].Timeout, 100);
    }

    EXPECT_EQ(View().Labels, (std::vector<std::string>{Connecting, "Чтение настроек..."}));
    // One value at the start and one after each block, rounded from 100 * b / 127: block 1 gives
    // 0.79 and shows 1, blocks 2 and 3 give 1.57 and 2.36 and both show 2, block 64 gives 50.4 and
    // shows 50.
    ASSERT_EQ(View().Gauges.size(), 128u);
    EXPECT_EQ(View().Gauges[0], 0);
    EXPECT_EQ(View().Gauges[1], 1);
    EXPECT_EQ(View().Gauges[2], 2);
    EXPECT_EQ(View().Gauges[3], 2);
    EXPECT_EQ(View().Gauges[64], 50);
    EXPECT_EQ(View().Gauges[127], 100);
    EXPECT_TRUE(View().GaugeVisible);
    // The message comes between the view's creation and its end, so the user reads it while the
    // view still exists.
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
        // Different contents for each run, so that a later backup written over an earlier one
        // would be noticed when the files are compared below.
        device.SetSettings(Pattern(4096, seed));
        ui.Events.clear();
        const StepResult r = jobs->GetParams();
        ASSERT_EQ(r.Result, StepResult::Done);
        EXPECT_EQ(r.FileName, names[seed - 1]);
        // Entry 0 is the creation of the view and entry 2 its end; the events were cleared before
        // the run, so entry 1 is this run's message.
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
    // A directory takes the second name, so the search has to treat any kind of entry as taken and
    // go on to _3.
    std::filesystem::create_directory(folder + "/2013_04_18_09_05_2.kest");
    const StepResult r = jobs->GetParams();
    ASSERT_EQ(r.Result, StepResult::Done);
    EXPECT_EQ(r.FileName, "2013_04_18_09_05_3.kest");
    std::ifstream in(elsewhere);
    // Had the backup been written through the link, this file would hold the settings image
    // instead.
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
    // Both files exist and would be offered by the dialogs, so it is the silent device that ends
    // the steps and not a missing choice.
    host.Firmware = WriteInput("new.rom", std::vector<uint8_t>(4096 + 7, 0));
    host.Settings = WriteInput("saved.kest", std::vector<uint8_t>(4064, 0));
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        sent.clear();
        ui.Messages.clear();
        ui.Views.clear();
        ui.Answers = {true};
        // Without this, the value left by the previous step could satisfy the clean-up check of
        // the next one.
        portOpenAtViewEnd.reset();
        ui.CancelAfter(40);

        // unique_ptr has no operator ->*, so the object is dereferenced first and the member
        // pointer applied to it.
        StepResult r = ((*jobs).*s.step)();

        EXPECT_EQ(r.Result, StepResult::Cancelled);
        EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Error).empty());
        EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
        // Asked is not reset between the steps, so 0 here covers the steps already run as well.
        EXPECT_EQ(host.Asked, 0) << "no file is asked for before the device answers";
        std::vector<std::string> files = Files();
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"new.rom", "saved.kest"})) << "no settings file written";
        EXPECT_EQ(View().Labels, std::vector<std::string>{Connecting});
        EXPECT_FALSE(View().GaugeVisible);
        EXPECT_TRUE(View().Gauges.empty());
        EXPECT_GT(sent.size(), 3u) << "the connect loop kept trying";
        // Every request was an identify: nothing that belongs to a step's own work goes out before
        // the device has answered.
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
        // The first value is the deadline in milliseconds, the second whether a refused port ends
        // the loop. The 0 of the second case shows that a refusal is enough without any deadline.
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
        // The port is chosen by hand here, so the loop meets COM7 itself and the USB search plays
        // no part in how it ends.
        jobs->AutoSearch = false;
        link->ScanPorts();
        link->PortNumber = 7;
        // Marking the line open before the link tries it is what makes the open fail as busy, as
        // it would with another program on the port.
        ports.Line(7)->Open = c.portHeld;
        jobs->ConnectLimit = c.limits;
        ui.CancelAfter(c.outcome == StepResult::Cancelled ? 40 : 0); // the user waits as long as the loop does
        const uint32_t started = clock.TickCount();

        const StepResult r = jobs->GetParams();

        // Released after each run, so that the next case starts with a free port unless it asks
        // for a held one.
        ports.Line(7)->Open = false;
        EXPECT_EQ(r.Result, c.outcome);
        EXPECT_TRUE(ui.Messages.empty());
        EXPECT_TRUE(Files().empty());
        if (c.outcome == StepResult::TimedOut) {
            EXPECT_EQ(r.LastLinkFailure, MsgNoConnection);
            // The loop looks at the deadline between attempts, so it may overrun: any end from
            // 3000 up to, but not including, 7000 ms after the start is accepted.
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
    // 50 answered requests and then block 50 sent three times: 50 + 3 = 53. The link gives a
    // request three tries before it reports that there is no connection.
    ASSERT_EQ(sent.size(), 53u);
    EXPECT_EQ(sent.back().Word(0), 50);
    ExpectCleanedUp();
}

TEST_F(StepFixture, CancelDuringTheBackupReadChangesNothing) {
    device.SetSettings(Pattern(4096, 5));
    // Cancel comes in the middle of the read, at block 10 of 127. The backup does not look at it
    // once the device has answered, so the step still reads all blocks and ends as Done with its
    // file.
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
    // An ordinary file stands where the folder should be, so creating anything below it fails
    // whatever rights the test runs with.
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
        // Tested for equality, so the exception is thrown at one call only; a loop that caught it
        // would run on until the Cancel set below and the step would return instead of throwing.
        if (ui.ProcessCalls == 30)
            throw OperationAborted{};
    };
    ui.CancelAfter(300);
    EXPECT_THROW(jobs->GetParams(), OperationAborted);
    EXPECT_TRUE(Files().empty());
    ExpectCleanedUp();
}

// ---------------------------------------------------------------------------------------------------------
// Step 2

// A firmware file: `pages` pages of a pattern, `tail` bytes more, the trailer in the last 7.
std::vector<uint8_t> Firmware(size_t pages, uint8_t type, uint16_t version, uint32_t base = 0x9D000000,
                              size_t tail = 7) {
    // A tail shorter than 4096 bytes adds no whole page: pages = 3 with tail = 7 makes 12295
    // bytes, of which 12288 are to be programmed. The tail must be at least 7, or the trailer
    // would not fit when pages is 0.
    std::vector<uint8_t> bytes = Pattern(pages * 4096 + tail, 0x21);
    // The trailer overwrites the pattern: one byte of device type, two of version and four of base
    // address, the last two fields with the low byte first.
    uint8_t* t = bytes.data() + bytes.size() - 7;
    t[0] = type;
    t[1] = static_cast<uint8_t>(version);
    t[2] = static_cast<uint8_t>(version >> 8);
    for (int i = 0; i < 4; ++i)
        t[3 + i] = static_cast<uint8_t>(base >> (8 * i));
    return bytes;
}

std::vector<uint8_t> PageOf(const std::vector<uint8_t>& rom, size_t p) {
    // Braces with two iterators pick the range constructor here, as an iterator does not convert
    // to a byte. The page must lie wholly inside the image.
    return {rom.begin() + static_cast<long>(p * 4096), rom.begin() + static_cast<long>((p + 1) * 4096)};
}

const char* const LoadingDone =
    "Загрузка окончена. Производится сброс настроек. Через 10 секуд отключите МК от компьютера.";

TEST_F(StepFixture, FirmwareLoadProgramsEveryPageAndMarksTheSettingsForReset) {
    device.DeviceType = 5;
    device.VersionWord = 0x1234;
    std::vector<uint8_t> area(64);
    for (size_t i = 0; i < area.size(); ++i)
        area[i] = static_cast<uint8_t>(i);
    device.SetSettings(area);
    std::vector<uint8_t> rom = Firmware(3, 5, 0x1234);
    host.Firmware = WriteInput("new.rom", rom);
    std::string labelAtDialog;
    // Captures the label while the dialog is up; the firmware step blanks it before asking,
    // whereas the restore leaves the connecting text in place.
    host.OnAsk = [&] { labelAtDialog = ui.Views.at(0)->Labels.back(); };

    StepResult r = jobs->LoadProg();

    ASSERT_EQ(r.Result, StepResult::Done) << r.Message;
    EXPECT_EQ(labelAtDialog, "");
    // The base 0x9D000000 from the file reaches the device without its top bit, as 0x1D000000, and
    // page p lies 0x1000 * p above that.
    ASSERT_EQ(device.Flash().size(), 3u);
    for (size_t p = 0; p < 3; ++p)
        EXPECT_EQ(device.Flash().at(0x1D000000u + 0x1000u * p), PageOf(rom, p)) << p;

    // 128 chunks of 32 bytes per page under 500 ms, then the page under 800 ms.
    size_t at = 1;
    for (size_t p = 0; p < 3; ++p) {
        for (size_t k = 0; k < 128; ++k, ++at) {
            ASSERT_EQ(sent[at].Command(), cmdLoadChunk) << p << "/" << k;
            // 32 data bytes plus 7 of framing, command and chunk index. The index starts again at
            // 0 for each page.
            EXPECT_EQ(sent[at].Frame.size(), 39u);
            EXPECT_EQ(sent[at].Frame[5], k);
            EXPECT_EQ(sent[at].Timeout, 500);
        }
        ASSERT_EQ(sent[at].Command(), cmdProgramPage);
        EXPECT_EQ(sent[at].Timeout, 800);
        ++at;
    }
    std::vector<uint8_t> closing;
    // What follows the pages must be these four requests in this order, back under the 500 ms
    // timeout and no longer under the 800 ms of programming.
    for (; at < sent.size(); ++at) {
        closing.push_back(sent[at].Command());
        EXPECT_EQ(sent[at].Timeout, 500);
    }
    EXPECT_EQ(closing, (std::vector<uint8_t>{cmdReadBlock, cmdWriteBlock, cmdCommitRecord, cmdFinish}));

    // Block 0 is read, changed in four bytes and written back. The mark goes into bytes 16 to 19,
    // and the other 28 must keep what the device held, which is why the area was filled with known
    // values first.
    std::vector<uint8_t> block0(device.Settings().begin(), device.Settings().begin() + 32);
    std::vector<uint8_t> expected = area;
    expected.resize(32);
    expected[16] = 0x00, expected[17] = 0x55, expected[18] = 0xFF, expected[19] = 0xAA;
    EXPECT_EQ(block0, expected);
    EXPECT_TRUE(device.Finished());

    EXPECT_EQ(View().Labels,
              (std::vector<std::string>{Connecting, "", "Определение версии МК...", "Загрузка прошивки..."}));
    // The gauge moves per page and not per chunk: 1 of 3 shows 33 and 2 of 3, 66.7, shows 67.
    EXPECT_EQ(View().Gauges, (std::vector<int>{0, 33, 67, 100}));
    EXPECT_EQ(ui.Events,
              (std::vector<std::string>{"view created", std::string("info: ") + LoadingDone, "view destroyed"}));
    ExpectCleanedUp();
}

TEST_F(StepFixture, FirmwareForANewerDeviceGoesInLargeChunks) {
    device.DeviceType = 7;
    device.VersionWord = 0x8001;
    host.Firmware = WriteInput("new.rom", Firmware(8, 7, 0x8001));
    ASSERT_EQ(jobs->LoadProg().Result, StepResult::Done);
    // With eight pages each odd step falls on a half, which goes to the even neighbour: 12.5
    // becomes 12, 37.5 becomes 38, 62.5 becomes 62 and 87.5 becomes 88.
    EXPECT_EQ(View().Gauges, (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88, 100}));
    // A page takes 32 chunks of 128 bytes here, against 128 chunks of 32 for the device with
    // version 0x1234. The frame grows to 128 + 7 = 135 bytes accordingly.
    EXPECT_EQ(Count(cmdLoadChunk), 8u * 32u);
    for (const auto& s : sent) {
        if (s.Command() == cmdLoadChunk) {
            ASSERT_EQ(s.Frame.size(), 135u);
        }
    }
    EXPECT_EQ(device.Flash().size(), 8u);
}

TEST_F(StepFixture, ProgrammingIsTriedThreeTimesWithPauses) {
    const struct {
        const char* name;
        // One pair per attempt: a nonzero first value reports low power, a nonzero second value a
        // failed write. In the last case the values 1 and 4 fail their attempts without bringing a
        // text, so the message of the first attempt stands.
        std::vector<emu::ProgramResult> results;
        const char* error; // null: the page counts as programmed
        size_t attempts;
    } cases[] = {
        {"write failure twice, then success", {{0, 3}, {0, 3}, {0, 0}}, nullptr, 3},
        {"write failure three times", {{0, 3}, {0, 3}, {0, 3}}, "Сбой при записи.", 3},
        {"low power every time", {{1, 0}, {1, 0}, {1, 0}}, "Низкое питание устройства(1).", 3},
        {"the last reason is shown", {{2, 0}, {0, 1}, {0, 4}}, "Низкое питание устройства(2).", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::TEmuDevice fresh;
        fresh.Faults.ProgramResults = c.results;
        ports.Attach(7, &fresh);
        sent.clear();
        ui.Messages.clear();
        host.Firmware = WriteInput("new.rom", Firmware(2, fresh.DeviceType, fresh.VersionWord));
        // The clock's total runs on through all the cases, so only the difference belongs to this
        // one.
        uint64_t slept = clock.Slept();

        StepResult r = jobs->LoadProg();

        // Three attempts have two gaps between them; no pause follows the last one, whether it
        // succeeded or not.
        EXPECT_EQ(clock.Slept() - slept, 100u) << "two pauses of 50 ms, nothing else";
        // The chunks of page 0 went once; programming was repeated alone.
        for (size_t i = 0; i < c.attempts; ++i)
            EXPECT_EQ(sent[129 + i].Command(), cmdProgramPage);
        if (c.error) {
            EXPECT_EQ(r.Result, StepResult::Failed);
            EXPECT_EQ(r.Kind, ErrorKind::Link);
            EXPECT_EQ(r.Message, c.error);
            EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{c.error});
            EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
            // The identify and 128 chunks make 129 requests, so the programming attempts stand at
            // 129, 130 and 131 and nothing comes after them.
            EXPECT_EQ(sent.size(), 129u + 3u) << "no later page, no closing sequence";
            EXPECT_FALSE(fresh.Finished());
        } else {
            EXPECT_EQ(r.Result, StepResult::Done);
            EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Error).empty());
            EXPECT_EQ(fresh.Flash().size(), 2u);
            EXPECT_TRUE(fresh.Finished());
        }
    }
}

TEST_F(StepFixture, FirmwareForAnotherDeviceIsRefusedBeforeAnythingIsSent) {
    // The first file differs from the device in its type alone and the second in its version
    // alone, so each of the two comparisons has to refuse by itself.
    const struct {
        uint8_t type;
        uint16_t version;
    } files[] = {{6, 0x1234}, {5, 0x1235}};
    device.DeviceType = 5;
    device.VersionWord = 0x1234;
    for (const auto& f : files) {
        sent.clear();
        ui.Messages.clear();
        ui.Views.clear();
        host.Firmware = WriteInput("other.rom", Firmware(2, f.type, f.version));
        StepResult r = jobs->LoadProg();
        EXPECT_EQ(r.Result, StepResult::Failed);
        // A mismatch comes back as a result and has been shown by the step, unlike an unreadable
        // file, which leaves the step as an exception.
        EXPECT_EQ(r.Kind, ErrorKind::InputFile);
        EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{"Тип МК не совпадает с версией ПО."});
        EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
        ExpectCleanedUp();
    }
}

TEST_F(StepFixture, FirmwareWithoutAWholePageGoesStraightToTheClosing) {
    // 7 bytes are a bare trailer and 4095 the largest file without a whole page. Bytes that do not
    // fill a page are not sent at all, but the settings are still marked for reset.
    for (size_t size : {size_t{7}, size_t{4095}}) {
        SCOPED_TRACE(size);
        sent.clear();
        ui.Messages.clear();
        host.Firmware = WriteInput("tiny.rom", Firmware(0, device.DeviceType, device.VersionWord, 0, size));
        EXPECT_EQ(jobs->LoadProg().Result, StepResult::Done);
        EXPECT_EQ(Commands(),
                  (std::vector<uint8_t>{cmdIdentify, cmdReadBlock, cmdWriteBlock, cmdCommitRecord, cmdFinish}));
        EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{LoadingDone});
    }
}

TEST_F(StepFixture, AMissingFinishReplyStillEndsTheLoading) {
    device.Faults.NoFinishReply = true;
    host.Firmware = WriteInput("new.rom", Firmware(1, device.DeviceType, device.VersionWord));
    StepResult r = jobs->LoadProg();
    EXPECT_EQ(r.Result, StepResult::Done);
    // The finish is tried three times like any other request, but going unanswered does not count
    // against the loading, since all pages and the settings mark are in by then.
    EXPECT_EQ(Count(cmdFinish), 3u);
    EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Error).empty());
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{LoadingDone});
    ExpectCleanedUp();
}

TEST_F(StepFixture, CancelTakesEffectBeforeTheNextPage) {
    host.Firmware = WriteInput("new.rom", Firmware(3, device.DeviceType, device.VersionWord));
    bool pressed = false;
    // Page 1 is recognised by its address, base 0x1D000000 plus 0x1000; Cancel is pressed as its
    // programming request goes out.
    onSent = [&](const Sent& s) {
        if (s.Command() == cmdProgramPage && s.Long() == 0x1D001000)
            pressed = ui.PressCancel();
    };
    StepResult r = jobs->LoadProg();
    ASSERT_TRUE(pressed);
    EXPECT_EQ(r.Result, StepResult::Cancelled);
    // Pages 0 and 1 are in flash: Cancel is looked at only between pages, so a page that has been
    // started is always completed.
    EXPECT_EQ(device.Flash().size(), 2u) << "page 1 was finished";
    EXPECT_EQ(Commands().back(), cmdProgramPage) << "nothing of page 2, no closing";
    EXPECT_FALSE(device.Finished());
    EXPECT_TRUE(ui.Messages.empty());
    ExpectCleanedUp();
}

TEST_F(StepFixture, CancelDuringTheLastPageDoesNotStopTheClosing) {
    host.Firmware = WriteInput("new.rom", Firmware(2, device.DeviceType, device.VersionWord));
    bool pressed = false;
    // The same moment as in the test before, but with two pages there is no next page whose start
    // could notice the Cancel, and the step goes on to its closing.
    onSent = [&](const Sent& s) {
        if (s.Command() == cmdProgramPage && s.Long() == 0x1D001000)
            pressed = ui.PressCancel();
    };
    EXPECT_EQ(jobs->LoadProg().Result, StepResult::Done);
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(device.Finished());
}

TEST_F(StepFixture, CancelDuringASuccessfulIdentifyEndsBeforePageZero) {
    host.Firmware = WriteInput("new.rom", Firmware(2, device.DeviceType, device.VersionWord));
    onSent = [this](const Sent& s) {
        if (s.Command() == cmdIdentify)
            ui.PressCancel();
    };
    EXPECT_EQ(jobs->LoadProg().Result, StepResult::Cancelled);
    // The answer to the identify wins over the Cancel pressed during it, so the dialog still
    // opens; the Cancel is then noticed before the first chunk.
    EXPECT_EQ(host.Asked, 1);
    EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
    ExpectCleanedUp();
}

TEST_F(StepFixture, FirmwareStepEndsQuietlyWhenTheDialogIsCancelled) {
    EXPECT_EQ(jobs->LoadProg().Result, StepResult::Cancelled);
    EXPECT_EQ(host.Asked, 1);
    EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
    EXPECT_TRUE(ui.Messages.empty());
    ExpectCleanedUp();
}

TEST_F(StepFixture, FirmwareFilesThatCannotBeUsedFailAsInputErrors) {
    const struct {
        const char* name;
        // Six bytes are one short of the trailer, the smallest case that must be refused.
        std::optional<std::vector<uint8_t>> bytes; // none: the file does not exist
    } cases[] = {{"six bytes", std::vector<uint8_t>(6, 5)}, {"missing", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        ui.Views.clear();
        host.Firmware = c.bytes ? WriteInput("bad.rom", *c.bytes) : folder + "/none.rom";
        try {
            jobs->LoadProg();
            ADD_FAILURE() << "accepted";
        } catch (const KXError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::InputFile);
            // The text has to carry the path, as the caller that catches this exception is the one
            // to report which file was at fault.
            EXPECT_NE(std::string(e.what()).find(*host.Firmware), std::string::npos) << e.what();
        }
        EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
        ExpectCleanedUp();
    }
}

TEST_F(StepFixture, LinkFailuresOfTheFirmwareStepAreShownByTheStep) {
    const struct {
        const char* name;
        size_t pages;
        // The number of requests answered before silence. 11 covers the identify and ten chunks; 1
        // the identify alone; 3 the identify, the read and the write of block 0. The request after
        // these is the one that fails.
        int stopAfter;
        uint8_t failing;
    } cases[] = {
        {"a chunk", 1, 11, cmdLoadChunk},
        {"the read of block 0", 0, 1, cmdReadBlock},
        {"the commit", 0, 3, cmdCommitRecord},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::TEmuDevice fresh;
        fresh.Faults.StopAfter = c.stopAfter;
        ports.Attach(7, &fresh);
        sent.clear();
        ui.Messages.clear();
        host.Firmware = WriteInput("new.rom", Firmware(c.pages, fresh.DeviceType, fresh.VersionWord, 0, 7));
        StepResult r = jobs->LoadProg();
        EXPECT_EQ(r.Result, StepResult::Failed);
        EXPECT_EQ(r.Kind, ErrorKind::Link);
        EXPECT_EQ(r.Message, MsgNoConnection);
        EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{MsgNoConnection});
        EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
        // Shows where the step stopped: the last request is the unanswered one, and neither a
        // later page nor a closing request follows it.
        EXPECT_EQ(Commands().back(), c.failing);
        EXPECT_EQ(Count(cmdFinish), 0u);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Step 3

const char* const Question =
    "Отключите МК от USB. Подождите 5 секунд, вновь подключите и через 10 секунд нажмите кнопку \"Yes\".";

struct Layout {
    // Kept apart from the number of entries, so that a table can claim 0 or -5 records while it
    // still has an entry.
    int32_t count;
    std::vector<emu::FatEntry> entries;
};

// A settings file whose table is `layout` and whose other bytes follow a pattern.
std::vector<uint8_t> SettingsImage(const Layout& layout, size_t size = 4064) {
    // The usual 4064 bytes are the settings without block 0, so a record that its table places at
    // offset 200 starts at byte 168 of the file.
    std::vector<uint8_t> image = Pattern(size, 0x55);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            image.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    };
    // The count fills the first four bytes and entry r follows at 4 * r with two bytes of offset
    // and two of length, all low byte first. A table too big for the image throws through at()
    // instead of writing past the end.
    put(0, static_cast<uint32_t>(layout.count), 4);
    for (size_t r = 1; r <= layout.entries.size(); ++r) {
        put(4 * r, layout.entries[r - 1].Offset, 2);
        put(4 * r + 2, layout.entries[r - 1].Length, 2);
    }
    return image;
}

std::string Describe(const std::vector<emu::RecordEvent>& events) {
    std::string text;
    for (const auto& e : events) {
        // Begin and commit show the device offset and length of the record, a write its chunk
        // number and byte count: "B1000/24 W0/16 C1000/24".
        const char* what = e.What == emu::RecordEvent::Begin ? "B" : e.What == emu::RecordEvent::Write ? "W" : "C";
        text += std::string(what) + std::to_string(e.First) + "/" + std::to_string(e.Second) + " ";
    }
    return text;
}

TEST_F(StepFixture, RestoreWritesEachRecordByTheDevicesTable) {
    // A length in the table counts 4 bytes more than the record's contents, so 28 announces 24. A
    // restore sends the smaller of the two contents: record 1 has 24 in the device and 16 in the
    // file, record 2 has 32 and 96, record 3 has 76 and 70.
    device.SetFat(3, {{1000, 28}, {1100, 36}, {1200, 80}});
    std::vector<uint8_t> before = device.Settings();
    std::vector<uint8_t> image = SettingsImage({3, {{200, 20}, {300, 100}, {500, 74}}});
    host.Settings = WriteInput("saved.kest", Scramble(image));
    ui.Answers = {true};
    std::string labelAtDialog;
    host.OnAsk = [&] { labelAtDialog = ui.Views.at(0)->Labels.back(); };

    StepResult r = jobs->SetParams();

    ASSERT_EQ(r.Result, StepResult::Done);
    EXPECT_EQ(labelAtDialog, Connecting);
    // Begin and commit always name the device's length, even when fewer bytes come between them.
    // The 70 bytes of record 3 go in chunks of 32, 32 and 6.
    EXPECT_EQ(Describe(device.Records()), "B1000/24 W0/16 C1000/24 "
                                          "B1100/32 W0/32 C1100/32 "
                                          "B1200/76 W0/32 W1/32 W2/6 C1200/76 ");
    // Record bytes come from the file's own offsets; the rest of each device record keeps what it had.
    std::vector<uint8_t> expected = before;
    // File offsets are the table's minus 32: record 1 is taken from 200 - 32 = 168, for 16 bytes.
    // Bytes 1016 to 1023 of the device, beyond the shorter file record, stay as they were.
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
    // The table is taken from three blocks, 96 bytes in all, and the rest of the device's settings
    // are not read for it.
    EXPECT_EQ(reads, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(View().Labels, (std::vector<std::string>{Connecting, "Чтение FAT...", "Запись настроек..."}));
    // The first four values belong to the table and use the backup's scale of 127 blocks, so three
    // blocks only reach 2. The gauge then starts again at 0 and counts records.
    EXPECT_EQ(View().Gauges, (std::vector<int>{0, 1, 2, 2, 0, 33, 67, 100}));
    EXPECT_EQ(ui.Events, (std::vector<std::string>{std::string("question: ") + Question, "view created",
                                                   "info: Настройки записаны в МК", "view destroyed"}));
    ExpectCleanedUp();
}

// The computer is kept awake from before a step's first request to after its last, on every way a step ends, and
// a search that finds nothing takes no hold.
TEST_F(StepFixture, EveryStepKeepsTheComputerAwakeForItsWholeRun) {
    // The recorder notes the number of requests sent at each change, which places the hold and its
    // release exactly within the traffic.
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
             // Takes the file away for good, so this case has to remain after the one that loads
             // the firmware.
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
        // Exactly one hold and one release: a step that took a second hold inside the first would
        // show four events.
        ASSERT_EQ(awake.Events.size(), 2u);
        EXPECT_EQ(awake.Events[0].Change, +1);
        EXPECT_EQ(awake.Events[0].Probe, before);
        EXPECT_EQ(awake.Events[0].Why, MsgKeepAwake);
        EXPECT_EQ(awake.Events[1].Change, -1);
        // The release sees the full number of requests, so none was sent after it.
        EXPECT_EQ(awake.Events[1].Probe, sent.size());
        EXPECT_GT(sent.size(), before);
    }

    awake.Events.clear();
    // With no device listed the step ends as NotStarted before it connects, and there is nothing
    // to keep the computer awake for.
    jobs->ListDevices = [] { return std::vector<platform::UsbDeviceRecord>{}; };
    EXPECT_EQ(jobs->GetParams().Result, StepResult::NotStarted);
    EXPECT_TRUE(awake.Events.empty());
}

TEST_F(StepFixture, RestoreGaugeRoundsHalvesToEven) {
    // Each length is 4, which leaves no contents at all; such a record is still opened and
    // committed.
    std::vector<emu::FatEntry> eight;
    for (uint16_t r = 0; r < 8; ++r)
        eight.push_back({static_cast<uint16_t>(200 + 8 * r), 4});
    device.SetFat(8, eight);
    host.Settings = WriteInput("saved.kest", Scramble(SettingsImage({8, eight})));
    ui.Answers = {true};
    ASSERT_EQ(jobs->SetParams().Result, StepResult::Done);
    // Skips the four values that come from reading the table, the start and three blocks.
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
        // An entry is present even where the count is 0 or below, so it is the count that decides.
        // In the erased image the count reads as 0xFFFFFFFF, which is -1 as a signed number, and
        // has to be refused with the others.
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
        // The file is judged before the device's table is read, hence no block read after the
        // identify.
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
    // No answer was queued, which the recorder takes as No. The question comes ahead of the search
    // for the device, so nothing is listed, opened or asked for.
    EXPECT_EQ(jobs->SetParams().Result, StepResult::Declined);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Question), std::vector<std::string>{Question});
    EXPECT_EQ(listed, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(ui.Views.empty());
    EXPECT_EQ(host.Asked, 0);
}

TEST_F(StepFixture, RestoreEndsQuietlyWhenTheDialogIsCancelled) {
    ui.Answers = {true};
    EXPECT_EQ(jobs->SetParams().Result, StepResult::Cancelled);
    EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Question).size(), 1u);
    EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
    ExpectCleanedUp();
}

TEST_F(StepFixture, RestoreRefusesABadFileBeforeTheFirstRecord) {
    device.SetFat(2, {{1000, 28}, {1100, 36}});
    // The first two cases fail on the file alone. The last two are found only after the device's
    // table has been read in three blocks, as the commands show. In the last one the record starts
    // at 4090 - 32 = 4058 and its 36 bytes would end at 4094, past the 4064 of the file.
    const struct {
        const char* name;
        std::vector<uint8_t> image;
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
        // Scrambled by hand within both limits, since these images run from 3 to 4097 bytes.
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
        // Record 1 is sound in the last two cases, yet it was not written either: all records are
        // checked before the first one is begun, so a bad file cannot leave the device half
        // restored.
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
    // Clears from the first record on and leaves the new table, which lies below byte 400, in
    // place.
    std::fill(reset.begin() + 400, reset.end(), 0);
    device.SetSettings(reset);

    ui.Answers = {true};
    host.Settings = folder + "/" + backup.FileName;
    ASSERT_EQ(jobs->SetParams().Result, StepResult::Done);

    // Lengths are the smaller contents of the old and new records: 36 against 32, 20 against 36,
    // 64 against 96. The fourth record is missing in the backup, so its zeroed contents must
    // remain and no begin is sent for it.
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
// Identify (kxctl identify)

TEST_F(StepFixture, IdentifyReadsTheConnectReplyAndSendsNothingElse) {
    device.DeviceType = 9;
    device.VersionWord = 0x8001;
    uint8_t type = 0;
    uint16_t version = 0;

    StepResult r = jobs->Identify(type, version);

    EXPECT_EQ(r.Result, StepResult::Done);
    EXPECT_EQ(type, 9);
    EXPECT_EQ(version, 0x8001);
    // Identifying is the connection itself: the values are taken from the reply that ended the
    // connect loop, without a second request.
    EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
    EXPECT_TRUE(ui.Messages.empty());
    ExpectCleanedUp();
}

// ---------------------------------------------------------------------------------------------------------
// Step 3 checked by reading the written blocks back (kxctl restore)

TEST_F(StepFixture, CheckedRestoreReadsBackEachWrittenBlockOnceAndReportsEveryRecord) {
    // Record 1 ends in block 31, record 2 starts there: that block is read once. Record 3 is the firmware's
    // alone.
    device.SetFat(3, {{1000, 28}, {1016, 40}, {1200, 80}});
    // The file lists two records against the device's three, so the third can only be reported and
    // not written.
    std::vector<uint8_t> file = SettingsImage({2, {{200, 20}, {300, 100}}});
    host.Settings = WriteInput("saved.kest", Scramble(file));
    ui.Answers = {true};
    jobs->VerifyRestore = true;
    size_t lastCommit = 0;
    onSent = [&](const Sent& s) {
        if (s.Command() == cmdCommitRecord)
            lastCommit = sent.size();
    };

    StepResult r = jobs->SetParams();

    ASSERT_EQ(r.Result, StepResult::Done) << r.Message;
    EXPECT_TRUE(r.Mismatches.empty());
    std::vector<uint16_t> readBack;
    // After the last commit only block reads may follow; one for the table would show up here as
    // block 1, 2 or 3.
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

    ASSERT_EQ(r.RecordReport.size(), 3u);
    // Lengths are reported as the tables hold them, with their extra 4 bytes, while the written
    // count is contents only: 20 in the file becomes 16 written, and 40 in the device becomes 36.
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
        // Reads of blocks 1 to 3 are for the table, so the first one above 3 starts the check. The
        // flag matters, as a second XOR would restore the byte.
        if (s.Command() == cmdReadBlock && s.Word(0) > 3 && !spoiled) {
            std::vector<uint8_t> settings = device.Settings();
            // Byte 1105 is in block 34, while the check begins with block 31, where record 1
            // starts, so the change is in place before its block is read.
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
    EXPECT_EQ(r.Mismatches[0].FirstDifference, 1105);
    // Record 2 starts at 1100 in the device and at 300 - 32 in the file, so the difference at 1105
    // is its sixth byte, index 5 in both.
    EXPECT_EQ(r.Mismatches[0].Sent, file[300 - 32 + 5]);
    EXPECT_EQ(r.Mismatches[0].Found, static_cast<uint8_t>(file[300 - 32 + 5] ^ 0xFF));
    EXPECT_EQ(r.RecordReport.size(), 2u);
    // A failed check must replace the success message and not follow it, although all the records
    // were written.
    EXPECT_EQ(std::count(ui.Events.begin(), ui.Events.end(), "info: Настройки записаны в МК"), 0);
    EXPECT_EQ(std::count(ui.Events.begin(), ui.Events.end(), "error: Настройки в МК не совпадают с записанными"), 1);
    ExpectCleanedUp();
}

TEST_F(StepFixture, UncheckedRestoreSendsNothingAfterItsLastRecord) {
    device.SetFat(2, {{1000, 28}, {1100, 36}});
    host.Settings = WriteInput("saved.kest", Scramble(SettingsImage({2, {{200, 28}, {300, 36}}})));
    ui.Answers = {true};
    // VerifyRestore is left at its default here; the lengths match on both sides, so the final
    // commit belongs to a record that was written in full.
    ASSERT_EQ(jobs->SetParams().Result, StepResult::Done);
    EXPECT_EQ(sent.back().Command(), cmdCommitRecord);
}

TEST_F(StepFixture, AListenerToTheConnectionHearsTheDeviceAndLeavesItsReplyToTheStep) {
    device.DeviceType = 5;
    device.VersionWord = 0x1234;
    host.Firmware = WriteInput("new.rom", Firmware(1, 5, 0x1234));
    std::vector<std::pair<int, int>> heard;
    // The listener receives the type and version already decoded; they are widened to int only for
    // the comparison below.
    jobs->OnConnected = [&](const IdentifyReply& d) { heard.push_back({d.DeviceType, d.VersionWord}); };

    StepResult r = jobs->LoadProg();

    EXPECT_EQ(r.Result, StepResult::Done) << r.Message << ": the step still reads the device's type itself";
    // Heard once in the whole step, although more than a hundred requests follow the identify.
    EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{5, 0x1234}}));
}

// Step 2, the firmware: loading an image page by page after checking that it fits.

#include "app/UpgradeState.h"
#include "tests/unit/StepFixture.h"
#include "util/Hex.h"

namespace {

// Copies page p out of an image: p = 2 gives bytes 8192 to 12287. The page must lie wholly inside
// rom, or the second iterator would run past its end.
std::vector<uint8_t> PageOf(const std::vector<uint8_t>& rom, size_t p) {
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
    // Runs at the moment the step asks for the file. The label is read here because later labels
    // follow it; an empty one shows that the connecting text was cleared before the dialog.
    host.OnAsk = [&] { labelAtDialog = ui.Views.at(0)->Labels.back(); };

    StepResult r = jobs->LoadProg();

    ASSERT_EQ(r.Result, StepResult::Done) << r.Message;
    EXPECT_EQ(labelAtDialog, "");
    ASSERT_EQ(device.Flash().size(), 3u);
    for (size_t p = 0; p < 3; ++p)
        EXPECT_EQ(device.Flash().at(0x1D000000u + 0x1000u * p), PageOf(rom, p)) << p;

    // 128 chunks of 32 bytes per page under 500 ms, then the page under 800 ms.
    size_t at = 1;
    // The walk starts at 1 because sent[0] is the identify request. A page takes 128 chunks plus
    // one program request, so page 1 starts at index 130 and the closing sequence at 1 + 3 * 129 =
    // 388.
    for (size_t p = 0; p < 3; ++p) {
        for (size_t k = 0; k < 128; ++k, ++at) {
            ASSERT_EQ(sent[at].Command(), cmdLoadChunk) << p << "/" << k;
            EXPECT_EQ(sent[at].Frame.size(), 39u);
            // The chunk number starts again at 0 on each page.
            EXPECT_EQ(sent[at].Frame[5], k);
            EXPECT_EQ(sent[at].Timeout, 500);
        }
        ASSERT_EQ(sent[at].Command(), cmdProgramPage);
        EXPECT_EQ(sent[at].Timeout, 800);
        ++at;
    }
    std::vector<uint8_t> closing;
    // Takes everything that is left, so a surplus request after the finish would also fail the
    // comparison.
    for (; at < sent.size(); ++at) {
        closing.push_back(sent[at].Command());
        EXPECT_EQ(sent[at].Timeout, 500);
    }
    EXPECT_EQ(closing, (std::vector<uint8_t>{cmdReadBlock, cmdWriteBlock, cmdCommitRecord, cmdFinish}));

    std::vector<uint8_t> block0(device.Settings().begin(), device.Settings().begin() + 32);
    std::vector<uint8_t> expected = area;
    expected.resize(32);
    // The closing reads block 0 and writes it back with four bytes changed. Bytes 16 to 19 held
    // 16, 17, 18 and 19 and become 00 55 FF AA, while the other 28 must survive.
    expected[16] = 0x00, expected[17] = 0x55, expected[18] = 0xFF, expected[19] = 0xAA;
    EXPECT_EQ(block0, expected);
    EXPECT_TRUE(device.Finished());

    EXPECT_EQ(View().Labels,
              (std::vector<std::string>{Connecting, "", "Определение версии МК...", "Загрузка прошивки..."}));
    EXPECT_EQ(View().Gauges, (std::vector<int>{0, 33, 67, 100}));
    EXPECT_EQ(ui.Events,
              (std::vector<std::string>{"view created", std::string("info: ") + LoadingDone, "view destroyed"}));
    ExpectCleanedUp();
}

// A page is cut into 32 chunks of 128 bytes here, against 128 chunks of 32 in the test above. The
// frame grows from 39 to 135 bytes, with the same 7 bytes around the data.
TEST_F(StepFixture, FirmwareForANewerDeviceGoesInLargeChunks) {
    device.DeviceType = 7;
    device.VersionWord = 0x8001;
    host.Firmware = WriteInput("new.rom", Firmware(8, 7, 0x8001));
    ASSERT_EQ(jobs->LoadProg().Result, StepResult::Done);
    // Exact halves go to the even neighbour: 12.5 becomes 12 but 37.5 becomes 38.
    EXPECT_EQ(View().Gauges, (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88, 100}));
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
        // One entry per attempt. A nonzero first number gives the low power text with that number
        // in brackets, and {0, 3} gives the write failure. In the last case {0, 1} and {0, 4} do
        // not replace the text, so the message still comes from the first attempt.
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
        // Each case gets its own device, so flash contents, the finished state and fault results
        // of one case cannot reach the next.
        emu::TEmuDevice fresh;
        fresh.Faults.ProgramResults = c.results;
        ports.Attach(7, &fresh);
        sent.clear();
        ui.Messages.clear();
        host.Firmware = WriteInput("new.rom", Firmware(2, fresh.DeviceType, fresh.VersionWord));
        // The clock keeps adding up over the cases, so a difference is compared.
        uint64_t slept = clock.Slept();

        StepResult r = jobs->LoadProg();

        // Three attempts have two gaps; no pause follows the last one, whether it succeeds or
        // fails.
        EXPECT_EQ(clock.Slept() - slept, 100u) << "two pauses of 50 ms, nothing else";
        // The chunks of page 0 went once; programming was repeated alone.
        for (size_t i = 0; i < c.attempts; ++i)
            EXPECT_EQ(sent[129 + i].Command(), cmdProgramPage);
        if (c.error) {
            EXPECT_EQ(r.Result, StepResult::Failed);
            EXPECT_EQ(r.Kind, ErrorKind::Link);
            EXPECT_EQ(r.Message, c.error);
            // Left in its bootloader with part of the image: the firmware again, then the settings.
            EXPECT_EQ(r.Holds, StepResult::FirmwareIncomplete);
            EXPECT_EQ(r.Next(), StepResult::FlashAgain);
            ASSERT_EQ(r.Files.size(), 1u);
            EXPECT_EQ(r.Files[0].Role, "firmware");
            EXPECT_EQ(r.Files[0].Path, std::filesystem::absolute((*host.Firmware)).lexically_normal().string());
            EXPECT_EQ(r.Files[0].Size, ReadWholeFile((*host.Firmware), FileKind::Firmware).size());
            EXPECT_EQ(r.Files[0].Sha256, Sha256Hex(ReadWholeFile((*host.Firmware), FileKind::Firmware)));
            EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{c.error});
            EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
            // One identify, 128 chunks and 3 program requests make 132. The image has a second
            // page, so a step that carried on would send more.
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
    const struct {
        uint8_t type;
        uint16_t version;
    } files[] = {{6, 0x1234}, {5, 0x1235}};
    device.DeviceType = 5;
    device.VersionWord = 0x1234;
    // The first file differs in type alone and the second in version alone, so comparing just one
    // of the two fields would let one file through.
    for (const auto& f : files) {
        sent.clear();
        ui.Messages.clear();
        ui.Views.clear();
        host.Firmware = WriteInput("other.rom", Firmware(2, f.type, f.version));
        StepResult r = jobs->LoadProg();
        // The mismatch comes back as a failed result with its error already shown, whereas a file
        // too short to use makes LoadProg throw.
        EXPECT_EQ(r.Result, StepResult::Failed);
        EXPECT_EQ(r.Kind, ErrorKind::InputFile);
        EXPECT_EQ(r.Why, StepResult::ImageMismatch);
        EXPECT_TRUE(r.Shown);
        EXPECT_EQ(r.Holds, StepResult::Untouched);
        EXPECT_EQ(r.Next(), StepResult::Nothing);
        EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{"Тип МК не совпадает с версией ПО."});
        // The identify has to go out first, because its reply supplies the type and version the
        // image is compared with.
        EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
        ExpectCleanedUp();
    }
}

TEST_F(StepFixture, FirmwareWithoutAWholePageGoesStraightToTheClosing) {
    // Seven bytes are still accepted, while six are refused further down, and 4095 is one byte
    // short of a page. Bytes that do not fill a page are not sent, so neither file produces a
    // chunk.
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
    // Finish is tried three times. The pages and the settings mark are in the device by then, so
    // the missing reply does not turn the load into a failure.
    EXPECT_EQ(Count(cmdFinish), 3u);
    EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Error).empty());
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{LoadingDone});
    ExpectCleanedUp();
}

TEST_F(StepFixture, CancelTakesEffectBeforeTheNextPage) {
    host.Firmware = WriteInput("new.rom", Firmware(3, device.DeviceType, device.VersionWord));
    bool pressed = false;
    onSent = [&](const Sent& s) {
        // Presses cancel while page 1, counted from 0, is being programmed: 0x1D001000 is that
        // page's address.
        if (s.Command() == cmdProgramPage && s.Long() == 0x1D001000)
            pressed = ui.PressCancel();
    };
    StepResult r = jobs->LoadProg();
    ASSERT_TRUE(pressed);
    EXPECT_EQ(r.Result, StepResult::Cancelled);
    // Cancel is acted on between pages, so the page in progress is completed and page 2 is not
    // begun.
    EXPECT_EQ(device.Flash().size(), 2u) << "page 1 was finished";
    EXPECT_EQ(Commands().back(), cmdProgramPage) << "nothing of page 2, no closing";
    EXPECT_FALSE(device.Finished());
    EXPECT_TRUE(ui.Messages.empty());
    ExpectCleanedUp();
}

TEST_F(StepFixture, CancelDuringTheLastPageDoesNotStopTheClosing) {
    host.Firmware = WriteInput("new.rom", Firmware(2, device.DeviceType, device.VersionWord));
    bool pressed = false;
    onSent = [&](const Sent& s) {
        // With two pages this address belongs to the last one. No further page is due, so nothing
        // acts on the cancel and the closing runs to its end.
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
    // The file dialog still appears after the cancel, which takes effect at the check before page
    // 0, so no chunk goes out.
    EXPECT_EQ(host.Asked, 1);
    EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
    ExpectCleanedUp();
}

TEST_F(StepFixture, FirmwareStepEndsQuietlyWhenTheDialogIsCancelled) {
    // host.Firmware is left unset, which stands for a cancelled dialog. The step connects before
    // it asks, so the identify has already gone out.
    EXPECT_EQ(jobs->LoadProg().Result, StepResult::Cancelled);
    EXPECT_EQ(host.Asked, 1);
    EXPECT_EQ(Commands(), std::vector<uint8_t>{cmdIdentify});
    EXPECT_TRUE(ui.Messages.empty());
    ExpectCleanedUp();
}

TEST_F(StepFixture, FirmwareFilesThatCannotBeUsedFailAsInputErrors) {
    const struct {
        const char* name;
        std::optional<std::vector<uint8_t>> bytes; // none: the file does not exist
    } cases[] = {{"six bytes", std::vector<uint8_t>(6, 5)}, {"missing", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        ui.Views.clear();
        host.Firmware = c.bytes ? WriteInput("bad.rom", *c.bytes) : folder + "/none.rom";
        // These files make LoadProg throw instead of returning a failed result, so a normal return
        // fails the test.
        try {
            jobs->LoadProg();
            ADD_FAILURE() << "accepted";
        } catch (const KXError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::InputFile);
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
        // The number of requests the device answers before it falls silent. After 11, the identify
        // and 10 chunks, the next request is another chunk; after 3, the identify, read and write,
        // it is the commit.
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
        // The trailing 7 keeps the image long enough to be accepted when it has no whole page.
        host.Firmware = WriteInput("new.rom", Firmware(c.pages, fresh.DeviceType, fresh.VersionWord, 0, 7));
        StepResult r = jobs->LoadProg();
        EXPECT_EQ(r.Result, StepResult::Failed);
        EXPECT_EQ(r.Kind, ErrorKind::Link);
        EXPECT_EQ(r.Message, MsgNoConnection);
        EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{MsgNoConnection});
        EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
        EXPECT_EQ(Commands().back(), c.failing);
        EXPECT_EQ(Count(cmdFinish), 0u);
    }
}

} // namespace

// kxctl flash against kxemu on a pseudo-terminal: pages, chunks, programming retries, the closing sequence.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/BootCommands.h"
#include "app/Maintenance.h"
#include "app/RomImage.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"

namespace {

constexpr uint8_t DeviceType = 5;
constexpr uint32_t BaseAddress = 0x9D000000;

// An image of `size` bytes whose last 7 are the trailer; the page bytes differ from page to page.
std::vector<uint8_t> Rom(size_t size, uint8_t deviceType, uint16_t versionWord) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 3 + i / 4096 * 17);
    const uint8_t trailer[7] = {deviceType,
                                static_cast<uint8_t>(versionWord),
                                static_cast<uint8_t>(versionWord >> 8),
                                static_cast<uint8_t>(BaseAddress),
                                static_cast<uint8_t>(BaseAddress >> 8),
                                static_cast<uint8_t>(BaseAddress >> 16),
                                static_cast<uint8_t>(BaseAddress >> 24)};
    std::copy(trailer, trailer + 7, bytes.end() - 7);
    return bytes;
}

// The commands the device received as runs: "1 10x128 20" for an identify, 128 chunks and one programming.
std::string CommandRuns(const std::vector<uint8_t>& commands) {
    std::string text;
    for (size_t i = 0; i < commands.size();) {
        size_t j = i;
        while (j < commands.size() && commands[j] == commands[i])
            ++j;
        text += (text.empty() ? "" : " ") + std::to_string(commands[i]);
        if (j - i > 1)
            text += "x" + std::to_string(j - i);
        i = j;
    }
    return text;
}

struct FlashCase {
    const char* Name;
    std::vector<std::string> EmuArgs;
    size_t RomSize;
    uint8_t RomDeviceType;
    uint16_t VersionWord; // of the file and the device
    int ExitCode;
    // Lines on stderr in this order, among the progress labels; "{rom}" and "{port}" stand for the image and the
    // --port given.
    std::vector<std::string> ErrLines;
    std::string Commands; // as CommandRuns writes them
    size_t PagesProgrammed;
    std::vector<std::string> KxctlArgs = {};
};

// Shown by name in test output.
void PrintTo(const FlashCase& c, std::ostream* os) {
    *os << c.Name;
}

class FlashE2E : public ::testing::TestWithParam<FlashCase> {
protected:
    kxtest::EmuProcess emu;
};

TEST_P(FlashE2E, SendsWhatTheDeviceNeeds) {
    const FlashCase& c = GetParam();
    std::vector<uint8_t> settings(4096);
    for (size_t i = 0; i < settings.size(); ++i)
        settings[i] = static_cast<uint8_t>(0xA0 + i);
    WriteBytes(emu.Dir() + "/settings.bin", settings);
    std::vector<std::string> emuArgs{"--settings", emu.Dir() + "/settings.bin", "--version-word",
                                     std::to_string(c.VersionWord)};
    emuArgs.insert(emuArgs.end(), c.EmuArgs.begin(), c.EmuArgs.end());
    ASSERT_TRUE(emu.Start(emuArgs)) << emu.Error();
    const std::vector<uint8_t> rom = Rom(c.RomSize, c.RomDeviceType, c.VersionWord);
    WriteBytes(emu.Dir() + "/image.rom", rom);

    std::vector<std::string> args{"--port", KxctlPort(emu.Path()), "flash", emu.Dir() + "/image.rom"};
    args.insert(args.end(), c.KxctlArgs.begin(), c.KxctlArgs.end());
    // No copy of this device's settings is in the journal: a load of pages is confirmed beforehand (a file of
    // pages, the question about a file without any is each case's own).
    if (c.RomSize >= PageSize + RomTrailerSize && std::find(args.begin(), args.end(), "--yes") == args.end())
        args.push_back("--yes");
    const KxctlResult run = RunKxctl(args);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    const kxtest::EmuState& state = emu.State();

    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_EQ(run.Out, c.ExitCode == 0 ? std::string(MsgLoadingDone) + "\n" : "");
    std::vector<std::string> expected;
    for (std::string line : c.ErrLines) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{rom}", emu.Dir() + "/image.rom"},
                                         std::pair<std::string, std::string>{"{port}", KxctlPort(emu.Path())}})
            for (size_t at; (at = line.find(key)) != std::string::npos;)
                line.replace(at, key.size(), value);
        expected.push_back(line);
    }
    size_t found = 0;
    for (const std::string& line : run.ErrLines())
        found += found < expected.size() && line == expected[found] ? 1 : 0;
    EXPECT_EQ(found, expected.size()) << run.Err;
    EXPECT_EQ(CommandRuns(state.Commands()), c.Commands);
    EXPECT_EQ(state.Finished, c.ExitCode == 0);

    const size_t chunkSize = c.VersionWord > 0x8000 ? 128 : 32;
    for (const auto& r : state.Requests) {
        if (r.Command() == cmdLoadChunk) {
            EXPECT_EQ(r.Request.size(), chunkSize + 7);
        }
    }
    ASSERT_EQ(state.Flash.size(), c.PagesProgrammed);
    for (size_t p = 0; p < c.PagesProgrammed; ++p) {
        const uint32_t address = 0x1D000000 + static_cast<uint32_t>(p) * 4096;
        ASSERT_EQ(state.Flash.count(address), 1u) << std::hex << address;
        EXPECT_EQ(state.Flash.at(address), std::vector<uint8_t>(rom.begin() + p * 4096, rom.begin() + (p + 1) * 4096));
    }

    // Block 0 goes back with its first 16 bytes as they were and the reset marker after them; a run that
    // ended before the closing sequence leaves it alone.
    std::vector<uint8_t> block0(settings.begin(), settings.begin() + 32);
    if (c.ExitCode == 0)
        std::copy(std::begin(ResetMarker), std::end(ResetMarker), block0.begin() + 16);
    EXPECT_EQ(std::vector<uint8_t>(state.Settings.begin(), state.Settings.begin() + 32), block0);
}

const std::string ThreePages32 = "1 10x128 20 10x128 20 10x128 20";
const std::string Closing = " 5 4 7 6";

const FlashCase flashCases[] = {
    {"ThreePagesIn32ByteChunks", {}, 3 * 4096 + 7, DeviceType, 0x1234, 0, {}, ThreePages32 + Closing, 3},
    {"ThreePagesIn128ByteChunks",
     {},
     3 * 4096 + 7,
     DeviceType,
     0x8001,
     0,
     {},
     "1 10x32 20 10x32 20 10x32 20" + Closing,
     3},
    // The page stays in the device: a new attempt programs it again without its chunks.
    {"ProgrammedAtTheThirdAttempt",
     {"--program-results", "0/3,0/3,0/0"},
     3 * 4096 + 7,
     DeviceType,
     0x1234,
     0,
     {},
     "1 10x128 20x3 10x128 20 10x128 20" + Closing,
     3},
    {"ThreeWriteFailures",
     {"--program-results", "0/3,0/3,0/3"},
     3 * 4096 + 7,
     DeviceType,
     0x1234,
     1,
     {MsgWriteFailed,
      "прошивка не загружена до конца: МК остаётся в загрузчике; загрузите прошивку снова: kxctl --port {port} "
      "flash {rom}, затем kxctl --port {port} restore ФАЙЛ.kest"},
     "1 10x128 20x3",
     0},
    {"TrailerForAnotherDevice",
     {},
     3 * 4096 + 7,
     DeviceType + 1,
     0x1234,
     3,
     {MsgTypeMismatch, "МК: тип 5, слово версии 0x1234; файл {rom}: тип 6, слово версии 0x1234."},
     "1",
     0},
    // The trailer alone: the device gets only the closing sequence, which resets its settings. Said, and done
    // only when confirmed.
    {"OnlyTheTrailerWithYes",
     {},
     7,
     DeviceType,
     0x1234,
     0,
     {"{rom}: в файле нет ни одной страницы прошивки: МК получит только сброс настроек."},
     "1" + Closing,
     0,
     {"--yes"}},
    {"OnlyTheTrailerUnconfirmed",
     {},
     7,
     DeviceType,
     0x1234,
     2,
     {"{rom}: в файле нет ни одной страницы прошивки: МК получит только сброс настроек; спросить, продолжать ли, "
      "некого (stdin не терминал): подтвердите заранее ключом --yes."},
     "",
     0},
    // The device may restart before it answers the finish request: the loading is complete all the same.
    {"NoReplyToFinish", {"--no-finish-reply"}, 3 * 4096 + 7, DeviceType, 0x1234, 0, {}, ThreePages32 + " 5 4 7 6x3", 3},
};

INSTANTIATE_TEST_SUITE_P(Flash, FlashE2E, ::testing::ValuesIn(flashCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace

namespace {

// The connect time-out runs out while the identify reply is still on its way: the device did answer, so the
// job goes on instead of stopping before its first page as if it never had.
TEST(FlashConnectTimeout, AnAnswerArrivingAsTheTimeRunsOutStillConnects) {
    kxtest::EmuProcess emu;
    ASSERT_TRUE(emu.Start({"--version-word", "32769", "--delay-ms", "60"})) << emu.Error();
    WriteBytes(emu.Dir() + "/image.rom", Rom(4096 + 7, DeviceType, 0x8001));
    const KxctlResult run =
        RunKxctl({"--connect-timeout", "0.03", "--port", emu.Path(), "flash", emu.Dir() + "/image.rom", "--yes"});
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(CommandRuns(emu.State().Commands()), "1 10x32 20" + Closing);
}

} // namespace

namespace {

// Ctrl-C during the pages: once, the load stops before the next page; twice, at once. Either way the device is
// left in its bootloader with part of the firmware, and the line says so with the command that loads it again.
TEST(FlashCtrlC, SaysWhatTheDeviceHoldsAndHowToLoadAgain) {
    for (int interrupts : {1, 2}) {
        SCOPED_TRACE(interrupts);
        kxtest::EmuProcess emu;
        ASSERT_TRUE(emu.Start({"--delay-ms", "2"})) << emu.Error();
        const std::string rom = emu.Dir() + "/image.rom";
        WriteBytes(rom, Rom(3 * 4096 + 7, DeviceType, 0x1234));
        KxctlOptions options;
        options.Interrupts = interrupts;
        options.InterruptAfter = MsgLoadingFirmware;
        // The pages' title comes before the first page, and a stop before it leaves nothing to load again.
        options.InterruptWhen = [&emu] { return emu.Received(cmdLoadChunk); };
        const KxctlResult run = RunKxctl({"--port", KxctlPort(emu.Path()), "flash", rom, "--yes"}, options);
        ASSERT_TRUE(emu.Stop()) << emu.Error();
        EXPECT_EQ(run.ExitCode, 130) << run.Err;
        EXPECT_NE(run.Err.find("прошивка не загружена до конца: МК остаётся в загрузчике; загрузите прошивку снова: "
                               "kxctl --port " +
                               KxctlPort(emu.Path()) + " flash " + rom),
                  std::string::npos)
            << run.Err;
        EXPECT_LT(emu.State().Flash.size(), 3u);
        EXPECT_FALSE(emu.State().Finished);
    }
}

} // namespace

namespace {

// A load resets the device's settings: without a copy of them from the last day in the journal, flash asks
// before anything but identify is sent, and with nobody to ask it stops (exit 2). A backup of the same device
// in the journal spares the question.
TEST(FlashWithoutACopy, StopsUnlessTheJournalHoldsAFreshBackup) {
    kxtest::EmuProcess emu;
    ASSERT_TRUE(emu.Start({})) << emu.Error();
    const std::string rom = emu.Dir() + "/image.rom";
    WriteBytes(rom, Rom(4096 + 7, DeviceType, 0x1234));
    const std::vector<std::string> common{"--journal", emu.Dir() + "/journal.jsonl", "--port", KxctlPort(emu.Path())};
    auto with = [&common](std::vector<std::string> args) {
        args.insert(args.begin(), common.begin(), common.end());
        return args;
    };
    const KxctlResult refused = RunKxctl(with({"flash", rom}));
    EXPECT_EQ(refused.ExitCode, 2) << refused.Err;
    EXPECT_NE(refused.Err.find("копии его настроек за последние сутки нет"), std::string::npos) << refused.Err;
    const KxctlResult backup = RunKxctl(with({"backup", "-o", emu.Dir()}));
    EXPECT_EQ(backup.ExitCode, 0) << backup.Err;
    const KxctlResult flashed = RunKxctl(with({"flash", rom}));
    EXPECT_EQ(flashed.ExitCode, 0) << flashed.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(CommandRuns(emu.State().Commands()), "1x2 5x127 1 10x128 20" + Closing);
}

} // namespace

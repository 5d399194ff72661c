// kxctl restore against kxemu on a pseudo-terminal: records matched by number between the file's and the
// device's tables, refused files, the reconnect question, and a backup carried onto another layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/BootCommands.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"

namespace fs = std::filesystem;

namespace {

struct Layout {
    int32_t Count = 0;
    std::vector<FatEntry> Entries;
};

// Records of equal length laid out one after another from `first`.
Layout Run(int32_t count, uint16_t first, uint16_t length, size_t entries) {
    Layout layout{count, {}};
    for (size_t r = 0; r < entries; ++r)
        layout.Entries.push_back({static_cast<uint16_t>(first + r * (length + 8)), length});
    return layout;
}
Layout One(uint16_t offset, uint16_t length) {
    return {1, {{offset, length}}};
}

std::string FatSpec(const Layout& layout) {
    std::string spec = std::to_string(layout.Count) + ":";
    for (const FatEntry& e : layout.Entries)
        spec += std::to_string(e.Offset) + "," + std::to_string(e.Length) + ";";
    return spec;
}

// A settings image of `size` bytes (its FAT first, then recognisable bytes) as the tool would have saved it.
std::vector<uint8_t> Image(const Layout& layout, size_t size) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + i / 251);
    auto put = [&image](size_t at, uint32_t value, size_t bytes) {
        for (size_t i = 0; i < bytes && at + i < image.size(); ++i)
            image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0, static_cast<uint32_t>(layout.Count), 4);
    for (size_t r = 1; r <= layout.Entries.size(); ++r) {
        put(4 * r, layout.Entries[r - 1].Offset, 2);
        put(4 * r + 2, layout.Entries[r - 1].Length, 2);
    }
    return image;
}

std::vector<uint8_t> Scrambled(const std::vector<uint8_t>& image) {
    // Past the key table no byte can be scrambled; such a file is only ever refused, so its tail stays plain.
    std::vector<uint8_t> head(image.begin(), image.begin() + std::min(image.size(), KeyTableSize));
    std::vector<uint8_t> file = Scramble(head);
    file.insert(file.end(), image.begin() + static_cast<std::ptrdiff_t>(head.size()), image.end());
    return file;
}

std::string Describe(const emu::RecordEvent& e) {
    const char* kind = e.What == emu::RecordEvent::Begin ? "B" : e.What == emu::RecordEvent::Write ? "W" : "C";
    return kind + std::to_string(e.First) + "/" + std::to_string(e.Second);
}

std::string Describe(const std::vector<emu::RecordEvent>& events) {
    std::string text;
    for (const auto& e : events)
        text += (text.empty() ? "" : " ") + Describe(e);
    return text;
}

// What the device must receive: per record matched by number, the device's offset and its length less 4,
// then min(file, device) length less 4 bytes from the file in blocks of 32 numbered from 0.
std::vector<emu::RecordEvent> Expected(const Layout& file, const Layout& device, const std::vector<uint8_t>& image) {
    std::vector<emu::RecordEvent> events;
    const int32_t n = std::min(file.Count, device.Count);
    for (int32_t r = 1; r <= n; ++r) {
        const FatEntry& f = file.Entries[static_cast<size_t>(r - 1)];
        const FatEntry& d = device.Entries[static_cast<size_t>(r - 1)];
        const uint16_t m = static_cast<uint16_t>(d.Length - 4);
        const uint16_t l = static_cast<uint16_t>(std::min(f.Length, d.Length) - 4);
        events.push_back({emu::RecordEvent::Begin, d.Offset, m, false, {}});
        for (uint16_t k = 0; k * 32 < l; ++k) {
            const uint16_t count = static_cast<uint16_t>(std::min(32, l - k * 32));
            const auto from = image.begin() + (f.Offset - 32 + k * 32);
            events.push_back({emu::RecordEvent::Write, k, count, false, {from, from + count}});
        }
        events.push_back({emu::RecordEvent::Commit, d.Offset, m, false, {}});
    }
    return events;
}

struct RestoreE2E : ::testing::Test {
    kxtest::EmuProcess emu;

    void Start(const Layout& device) { ASSERT_TRUE(emu.Start({"--fat", FatSpec(device)})) << emu.Error(); }
    KxctlResult Restore(const std::string& file, const std::vector<std::string>& extra = {"--yes"},
                        const KxctlOptions& options = {}) {
        std::vector<std::string> args{"--port", KxctlPort(emu.Path()), "restore", file};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunKxctl(args, options);
    }
    bool DeviceWrittenTo() const {
        const auto commands = emu.State().Commands();
        return std::any_of(commands.begin(), commands.end(),
                           [](uint8_t c) { return c == cmdBeginRecord || c == cmdWriteBlock || c == cmdCommitRecord; });
    }
};

struct RecordCase {
    const char* Name;
    Layout File;
    Layout Device;
    size_t FileSize;
    int ExitCode;
    // Written: the first record's events as Describe writes them (empty: no record). Refused: part of the reason.
    std::string Expect;
};

// Shown by name in test output.
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.Name;
}

class RestoreRecords : public RestoreE2E, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RestoreRecords, WritesMatchedRecordsOrRefusesTheFile) {
    const RecordCase& c = GetParam();
    Start(c.Device);
    const std::vector<uint8_t> image = Image(c.File, c.FileSize);
    WriteBytes(emu.Dir() + "/settings.kest", Scrambled(image));

    const KxctlResult run = Restore(emu.Dir() + "/settings.kest");
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    const kxtest::EmuState& state = emu.State();

    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    if (c.ExitCode != 0) {
        EXPECT_NE(run.LastErrLine().find(c.Expect), std::string::npos) << run.Err;
        EXPECT_FALSE(DeviceWrittenTo());
        return;
    }
    // The closing message, then a line per record of either table.
    const size_t reported = static_cast<size_t>(std::max({c.File.Count, c.Device.Count, 0}));
    EXPECT_EQ(run.Out.rfind(std::string(MsgSettingsWritten) + "\n", 0), 0u) << run.Out;
    EXPECT_EQ(static_cast<size_t>(std::count(run.Out.begin(), run.Out.end(), '\n')), 1 + reported) << run.Out;
    const auto expected = Expected(c.File, c.Device, image);
    EXPECT_EQ(Describe(state.Records), Describe(expected));
    for (size_t i = 0; i < std::min(expected.size(), state.Records.size()); ++i)
        EXPECT_EQ(state.Records[i].Data, expected[i].Data) << i;
    const size_t firstEnd = std::find_if(expected.begin(), expected.end(),
                                         [](const auto& e) { return e.What == emu::RecordEvent::Commit; }) -
                            expected.begin();
    EXPECT_EQ(Describe({state.Records.begin(), state.Records.begin() + std::min(firstEnd + 1, state.Records.size())}),
              c.Expect);

    // The bytes landed where the device's table puts each record.
    for (int32_t r = 1; r <= std::min(c.File.Count, c.Device.Count); ++r) {
        const FatEntry& f = c.File.Entries[static_cast<size_t>(r - 1)];
        const FatEntry& d = c.Device.Entries[static_cast<size_t>(r - 1)];
        const size_t l = std::min(f.Length, d.Length) - 4u;
        EXPECT_TRUE(std::equal(image.begin() + (f.Offset - 32), image.begin() + (f.Offset - 32 + l),
                               state.Settings.begin() + d.Offset))
            << "record " << r;
    }
}

const RecordCase recordCases[] = {
    // The file's records beyond the device's count are ignored; every record numbers its blocks from 0.
    {"FileCount7DeviceCount5", Run(7, 128, 40, 7), Run(5, 1000, 40, 5), 4064, 0, "B1000/36 W0/32 W1/4 C1000/36"},
    {"FileCount3DeviceCount5", Run(3, 128, 40, 3), Run(5, 1000, 40, 5), 4064, 0, "B1000/36 W0/32 W1/4 C1000/36"},
    {"ShorterInTheFile", One(200, 20), One(300, 28), 4064, 0, "B300/24 W0/16 C300/24"},
    {"LongerInTheFile", One(200, 100), One(300, 36), 4064, 0, "B300/32 W0/32 C300/32"},
    {"TwoFullBlocks", One(200, 68), One(300, 68), 4064, 0, "B300/64 W0/32 W1/32 C300/64"},
    {"TwoFullBlocksAndSix", One(200, 74), One(300, 74), 4064, 0, "B300/70 W0/32 W1/32 W2/6 C300/70"},
    {"NothingToTransfer", One(200, 4), One(300, 4), 4064, 0, "B300/0 C300/0"},
    {"NegativeDeviceCount", Run(3, 128, 40, 3), Run(-1, 1000, 40, 5), 4064, 0, ""},
    // Refused before the first record is opened: the device is left as it was.
    {"CountZero", Run(0, 128, 40, 3), Run(5, 1000, 40, 5), 4064, 3,
     "settings.kest нет ни одной записи настроек (файл МК без настроек или повреждён)"},
    {"ErasedDevicesBackup", Run(-1, 0xFFFF, 0xFFFF, 23), Run(5, 1000, 40, 5), 4064, 3,
     "settings.kest нет ни одной записи настроек"},
    {"TooLong", One(200, 20), One(300, 28), 4097, 3, "settings.kest слишком велик: 4097 байт, не больше 4096"},
    {"TooShort", One(200, 20), One(300, 28), 3, 3, "settings.kest повреждён: он короче 4 байт"},
    {"MoreRecordsThanTheTableHolds", Run(30, 128, 20, 30), Run(30, 1000, 20, 23), 4064, 3, "записей больше 23"},
    {"FileRecordShorterThan4", One(200, 3), One(300, 40), 4064, 3, "короче 4 байт"},
    {"FileRecordInsideBlock0", One(16, 40), One(300, 40), 4064, 3, "раньше блока настроек 1"},
    {"FileRecordPastTheEnd", One(180, 64), One(300, 64), 200, 3, "выходит за конец файла"},
    // The device's own table is damaged: its fault, not the file's.
    {"DeviceRecordShorterThan4", One(200, 40), One(300, 2), 4064, 1, "Таблица записей МК повреждена"},
};

INSTANTIATE_TEST_SUITE_P(Restore, RestoreRecords, ::testing::ValuesIn(recordCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// In a pipe kxctl writes a log: the port it connects to, each phase, a line every tenth of a phase's gauge, and
// every phase at 100 % once it is done (reading the record table fills 3 of 127 blocks of the gauge).
TEST_F(RestoreE2E, InAPipeEachPhaseReadsAsLinesUpTo100Percent) {
    Start(::Run(5, 1000, 40, 5));
    WriteBytes(emu.Dir() + "/settings.kest", Scrambled(Image(::Run(5, 128, 40, 5), 4064)));
    const KxctlResult run = Restore(emu.Dir() + "/settings.kest");
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    const std::vector<std::string> lines = run.ErrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Подключение к COM", 0), 0u) << run.Err;
    EXPECT_TRUE(lines[0].ends_with(")...")) << run.Err;
    const std::string fat = MsgReadingFat, writing = MsgWritingSettings;
    const std::vector<std::string> phases(lines.begin() + 1, lines.end());
    const auto at = [&phases](const std::string& line) { return std::find(phases.begin(), phases.end(), line); };
    EXPECT_LT(at(fat), at(fat + " 100%")) << run.Err;
    EXPECT_LT(at(fat + " 100%"), at(writing)) << run.Err;
    EXPECT_LT(at(writing), at(writing + " 100%")) << run.Err;
    EXPECT_NE(at(writing + " 100%"), phases.end()) << run.Err;
    // Each tenth once, rising: no gauge goes back within its phase. The read-back follows, to 100 % as well.
    const std::string checking = MsgCheckingSettings;
    int last = 0;
    for (auto line = at(writing) + 1; line != at(checking); ++line) {
        const int percent = std::stoi(line->substr(writing.size() + 1));
        EXPECT_GT(percent / 10, last / 10) << *line;
        last = percent;
    }
    EXPECT_LT(at(checking), at(checking + " 100%")) << run.Err;
    EXPECT_NE(at(checking + " 100%"), phases.end()) << run.Err;
    EXPECT_EQ(run.Out.rfind(std::string(MsgSettingsWritten) + "\n", 0), 0u) << run.Out;
}

// The reconnect question is asked on the terminal; only Yes goes on.
struct Answer {
    const char* Name;
    std::string Typed;
    int ExitCode;
    bool Written;
};

// Shown by name in test output.
void PrintTo(const Answer& c, std::ostream* os) {
    *os << c.Name;
}

class RestoreQuestion : public RestoreE2E, public ::testing::WithParamInterface<Answer> {};

TEST_P(RestoreQuestion, GoesOnOnlyOnYes) {
    const Answer& a = GetParam();
    const Layout layout = One(200, 40);
    Start(layout);
    WriteBytes(emu.Dir() + "/settings.kest", Scrambled(Image(layout, 4064)));
    KxctlOptions options;
    options.StdinTerminal = true;
    options.StdinText = a.Typed;

    const KxctlResult run = Restore(emu.Dir() + "/settings.kest", {}, options);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, a.ExitCode) << run.Err;
    EXPECT_NE(run.Err.find(MsgReconnectQuestion), std::string::npos) << run.Err;
    EXPECT_EQ(DeviceWrittenTo(), a.Written);
    if (!a.Written) {
        EXPECT_TRUE(emu.State().Requests.empty());
    }
}

const Answer answers[] = {
    {"Yes", "y\n", 0, true},
    {"No", "n\n", 130, false},
    {"JustEnter", "\n", 130, false},
};

INSTANTIATE_TEST_SUITE_P(Restore, RestoreQuestion, ::testing::ValuesIn(answers),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RestoreE2E, WithoutATerminalToAskOnRefusesUnlessConfirmed) {
    const Layout layout = One(200, 40);
    Start(layout);
    WriteBytes(emu.Dir() + "/settings.kest", Scrambled(Image(layout, 4064)));
    const KxctlResult run = Restore(emu.Dir() + "/settings.kest", {});
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.LastErrLine().find("--yes"), std::string::npos) << run.Err;
    EXPECT_TRUE(emu.State().Requests.empty());
}

// Stopped in the middle of the records (Ctrl-C twice): what is left to do, then the stop.
TEST_F(RestoreE2E, AStopAfterTheFirstWriteSaysHowToWriteAgain) {
    const Layout layout = One(200, 1000);
    ASSERT_TRUE(emu.Start({"--fat", FatSpec(layout), "--delay-ms", "40"})) << emu.Error();
    const std::string file = emu.Dir() + "/settings.kest";
    WriteBytes(file, Scrambled(Image(layout, 4064)));
    KxctlOptions options;
    options.Interrupts = 2;
    options.InterruptAfter = MsgWritingSettings;
    // The phase's title comes before its first write, and a stop before it leaves nothing to write again.
    options.InterruptWhen = [this] { return emu.Received(cmdWriteBlock); };
    const KxctlResult run = Restore(file, {"--yes"}, options);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, 130) << run.Err;
    const std::vector<std::string> lines = run.ErrLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "настройки записаны в МК не полностью; запишите их снова: kxctl --port " +
                                           KxctlPort(emu.Path()) + " restore " + file);
    EXPECT_EQ(lines.back(), "Прервано.");
}

TEST_F(RestoreE2E, BackupCarriesEveryRecordOntoAnotherLayout) {
    const Layout before{3, {{128, 64}, {192, 40}, {232, 20}}};
    Start(before);
    const std::string folder = emu.Dir() + "/backup";
    fs::create_directory(folder);
    const KxctlResult backup = RunKxctl({"--port", KxctlPort(emu.Path()), "backup", "-o", folder});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    const std::vector<uint8_t> old = emu.State().Settings;
    const fs::path file = fs::directory_iterator(folder)->path();

    // The new firmware moved every record, grew one, shrank one and added a fourth.
    kxtest::EmuProcess next;
    const Layout after{4, {{400, 30}, {128, 100}, {600, 50}, {700, 20}}};
    ASSERT_TRUE(next.Start({"--fat", FatSpec(after)})) << next.Error();
    const KxctlResult restore = RunKxctl({"--port", next.Path(), "restore", file.string(), "--yes"});
    ASSERT_EQ(restore.ExitCode, 0) << restore.Err;
    ASSERT_TRUE(next.Stop()) << next.Error();

    const std::vector<uint8_t>& now = next.State().Settings;
    for (size_t r = 0; r < 3; ++r) {
        const FatEntry& f = before.Entries[r];
        const FatEntry& d = after.Entries[r];
        const size_t l = std::min(f.Length, d.Length) - 4u;
        EXPECT_TRUE(std::equal(old.begin() + f.Offset, old.begin() + f.Offset + l, now.begin() + d.Offset))
            << "record " << r + 1;
    }
    EXPECT_EQ(Describe(next.State().Records).find("B700"), std::string::npos);
}

} // namespace

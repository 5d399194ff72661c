// kxctl backup against kxemu on a pseudo-terminal: the settings file, and the ways a backup ends without one.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app/BootCommands.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "link/KX_RS232.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "util/FileIO.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> KestFilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".kest")
            names.push_back(entry.path().filename().string());
    return names;
}

struct BackupE2E : ::testing::Test {
    kxtest::EmuProcess emu;
    std::string out;

    void SetUp() override {
        out = emu.Dir() + "/out";
        fs::create_directory(out);
    }
    void Start(std::vector<std::string> args) { ASSERT_TRUE(emu.Start(args)) << emu.Error(); }
    KxctlResult Backup(const std::vector<std::string>& before, const std::vector<std::string>& after,
                       KxctlOptions options = {}) {
        std::vector<std::string> args{"--port", KxctlPort(emu.Path())};
        args.insert(args.end(), before.begin(), before.end());
        args.push_back("backup");
        args.insert(args.end(), after.begin(), after.end());
        options.WorkDir = out;
        return RunKxctl(args, options);
    }
};

TEST_F(BackupE2E, WritesBlocks1To127Scrambled) {
    std::vector<uint8_t> settings(4096);
    for (size_t i = 0; i < settings.size(); ++i)
        settings[i] = static_cast<uint8_t>(i * 31 + i / 97);
    WriteBytes(emu.Dir() + "/settings.bin", settings);
    Start({"--settings", emu.Dir() + "/settings.bin"});

    const KxctlResult run = Backup({}, {"-o", out});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();

    const auto files = KestFilesIn(out);
    ASSERT_EQ(files.size(), 1u);
    // YYYY_MM_DD_hh_mm.kest
    const std::string pattern = "dddd_dd_dd_dd_dd.kest";
    ASSERT_EQ(files[0].size(), pattern.size()) << files[0];
    for (size_t i = 0; i < pattern.size(); ++i)
        EXPECT_TRUE(pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(files[0][i])) != 0
                                      : files[0][i] == pattern[i])
            << files[0];
    // The window's message, then the file with its folder (under Wine as Windows writes it: Z:\tmp\...).
    const std::string full =
        KxctlUnderWine() ? run.Out.substr(run.Out.find("Файл настроек: ") + std::string("Файл настроек: ").size())
                         : Utf8Text(std::filesystem::absolute(Utf8Path(out) / files[0]).lexically_normal()) + "\n";
    EXPECT_EQ(run.Out, std::string(MsgSettingsSaved) + files[0] + "\nФайл настроек: " + full);
    EXPECT_TRUE(full.ends_with(files[0] + "\n") && full.size() > files[0].size() + 2) << full;

    const std::vector<uint8_t> file = ReadBytes(out + "/" + files[0]);
    ASSERT_EQ(file.size(), 4064u);
    const std::vector<uint8_t>& device = emu.State().Settings;
    EXPECT_EQ(Scramble(file), std::vector<uint8_t>(device.begin() + 32, device.end()));

    // One identify, then every block from 1 to 127 once and in order.
    const auto& requests = emu.State().Requests;
    ASSERT_EQ(requests.size(), 128u);
    EXPECT_EQ(requests[0].Command(), cmdIdentify);
    for (uint16_t b = 1; b <= 127; ++b) {
        EXPECT_EQ(requests[b].Command(), cmdReadBlock);
        EXPECT_EQ(requests[b].Payload(), (std::vector<uint8_t>{static_cast<uint8_t>(b), 0}));
    }
}

// A terminal program used the port before and left software and hardware flow control on it (the system keeps a
// line's settings between opens; Wine keeps them on the terminal). With XON/XOFF the bytes 0x11 and 0x13 of a reply
// would vanish on the way in, and with CTS flow nothing would go out: the backup of settings full of 0x00, 0x11 and
// 0x13 must still be exact.
TEST_F(BackupE2E, FlowControlLeftOnThePortByAnotherProgramIsUndone) {
    std::vector<uint8_t> settings(4096);
    const uint8_t awkward[] = {0x00, 0x11, 0x13, 0x11, 0x13, 0x00};
    for (size_t i = 0; i < settings.size(); ++i)
        settings[i] = awkward[i % sizeof awkward];
    WriteBytes(emu.Dir() + "/settings.bin", settings);
    Start({"--settings", emu.Dir() + "/settings.bin"});
    {
        const int fd = open(emu.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        t.c_iflag |= IXON | IXOFF;
        t.c_cflag |= CRTSCTS;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        close(fd);
    }

    const KxctlResult run = Backup({}, {"-o", out});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    const auto files = KestFilesIn(out);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Scramble(ReadBytes(out + "/" + files[0])), std::vector<uint8_t>(settings.begin() + 32, settings.end()));
}

// Two devices backed up into one folder at the same time, then the first again: every file is kept, and each
// run's line names the file that holds its own device's settings (in one minute: the name, then _2, _3).
TEST(BackupSameFolder, KeepsEveryFileAndNamesEachOne) {
    kxtest::EmuProcess emus[2];
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> settings(4096, static_cast<uint8_t>(0x11 * (i + 1)));
        WriteBytes(emus[i].Dir() + "/settings.bin", settings);
        ASSERT_TRUE(emus[i].Start({"--settings", emus[i].Dir() + "/settings.bin"})) << emus[i].Error();
    }
    const std::string out = emus[0].Dir() + "/out";
    fs::create_directory(out);
    auto backup = [&](int i) { return RunKxctl({"--port", KxctlPort(emus[i].Path()), "backup", "-o", out}); };
    KxctlResult runs[3];
    std::thread second([&] { runs[1] = backup(1); });
    runs[0] = backup(0);
    second.join();
    runs[2] = backup(0);

    std::set<std::string> named;
    for (int r = 0; r < 3; ++r) {
        ASSERT_EQ(runs[r].ExitCode, 0) << runs[r].Err;
        const std::string prefix = MsgSettingsSaved;
        ASSERT_EQ(runs[r].Out.rfind(prefix, 0), 0u) << runs[r].Out;
        // The first line names the file; the next one its whole path.
        const std::string first = runs[r].Out.substr(0, runs[r].Out.find('\n'));
        const std::string name = first.substr(prefix.size());
        named.insert(name);
        const std::vector<uint8_t> image = Scramble(ReadBytes(out + "/" + name));
        EXPECT_EQ(image, std::vector<uint8_t>(SettingsImageSize, static_cast<uint8_t>(r == 1 ? 0x22 : 0x11))) << name;
    }
    EXPECT_EQ(named.size(), 3u);
    EXPECT_EQ(KestFilesIn(out).size(), 3u);
}

// Every way a backup ends early: no file, the outcome's exit code, and the one line that says why (or, for a
// plain Cancel, nothing beyond the progress label).
struct EarlyEnd {
    const char* Name;
    std::vector<std::string> EmuArgs;
    std::vector<std::string> GlobalArgs;
    bool OutputUnderAFile; // -o names a folder below a regular file: the settings file cannot be created
    int Interrupts;        // Ctrl-C presses once the connect loop runs
    int ExitCode;
    std::string LastErrLine;
};

// Shown by name in test output.
void PrintTo(const EarlyEnd& c, std::ostream* os) {
    *os << c.Name;
}

class BackupEarlyEnd : public BackupE2E, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(BackupEarlyEnd, LeavesNoFile) {
    const EarlyEnd& c = GetParam();
    Start(c.EmuArgs);
    std::vector<std::string> after;
    if (c.OutputUnderAFile) {
        WriteBytes(out + "/file", {1});
        after = {"-o", out + "/file/sub"};
    }
    KxctlOptions options;
    options.Interrupts = c.Interrupts;
    // kxctl names the port it connects to where the window says it cannot connect yet.
    options.InterruptAfter = "Подключение к COM";

    const KxctlResult run = Backup(c.GlobalArgs, after, options);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_NE(run.LastErrLine().find(c.LastErrLine), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_TRUE(KestFilesIn(out).empty());
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    for (const auto& r : emu.State().Requests)
        EXPECT_TRUE(r.Command() == cmdIdentify || r.Command() == cmdReadBlock) << int{r.Command()};
}

const EarlyEnd earlyEnds[] = {
    // Identify and blocks 1..49 are answered; block 50 gets no reply on any of the link's three tries.
    {"DeviceStopsAtBlock50", {"--stop-after", "50"}, {}, false, 0, 1, MsgNoConnection},
    {"CtrlCWhileSilent", {"--silent"}, {}, false, 1, 130, "Подключение к COM"},
    {"SecondCtrlCStopsAtOnce", {"--silent"}, {}, false, 2, 130, "Прервано."},
    // The time-out names what the link saw last.
    {"ConnectTimeout",
     {"--silent"},
     {"--connect-timeout", "0.5"},
     false,
     0,
     1,
     "МК не ответил за 0.5 с: RS232. Нет связи. Проверьте правильность соединения PC и устройства."},
    // Checked before the device is touched.
    {"OutputFolderUnderAFile", {}, {}, true, 0, 3, "папки для файла настроек нет"},
};

INSTANTIATE_TEST_SUITE_P(Backup, BackupEarlyEnd, ::testing::ValuesIn(earlyEnds),
                         [](const auto& info) { return std::string(info.param.Name); });

// The device goes away in the middle of the job (the emulator dies, its terminal hangs up): the job ends with the
// link's no-connection text instead of waiting on a dead line.
TEST_F(BackupE2E, DeviceThatVanishesMidJobEndsIt) {
    Start({"--delay-ms", "20"});
    bool killed = false;
    KxctlOptions options;
    options.WhileRunning = [&] {
        if (!killed && emu.LogRequests().size() >= 10) {
            kill(emu.Pid(), SIGKILL);
            killed = true;
        }
    };
    const KxctlResult run = Backup({}, {}, options);
    EXPECT_TRUE(killed);
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    EXPECT_NE(run.LastErrLine().find(MsgNoConnection), std::string::npos) << run.Err;
    EXPECT_TRUE(KestFilesIn(out).empty());
}

TEST_F(BackupE2E, StopsAtTheBlockThatGotNoReply) {
    Start({"--stop-after", "50"});
    const KxctlResult run = Backup({}, {});
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    // Blocks 1..49 answered, then the three tries of block 50, and nothing after them.
    const auto& requests = emu.State().Requests;
    ASSERT_EQ(requests.size(), 53u);
    for (size_t i = 50; i < 53; ++i) {
        EXPECT_EQ(requests[i].Payload(), (std::vector<uint8_t>{50, 0}));
        EXPECT_FALSE(requests[i].Reply.has_value());
    }
}

} // namespace

/*
 * Runs the kxctl command line against an emulated device and checks exit codes, output text and
 * what the device recorded. A loader test starts the emulator, writes a program image into its
 * folder, runs kxctl on its port, and calls Stop() before reading State(). Exit codes separate the
 * outcomes: 0 success, 1 device failure, 2 bad arguments, 3 bad input file, 130 interrupt. The
 * password tests need no emulator; they run kxctl on an ini file in a temporary folder and examine
 * what it stored.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "link/AccessGate.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"
#include "util/IniFls.h"

namespace {

using emu::LoaderEvent;

// The i / 256 term makes pages differ: i * 13 alone repeats every 256 bytes, so byte 0 and byte
// 256 would both be 0. With it byte 256 is 1, and a page stored at the wrong address fails the
// comparison.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 256);
    return bytes;
}

// googletest builds a new fixture object for each test, so no emulator state carries over.
struct LoaderE2E : ::testing::Test {
    kxtest::EmuProcess emu;

    void Start(const std::vector<std::string>& args) { ASSERT_TRUE(emu.Start(args)) << emu.Error(); }
    std::string WriteImage(const std::vector<uint8_t>& bytes) {
        const std::string path = emu.Dir() + "/program.bin";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before kxctl opens the path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Puts --port before the subcommand and args after it; an option that belongs before "loader"
    // needs a direct RunKxctl call.
    KxctlResult Loader(const std::vector<std::string>& args, const KxctlOptions& options = {}) {
        std::vector<std::string> all{"--port", emu.Path(), "loader"};
        all.insert(all.end(), args.begin(), args.end());
        return RunKxctl(all, options);
    }
    void Stop() { ASSERT_TRUE(emu.Stop()) << emu.Error(); }
};

TEST_F(LoaderE2E, LoadsWholePagesAtTheClockDerivedSpeed) {
    Start({"--loader-type", "663"});
    // The 100 bytes after the third full page must not be loaded: only pages 0, 256 and 512 are
    // expected below. The clock gives 7372800 / 1536 = 4800 baud.
    const auto image = Pattern(3 * 256 + 100);
    const KxctlResult run = Loader({WriteImage(image), "--address", "240", "--clock", "7372800", "--type", "663"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "Загрузка окончена.\n");
    Stop();

    const kxtest::EmuState& state = emu.State();
    // After 1 and 2, the group 10, 10, 20 occurs once per page, three times here, and 6 ends the
    // load.
    EXPECT_EQ(state.Commands(240), (std::vector<uint8_t>{1, 2, 10, 10, 20, 10, 10, 20, 10, 10, 20, 6}));
    const auto pages = state.LoaderPages(240);
    ASSERT_EQ(pages.size(), 3u);
    for (uint32_t p = 0; p < 3; ++p) {
        ASSERT_EQ(pages.count(p * 256), 1u) << p;
        EXPECT_EQ(pages.at(p * 256), std::vector<uint8_t>(image.begin() + p * 256, image.begin() + (p + 1) * 256));
    }
}

TEST_F(LoaderE2E, ExtendedLoaderSkipsPageTwoAndWritesTheStartBytes) {
    Start({"--loader-revision", "5", "--start-bytes", "0102030405AA"});
    // Three chunks of 1536 bytes, of which the middle one (1536..3071) must not reach the device.
    const auto image = Pattern(3 * 1536);
    const KxctlResult run = Loader({WriteImage(image), "--address", "241", "--type", "65", "--revision", "5"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "Загрузка окончена.\n");
    Stop();

    const auto pages = emu.State().LoaderPages(241);
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(pages.count(0), 1u);
    ASSERT_EQ(pages.count(2048), 1u);
    std::vector<uint8_t> first(image.begin(), image.begin() + 1536);
    // The same six bytes as --start-bytes above; they replace the start of the first chunk in the
    // expected page.
    const uint8_t start[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xAA};
    std::copy(std::begin(start), std::end(start), first.begin());
    EXPECT_EQ(pages.at(0), first);
    // Page keys are not image offsets here: the third chunk starts at image byte 3072 but is
    // stored under 2048.
    EXPECT_EQ(pages.at(2048), std::vector<uint8_t>(image.begin() + 3072, image.end()));
    EXPECT_TRUE(emu.State().LoaderEvents(241, LoaderEvent::Erase).empty());
}

struct FailureCase {
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* Name;
    std::vector<std::string> EmuArgs;
    std::vector<std::string> LoaderArgs; // after the file
    int ExitCode;
    const char* LastLine;
};

// Shown by name in test output.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.Name;
}

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second ::testing::Test base.
struct LoaderFailures : LoaderE2E, ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoaderFailures, EndWithTheirMessageAndExitCode) {
    const FailureCase& c = GetParam();
    Start(c.EmuArgs);
    // 256 bytes, not empty, so the empty-file refusal with exit code 3 can't hide the failure
    // under test.
    std::vector<std::string> args{WriteImage(Pattern(2 * 128))};
    args.insert(args.end(), c.LoaderArgs.begin(), c.LoaderArgs.end());
    const KxctlResult run = Loader(args);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_EQ(run.LastErrLine(), c.LastLine) << run.Err;
    EXPECT_EQ(run.Out, "");
    Stop();
    // Holds for every row, including SilentAfterErase: the run must fail before a page is
    // recorded.
    EXPECT_TRUE(emu.State().LoaderEvents(240, LoaderEvent::Page).empty());
}

// The first two rows fail in talking to the device (exit 1), the last two on their options (exit
// 2). In ClockOutOfRange, 1e20 / 1536 is about 6.5e16, far above the 4294967295 limit.
INSTANTIATE_TEST_SUITE_P(
    Table, LoaderFailures,
    ::testing::Values(FailureCase{"WrongController",
                                  {"--loader-type", "916"},
                                  {"--address", "240", "--clock", "7372800", "--type", "1172"},
                                  1,
                                  "В устройстве неверный микроконтроллер."},
                      FailureCase{"SilentAfterErase",
                                  {"--loader-type", "916", "--stop-after", "2"},
                                  {"--address", "240", "--clock", "7372800", "--type", "916"},
                                  1,
                                  "RS232. Нет связи. Проверьте правильность соединения PC и устройства."},
                      FailureCase{"MissingClock",
                                  {},
                                  {"--address", "240", "--type", "916"},
                                  2,
                                  "loader: для адреса 240 нужна частота устройства --clock."},
                      FailureCase{"ClockOutOfRange",
                                  {},
                                  {"--address", "240", "--clock", "1e20", "--type", "916"},
                                  2,
                                  "--clock: скорость загрузчика (частота / 1536) вне 0..4294967295 бод."}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(LoaderE2E, ImageTooLongIsABadInputFile) {
    Start({"--loader-type", "2195"});
    // 0x1C00 + 1 is 7169 bytes; the length must be refused before any erase.
    const KxctlResult run =
        Loader({WriteImage(Pattern(0x1C00 + 1)), "--address", "240", "--clock", "7372800", "--type", "2195"});
    EXPECT_EQ(run.ExitCode, 3) << run.Err;
    EXPECT_EQ(run.LastErrLine(), "Что-то длинновата программка-то.");
    Stop();
    EXPECT_TRUE(emu.State().LoaderEvents(240, LoaderEvent::Erase).empty());
}

// The loader would erase the device before finding nothing to load.
TEST_F(LoaderE2E, EmptyFileIsRefusedBeforeTheDeviceIsTouched) {
    Start({});
    const std::string empty = WriteImage({});
    const KxctlResult run = Loader({empty, "--address", "240", "--clock", "7372800", "--type", "663"});
    EXPECT_EQ(run.ExitCode, 3) << run.Err;
    EXPECT_EQ(run.LastErrLine(), empty + ": файл программы пуст, загружать нечего; устройство не тронуто.");
    EXPECT_EQ(run.Out, "");
    Stop();
    // Stricter than looking for erase events: not even one request may have arrived.
    EXPECT_TRUE(emu.State().Requests.empty());
}

TEST_F(LoaderE2E, MissingFileIsABadInputFile) {
    Start({});
    // Nothing creates this file; the path is kept because the message must repeat it.
    const std::string missing = emu.Dir() + "/missing.bin";
    const KxctlResult run = Loader({missing, "--address", "240", "--clock", "7372800", "--type", "663"});
    EXPECT_EQ(run.ExitCode, 3) << run.Err;
    EXPECT_EQ(run.LastErrLine(), "Не могу найти файл " + missing + ".");
}

TEST_F(LoaderE2E, CtrlCDuringThePowerOnWaitCancelsSilently) {
    Start({"--power-on-after", "1000000"});
    KxctlOptions options;
    options.Interrupts = 1;
    // Ties the interrupt to the prompt, so it belongs to the wait and not to program startup.
    options.InterruptAfter = "Включите устройство...";
    const KxctlResult run =
        Loader({WriteImage(Pattern(256)), "--address", "240", "--clock", "7372800", "--type", "663"}, options);
    // 130 is the shell convention for SIGINT, 128 + 2.
    EXPECT_EQ(run.ExitCode, 130) << run.Err;
    // The prompt must still be the last error line, which proves that cancelling printed nothing
    // after it.
    EXPECT_EQ(run.LastErrLine(), "Включите устройство...");
    EXPECT_EQ(run.Out, "");
}

TEST_F(LoaderE2E, ConnectTimeoutGivesUpThePowerOnWait) {
    Start({"--power-on-after", "1000000"});
    // Calls RunKxctl directly because --connect-timeout stands before the subcommand.
    const KxctlResult run = RunKxctl({"--port", emu.Path(), "--connect-timeout", "0.5", "loader",
                                      WriteImage(Pattern(256)), "--address", "241", "--type", "65", "--revision", "1"});
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    EXPECT_EQ(run.LastErrLine(), "Устройство не ответило за 0.5 с.");
}

struct AccessPasswordE2E : ::testing::Test {
    kxtest::TempFolder folder{"kx_password"};
    // Initialized from folder, so it must stay declared after it.
    std::string ini = folder / "kxservice.ini";
    // A file that doesn't exist reads as an empty string.
    std::string IniBytes() const {
        std::ifstream in(ini, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

TEST_F(AccessPasswordE2E, StoresOnlyTheSaltedHashOfTheTypedPassword) {
    KxctlOptions options;
    options.StdinTerminal = true;
    // The password is entered twice, and both lines must match.
    options.StdinText = "Tajna77\nTajna77\n";
    const KxctlResult run = RunKxctl({"--ini", ini, "access-password"}, options);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(IniBytes().find("Tajna77"), std::string::npos);
    TMIniFile store(ini);
    EXPECT_TRUE(VerifyAccessPassword(store, "Tajna77"));
    // Differs only in the case of the first letter, so the check must be case-sensitive.
    EXPECT_FALSE(VerifyAccessPassword(store, "tajna77"));
}

TEST_F(AccessPasswordE2E, RefusesDifferingOrMalformedEntries) {
    // In order: two different entries, a password with a space, one of 11 characters, and input
    // that ends before any entry.
    for (const char* typed : {"Tajna77\nTajna78\n", "two words\ntwo words\n", "abcdefghijk\nabcdefghijk\n", ""}) {
        KxctlOptions options;
        options.StdinText = typed;
        const KxctlResult run = RunKxctl({"--ini", ini, "access-password"}, options);
        EXPECT_EQ(run.ExitCode, 2) << typed << run.Err;
    }
    // All four runs share one ini file, so a single check after the loop covers them all.
    EXPECT_EQ(IniBytes().find("[Access]"), std::string::npos);
}

} // namespace

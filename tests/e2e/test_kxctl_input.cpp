// kxctl's command line against kxemu: files and options it cannot use are refused with their exit code before
// anything reaches the device; identify, tracing, the port table and the file inspection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/KestFile.h"
#include "link/AccessGate.h"
#include "platform/SerialPort.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"
#include "util/IniFls.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Rom(size_t size, uint16_t versionWord) {
    std::vector<uint8_t> bytes(size, 0x5A);
    const uint8_t trailer[7] = {
        5, static_cast<uint8_t>(versionWord), static_cast<uint8_t>(versionWord >> 8), 0x00, 0x00, 0x00, 0x9D};
    std::copy(trailer, trailer + 7, bytes.end() - 7);
    return bytes;
}

struct CommandLineE2E : ::testing::Test {
    kxtest::EmuProcess emu;

    void SetUp() override { ASSERT_TRUE(emu.Start()) << emu.Error(); }
    // "{port}" and "{dir}" in an argument stand for the emulator's terminal and its folder.
    KxctlResult Run(std::vector<std::string> args) {
        for (auto& a : args) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"{port}", KxctlPort(emu.Path())},
                                             std::pair<std::string, std::string>{"{dir}", emu.Dir()}})
                if (auto at = a.find(key); at != std::string::npos)
                    a.replace(at, key.size(), value);
        }
        return RunKxctl(args);
    }
};

struct Refusal {
    const char* Name;
    std::vector<std::string> Args;
    int ExitCode;
    std::string Reason; // part of the one error line
};

// Shown by name in test output.
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.Name;
}

class Refused : public CommandLineE2E, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, BeforeAnythingIsSent) {
    const Refusal& c = GetParam();
    WriteBytes(emu.Dir() + "/short.rom", {5, 0x34, 0x12, 0, 0});
    WriteBytes(emu.Dir() + "/big.kest", std::vector<uint8_t>(5000, 1));
    fs::create_symlink(emu.Dir() + "/nowhere", emu.Dir() + "/gone.kest");
    WriteBytes(emu.Dir() + "/fw.rom", Rom(4096 + 7, 0x1234));
    WriteBytes(emu.Dir() + "/cut.rom", Rom(4096 + 3, 0x1234));
    WriteBytes(emu.Dir() + "/part.rom", Rom(4096 + 100, 0x1234));
    WriteBytes(emu.Dir() + "/reset.rom", Rom(7, 0x1234));
    std::vector<uint8_t> image(SettingsImageSize, 0);
    image[0] = 1;  // one record,
    image[6] = 40; // at device offset 0: inside settings block 0, which no file holds
    WriteBytes(emu.Dir() + "/bad.kest", Scramble(image));
    std::vector<uint8_t> good(SettingsImageSize, 0);
    good[0] = 1;   // one record,
    good[4] = 128; // at device offset 128,
    good[6] = 40;  // 40 bytes long
    WriteBytes(emu.Dir() + "/good.kest", Scramble(good));
    WriteBytes(emu.Dir() + "/empty.kest", Scramble(std::vector<uint8_t>(SettingsImageSize, 0)));
    WriteBytes(emu.Dir() + "/erased.kest", Scramble(std::vector<uint8_t>(SettingsImageSize, 0xFF)));
    std::ofstream(emu.Dir() + "/tty.ini") << "[Ports]\nCOM7=/dev/tty\n";
    WriteBytes(emu.Dir() + "/bad.upgrade", {'v', '=', '1', '\n'});

    const KxctlResult run = Run(c.Args);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_EQ(run.ErrLines().size(), 1u) << run.Err;
    EXPECT_NE(run.LastErrLine().find(c.Reason), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_TRUE(emu.State().Requests.empty());
}

const Refusal refusals[] = {
    {"FlashMissingFile", {"--port", "{port}", "flash", "{dir}/missing.rom"}, 3, "missing.rom: No such file"},
    {"FlashFolder", {"--port", "{port}", "flash", "{dir}"}, 3, "это папка, а не файл."},
    {"FlashShorterThan7Bytes", {"--port", "{port}", "flash", "{dir}/short.rom"}, 3, "короче 7 байт"},
    {"RestoreDanglingName", {"--port", "{port}", "restore", "{dir}/gone.kest", "--yes"}, 3, "No such file"},
    {"RestoreFolder", {"--port", "{port}", "restore", "{dir}", "--yes"}, 3, "это папка, а не файл."},
    {"RestoreTooLarge", {"--port", "{port}", "restore", "{dir}/big.kest", "--yes"}, 3,
     "big.kest слишком велик: 5000 байт, не больше 4096"},
    {"IniMissing", {"--ini", "{dir}/none.ini", "--port", "{port}", "identify"}, 3, "none.ini"},
    {"PortPathAbsent", {"--port", "{dir}/no-such-tty", "identify"}, 4, "порт не найден"},
    {"PortNumberOutOfRange", {"--port", "COM257", "identify"}, 2,
     "--port: номер COM-порта должен быть от 1 до 256: COM257"},
    {"PortNumberNegative", {"--port", "-1", "identify"}, 2, "от 1 до 256: -1"},
    {"PortNameWithJunk", {"--port", "com7x", "identify"}, 2, "от 1 до 256: com7x"},
    {"PortEmpty", {"--port", "", "identify"}, 2, "--port: пустое имя порта"},
    // COM9: /dev/ttyACM8 on Linux, a number without a device link in the Wine prefix of the tests.
    {"PortNumberAbsent", {"--port", "COM9", "identify"}, 4, "COM9 ("},
    {"NoCommand", {"--port", "{port}"}, 2, "kxctl: не задана команда; справка: kxctl --help"},
    {"UnknownCommand", {"--port", "{port}", "erase"}, 2, "kxctl: неизвестная команда: erase; справка: kxctl --help"},
    {"FlashWithoutFile", {"--port", "{port}", "flash"}, 2, "kxctl: не задан FILE; справка: kxctl flash --help"},
    {"ConnectTimeoutNan", {"--connect-timeout", "nan", "--port", "{port}", "identify"}, 2,
     "--connect-timeout: ожидается число секунд больше 0, а не \"nan\""},
    {"ConnectTimeoutWord", {"--connect-timeout", "abc", "--port", "{port}", "identify"}, 2, "а не \"abc\""},
    {"ReplugTimeoutNan", {"--port", "{port}", "upgrade", "{dir}/short.rom", "--replug-timeout", "nan", "--yes"}, 2,
     "--replug-timeout: ожидается число секунд больше 0"},
    {"LoaderClockZero",
     {"--port", "{port}", "loader", "{dir}/short.rom", "--address", "240", "--clock", "0", "--type", "1"}, 2,
     "--clock: ожидается частота в Гц больше 0"},
    {"LoaderFolder", {"--port", "{port}", "loader", "{dir}", "--address", "240", "--clock", "7372800", "--type", "1"}, 3,
     "это папка, а не файл."},
    {"BothDeviceTables", {"info", "{dir}/a.kest", "--fat", "0:", "--device-fat", "{dir}/fat.bin"}, 2,
     "не задаётся вместе с"},
    // Files of the wrong kind, damaged or cut short, each named for what it is.
    {"FlashSettingsFile", {"--port", "{port}", "flash", "{dir}/bad.kest"}, 3, "это файл настроек (.kest), а не прошивки"},
    {"FlashCutShort", {"--port", "{port}", "flash", "{dir}/cut.rom"}, 3, "обрезан: целых страниц 1, после них 3 байт"},
    {"FlashPartOfAPage", {"--port", "{port}", "flash", "{dir}/part.rom"}, 3, "после них 100 байт вместо 7"},
    {"FlashOnlyAReset", {"--port", "{port}", "flash", "{dir}/reset.rom"}, 2, "МК получит только сброс настроек; "},
    {"RestoreFirmwareFile", {"--port", "{port}", "restore", "{dir}/fw.rom", "--yes"}, 3, "это файл прошивки (.rom)"},
    {"RestoreDamagedFile", {"--port", "{port}", "restore", "{dir}/bad.kest", "--yes"}, 3, "начинается раньше блока"},
    {"InfoDamagedFile", {"info", "{dir}/bad.kest"}, 3, "bad.kest повреждён"},
    {"InfoCutShort", {"info", "{dir}/cut.rom"}, 3, "обрезан"},
    {"BackupMissingFolder", {"--port", "{port}", "backup", "-o", "{dir}/none"}, 3, "папки для файла настроек нет"},
    {"UpgradeMissingFolder",
     {"--port", "{port}", "upgrade", "{dir}/fw.rom", "--yes", "--backup-dir", "{dir}/none"},
     3,
     "папки для файла настроек нет"},
    {"UpgradeOnlyAReset", {"--port", "{port}", "upgrade", "{dir}/reset.rom", "--yes"}, 3, "ни одной страницы"},
    {"UpgradeDamagedState",
     {"--port", "{port}", "upgrade", "{dir}/fw.rom", "--yes", "--resume", "{dir}/bad.upgrade"},
     3,
     "bad.upgrade повреждён"},
    // A file that lists no record has nothing to restore: named for what it is, as is a terminal of the user's
    // given as the port.
    {"InfoWithoutRecords", {"info", "{dir}/empty.kest"}, 3,
     "empty.kest нет ни одной записи настроек (файл МК без настроек или повреждён)"},
    {"RestoreErasedDevicesBackup", {"--port", "{port}", "restore", "{dir}/erased.kest", "--yes"}, 3,
     "erased.kest нет ни одной записи настроек (файл МК без настроек или повреждён)"},
    {"TerminalAsPort", {"--port", "/dev/tty", "identify"}, 1, "/dev/tty: это терминал пользователя, а не порт МК"},
    {"TerminalAsIniPort", {"--ini", "{dir}/tty.ini", "--port", "7", "identify"}, 1,
     "/dev/tty: это терминал пользователя, а не порт МК"},
    // Usage errors in Russian, saying what is wrong.
    {"OptionGivenTwice", {"--port", "{port}", "identify", "--port", "{port}"}, 2, "kxctl: --port задан дважды;"},
    {"CyrillicComName", {"--port", "СОМ7", "identify"}, 2, "в «СОМ7» буквы кириллицей; набрано латиницей: COM7"},
    {"JournalLastZero", {"journal", "--last", "0"}, 2, "kxctl: --last: число работ от 1;"},
    {"JournalLastNegative", {"journal", "--last", "-1"}, 2, "kxctl: --last: число работ от 1;"},
    // A question that cannot be asked is a usage matter for every job.
    {"UpgradeWithNoOneToAsk", {"--port", "{port}", "upgrade", "{dir}/fw.rom"}, 2, "--yes"},
    {"RestoreWithNoOneToAsk", {"--port", "{port}", "restore", "{dir}/good.kest"}, 2, "--yes"},
};

INSTANTIATE_TEST_SUITE_P(CommandLine, Refused, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.Name); });

// The link would fall back to another free port; a port named by hand that another program holds is refused.
TEST_F(CommandLineE2E, PortHeldByAnotherProgramIsRefused) {
    if (KxctlUnderWine())
        GTEST_SKIP() << "not applicable under Wine: Wine does not enforce exclusive opens of serial devices (a second "
                        "open with no sharing succeeds there), which Windows itself does";
    platform::OpenError error;
    auto held = platform::OpenSerialDevice(emu.Path(), &error);
    ASSERT_TRUE(held) << error.Text;
    const KxctlResult run = Run({"--port", "{port}", "identify"});
    held.reset();
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    // The holder is named: this test's own process.
    EXPECT_EQ(run.LastErrLine(),
              "COM32 (" + emu.Path() + "): порт занят программой " + std::to_string(::getpid()) + " (e2e_tests).");
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_TRUE(emu.State().Requests.empty());
}

// A user without rights on the port learns why and what to do, at once rather than after a time-out.
TEST_F(CommandLineE2E, APortTheUserMayNotOpenIsExplained) {
    const char* setpriv = "/usr/bin/setpriv";
    if (::geteuid() != 0 || ::access(setpriv, X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run kxctl as a user without rights on the terminal";
    ASSERT_EQ(::chmod(emu.Path().c_str(), 0600), 0);
    KxctlOptions options;
    options.Prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    const KxctlResult run = RunKxctl({"--port", emu.Path(), "--connect-timeout", "20", "identify"}, options);
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    EXPECT_EQ(run.LastErrLine().rfind("Нет прав на порт (Permission denied): установите правило udev", 0), 0u)
        << run.LastErrLine();
    EXPECT_NE(run.LastErrLine().find("dialout"), std::string::npos);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_TRUE(emu.State().Requests.empty());
}

TEST_F(CommandLineE2E, IdentifyPrintsTheDeviceAndTracesEveryFrame) {
    const KxctlResult run = Run({"--port", "{port}", "--trace", "identify"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "тип МК: 5\nслово версии: 4660 (0x1234)\n");
    EXPECT_NE(run.Err.find("> 06 FC 01 00 01 FC\n< 09 FC 01 00 01 05 34 12 AE\n"), std::string::npos) << run.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(emu.State().Commands(), std::vector<uint8_t>{1});
}

TEST_F(CommandLineE2E, IniPortsNameTheDevicePath) {
    const std::string ini = emu.Dir() + "/kx.ini";
    std::ofstream(ini) << "[Ports]\nCOM7=" << emu.Path() << "\n";

    const KxctlResult ports = Run({"--ini", ini, "ports"});
    EXPECT_EQ(ports.ExitCode, 0) << ports.Err;
    const size_t at = ports.Out.find("COM7 ");
    ASSERT_NE(at, std::string::npos) << ports.Out;
    const std::string line = ports.Out.substr(at, ports.Out.find('\n', at) - at);
    EXPECT_NE(line.find(" " + emu.Path() + " "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" свободен")) << line;

    const KxctlResult identify = Run({"--ini", ini, "--port", "COM7", "identify"});
    EXPECT_EQ(identify.ExitCode, 0) << identify.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    // The port list only probes: the only request is the identify.
    EXPECT_EQ(emu.State().Commands(), std::vector<uint8_t>{1});
}

// An INI as Windows' profile functions write it (UTF-16 LE with a mark) and as older Notepad saves it (UTF-8 with a
// mark): its [Ports] and its journal are followed, and the password lands in it without changing its form or
// losing the window's keys. kxctl reads "Auto" and "Port" itself only where the window's settings are followed.
TEST_F(CommandLineE2E, AnIniInUtf16OrUtf8WithAMarkIsFollowedAndKeepsItsForm) {
    std::string device = emu.Path();
    if (KxctlUnderWine()) {
        KxctlPort(emu.Path()); // the prefix's COM7 leads to the emulator
        device = "\\\\?\\COM7";
    }
    for (const bool utf16 : {true, false}) {
        SCOPED_TRACE(utf16 ? "UTF-16 LE" : "UTF-8 with a mark");
        const std::string ini = emu.Dir() + (utf16 ? "/wide.ini" : "/marked.ini");
        const std::string journal = emu.Dir() + (utf16 ? "/wide.jsonl" : "/marked.jsonl");
        // COM7 is the emulator: the prefix's own under Wine, mapped here on Linux.
        const std::string com7 = KxctlUnderWine() ? "" : "COM7=" + emu.Path() + "\r\n";
        const std::string text = "[Common]\r\nAuto=0\r\nJournal=" + journal + "\r\n[RS232]\r\nPort=7\r\n[Ports]\r\n" +
                                 com7 + "COM9=" + device + "\r\n";
        std::string bytes = utf16 ? "\xff\xfe" : "\xef\xbb\xbf";
        for (char c : text) // ASCII only: each character is one UTF-16 unit
            bytes += utf16 ? std::string{c, '\0'} : std::string{c};
        std::ofstream(ini, std::ios::binary) << bytes;

        const KxctlResult backup = Run({"--ini", ini, "--port", "9", "backup", "-o", emu.Dir()});
        EXPECT_EQ(backup.ExitCode, 0) << backup.Err;
        EXPECT_TRUE(std::filesystem::exists(journal)) << "the INI's journal was not written";
        // Without --port, the INI's "Auto" 0 and "Port" 7 choose COM7, as they do for the window.
        const KxctlResult identify = Run({"--ini", ini, "identify"});
        EXPECT_EQ(identify.ExitCode, 0) << identify.Err;
        EXPECT_EQ(identify.Out, "тип МК: 5\nслово версии: 4660 (0x1234)\n");

        KxctlOptions typed;
        typed.StdinText = "Tajna77\nTajna77\n";
        const KxctlResult password = RunKxctl({"--ini", ini, "access-password"}, typed);
        EXPECT_EQ(password.ExitCode, 0) << password.Err;
        std::ifstream in(ini, std::ios::binary);
        const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(after.substr(0, utf16 ? 2 : 3), bytes.substr(0, utf16 ? 2 : 3)) << "the file lost its form";
        if (utf16) {
            EXPECT_EQ(after.size() % 2, 0u);
        }
        TMIniFile store(ini);
        EXPECT_TRUE(VerifyAccessPassword(store, "Tajna77"));
        EXPECT_FALSE(store.ReadBool("Common", "Auto", true));
        EXPECT_EQ(store.ReadInteger("RS232", "Port", 0), 7);
        EXPECT_EQ(store.ReadString("Ports", "COM9", ""), device);
    }
}

// The window's settings: with automatic search off ("Auto=0") a run without --port takes the INI's "Port", as
// the window does, and the doctor names the INI it reads.
TEST_F(CommandLineE2E, WithoutPortTheWindowsAutoAndPortAreFollowed) {
    const std::string ini = emu.Dir() + "/kxservice.ini";
    std::ofstream(ini) << "[Ports]\r\nCOM7=" << emu.Path() << "\r\n[RS232]\r\nPort=7\r\n[Common]\r\nAuto=0\r\n";
    const KxctlResult identify = Run({"--ini", ini, "identify"});
    EXPECT_EQ(identify.ExitCode, 0) << identify.Err;
    EXPECT_EQ(identify.Out, "тип МК: 5\nслово версии: 4660 (0x1234)\n");
    const KxctlResult doctor = Run({"--ini", ini, "doctor"});
    EXPECT_NE(doctor.Out.find(ini), std::string::npos) << doctor.Out;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(emu.State().Commands(), std::vector<uint8_t>{1});
}

// The global options may follow the command; a [Ports] key that is no COM number is named as ignored.
TEST_F(CommandLineE2E, GlobalOptionsAfterTheCommandAndIgnoredPortsKeys) {
    const std::string ini = emu.Dir() + "/kx.ini";
    std::ofstream(ini) << "[Ports]\nCOM7=" << emu.Path() << "\nCOMx=/dev/elsewhere\n";
    const KxctlResult run = Run({"identify", "--ini", ini, "--port", "COM7"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "тип МК: 5\nслово версии: 4660 (0x1234)\n");
    EXPECT_NE(run.Err.find("kxctl: " + ini +
                           ", секция [Ports]: ключ \"COMx\" не номер COM-порта (COM1..COM256), пропущен.\n"),
              std::string::npos)
        << run.Err;
}

// A file whose name starts with a dash is the file where the command takes one, not an unknown option.
TEST_F(CommandLineE2E, AFileNameStartingWithADashIsTheFile) {
    WriteBytes(emu.Dir() + "/-short.rom", {5, 0x34, 0x12, 0, 0});
    KxctlOptions options;
    options.WorkDir = emu.Dir();
    const KxctlResult run = RunKxctl({"flash", "-short.rom", "--port", KxctlPort(emu.Path())}, options);
    EXPECT_EQ(run.ExitCode, 3) << run.Err;
    EXPECT_NE(run.LastErrLine().find("-short.rom"), std::string::npos) << run.Err;
    EXPECT_NE(run.LastErrLine().find("короче 7 байт"), std::string::npos) << run.Err;
}

// Names that would hang a reader or be retried for ever as a port end at once with what they are.
TEST_F(CommandLineE2E, FifosDevicesAndFilesAreNoInputFilesAndNoPorts) {
    if (KxctlUnderWine())
        GTEST_SKIP() << "not applicable under Wine: FIFOs and /dev paths are Linux names";
    const std::string fifo = emu.Dir() + "/fifo.kest";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteBytes(emu.Dir() + "/plain", {1});
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string line;
    } cases[] = {
        {{"--port", emu.Path(), "restore", fifo, "--yes"}, 3, fifo + ": это канал (FIFO), а не файл."},
        {{"--port", emu.Path(), "flash", "/dev/zero"}, 3, "/dev/zero: это устройство, а не файл."},
        {{"--ini", fifo, "--port", emu.Path(), "identify"}, 3, fifo + ": это канал (FIFO), а не файл."},
        {{"--port", "/dev/zero", "identify"}, 1, "/dev/zero: не последовательный порт (Inappropriate ioctl for device)"},
        // Every shell holds /dev/null: it is no port, and nobody is named as holding it.
        {{"--port", "/dev/null", "identify"}, 1, "/dev/null: не последовательный порт (Inappropriate ioctl for device)"},
        {{"--port", emu.Dir() + "/plain", "identify"}, 1,
         emu.Dir() + "/plain: не последовательный порт (Inappropriate ioctl for device)"},
        {{"--port", emu.Dir(), "identify"}, 1, emu.Dir() + ": не последовательный порт (Is a directory)"},
    };
    for (const auto& c : cases) {
        const KxctlResult run = RunKxctl(c.args);
        EXPECT_EQ(run.ExitCode, c.exitCode) << run.Err;
        EXPECT_EQ(run.LastErrLine(), c.line) << run.Err;
    }
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_TRUE(emu.State().Requests.empty());
}

// File inspection needs no device.
struct InfoCase {
    const char* Name;
    std::vector<uint8_t> File;
    std::string FileName;
    std::vector<std::string> Extra;
    int ExitCode;
    std::vector<std::string> Lines; // each must appear on stdout as a whole line
};

// Shown by name in test output.
void PrintTo(const InfoCase& c, std::ostream* os) {
    *os << c.Name;
}

std::vector<uint8_t> Kest(std::vector<uint8_t> fat) {
    fat.resize(4064, 0x33);
    return Scramble(fat);
}

class Info : public ::testing::TestWithParam<InfoCase> {};

TEST_P(Info, DescribesTheFile) {
    const InfoCase& c = GetParam();
    const kxtest::TempFolder temp{"kxctl-info"};
    const fs::path dir = temp.Path();
    WriteBytes((dir / c.FileName).string(), c.File);
    std::vector<uint8_t> deviceFat(96, 0);
    deviceFat[0] = 1;
    deviceFat[4] = 0x2C;
    deviceFat[5] = 0x01; // record 1 at 300, length 2: shorter than its own trailer
    deviceFat[6] = 2;
    WriteBytes((dir / "fat.bin").string(), deviceFat);

    std::vector<std::string> args{"info", (dir / c.FileName).string()};
    for (auto a : c.Extra)
        args.push_back(a == "{fat.bin}" ? (dir / "fat.bin").string() : a);
    const KxctlResult run = RunKxctl(args);
    fs::remove_all(dir);

    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    for (const auto& line : c.Lines)
        EXPECT_NE(("\n" + run.Out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << run.Out;
}

const InfoCase infoCases[] = {
    {"RomWithTrailerAfterThePages",
     Rom(3 * 4096 + 7, 0x1234),
     "a.rom",
     {},
     0,
     {"страниц: 3", "тип МК: 5", "слово версии: 4660 (0x1234)", "базовый адрес: 0x9D000000", "размер порции: 32",
      "адрес первой страницы: 0x1D000000", "адрес последней страницы: 0x1D002000"}},
    {"RomWhoseTrailerEndsTheLastPage",
     Rom(3 * 4096, 0x8001),
     "b.rom",
     {},
     0,
     {"размер: 12288 байт", "страниц: 3", "размер порции: 128", "адрес последней страницы: 0x1D002000"}},
    {"RomWithoutPages", Rom(7, 0x1234), "c.rom", {}, 0, {"страниц: 0", "адреса страниц: нет"}},
    {"KestAlone",
     Kest({2, 0, 0, 0, 128, 0, 40, 0, 176, 0, 20, 0}),
     "d.kest",
     {},
     0,
     {"записей: 2", "запись 1: смещение 128, длина 40", "запись 2: смещение 176, длина 20"}},
    {"KestAcceptedByADeviceTable",
     Kest({2, 0, 0, 0, 128, 0, 40, 0, 176, 0, 20, 0}),
     "e.kest",
     {"--fat", "2:300,40;400,24"},
     0,
     {"запись в МК: принят, записей 2",
      "запись 1: смещение в МК 300, заявленная длина 36, байт 36 со смещения в файле 128",
      "запись 2: смещение в МК 400, заявленная длина 20, байт 16 со смещения в файле 176"}},
    {"KestRefusedByADeviceTable",
     Kest({1, 0, 0, 0, 128, 0, 40, 0}),
     "f.kest",
     {"--device-fat", "{fat.bin}"},
     3,
     {"записей: 1", "запись в МК: отказ"}},
    {"MalformedTableText", Kest({1, 0, 0, 0, 128, 0, 40, 0}), "g.kest", {"--fat", "1:300"}, 2, {}},
    {"NeitherRomNorKest", {1, 2, 3, 4, 5, 6, 7, 8}, "h.bin", {}, 3, {}},
};

INSTANTIATE_TEST_SUITE_P(CommandLine, Info, ::testing::ValuesIn(infoCases),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace

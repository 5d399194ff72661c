// kxservice.exe, the Windows window program, under Wine on the display of scripts/wine-run, against kxemu as
// COM7 of the prefix. kxdriver.exe, in the same prefix and on the same desktop, clicks and answers as a user
// would and takes the screenshots (build-win/screenshots/); the three steps are checked against the emulator's
// state as the Qt window's tests check them.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "app/RomImage.h"
#include "app/SettingsCopies.h"
#include "emu/EmuDevice.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TestImages.h"
#include "util/IniFls.h"
#include "window/MainFormHost.h"

using kxtest::Firmware;
using kxtest::Flashed;
using kxtest::Pattern;
using kxtest::PutLE;
using kxtest::TwoRecordSettingsImage;
using kxtest::TwoRecordTable;

namespace {

namespace fs = std::filesystem;

const std::string MainCaption = "Сервисная программа МК  (Версия 18.04.13)";

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The path by which a Windows program in the prefix reaches a Linux file: C: for what lies in the prefix's drive_c
// (Wine's open dialog says a path into it by way of Z: does not exist), Z: (the root) for anything else.
std::string WinPath(const fs::path& path) {
    const fs::path file = fs::absolute(path).lexically_normal();
    const fs::path driveC = (fs::path(Env("KX_WINE_PREFIX")) / "drive_c").lexically_normal();
    const fs::path inC = file.lexically_relative(driveC);
    std::string win = !inC.empty() && *inC.begin() != ".." ? "C:/" + inC.string() : "Z:" + file.string();
    for (char& c : win)
        if (c == '/')
            c = '\\';
    return win;
}

// The values of the driver's output lines "key: value", in order.
std::vector<std::string> Values(const std::string& out, const std::string& key) {
    std::vector<std::string> values;
    const std::string prefix = key + ": ";
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        if (out.compare(start, prefix.size(), prefix) == 0)
            values.push_back(out.substr(start + prefix.size(), end - start - prefix.size()));
        start = end + 1;
    }
    return values;
}

// A Windows program under Wine, running beside the test; killed if the test leaves it running.
class WineProcess {
public:
    WineProcess() = default;
    WineProcess(const WineProcess&) = delete;
    WineProcess& operator=(const WineProcess&) = delete;
    ~WineProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void Start(const std::vector<std::string>& argv, const fs::path& workDir) {
        pid_ = fork();
        ASSERT_GE(pid_, 0) << std::strerror(errno);
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            if (chdir(workDir.c_str()) != 0)
                _exit(126);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }

    // Its exit code once it has ended within `ms`; -1 when it was ended by a signal, nothing when still running.
    std::optional<int> Wait(int ms) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > limit)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

class KxserviceWine : public ::testing::Test {
protected:
    void SetUp() override {
        if (Env("KX_WINE_KXSERVICE").empty() || Env("KX_WINE_DRIVER").empty() || !KxctlUnderWine())
            GTEST_SKIP() << "the Windows window program's tests: run through scripts/test-wine";
        ASSERT_FALSE(Env("KX_WINE_DISPLAY").empty()) << "no display: run through scripts/wine-run";
        setenv("DISPLAY", Env("KX_WINE_DISPLAY").c_str(), 1);
        // A folder of its own inside the prefix's drive C:, as a user would unpack the program.
        folder = fs::path(Env("KX_WINE_PREFIX")) / "drive_c" /
                 ("kxservice-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::copy_file(Env("KX_WINE_KXSERVICE"), folder / "kxservice.exe");
        WriteBytes(folder / "kxservice.ini", Bytes("[Common]\r\nAuto=0\r\n[RS232]\r\nPort=7\r\n"));
        shots = Env("KX_WINE_SCREENSHOTS");
        if (!shots.empty())
            fs::create_directories(shots);
    }

    static std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

    void StartEmu(const std::vector<std::string>& args) {
        ASSERT_TRUE(emu.Start(args)) << emu.Error();
        ASSERT_EQ(KxctlPort(emu.Path()), "COM7");
    }

    void StartApp(WineProcess& app) { app.Start({Env("KX_WINE_LOADER"), "kxservice.exe"}, folder); }

    // Runs a driver script; each line is one command.
    KxctlResult Drive(const std::string& script) {
        KxctlOptions options;
        options.Program = {Env("KX_WINE_LOADER"), Env("KX_WINE_DRIVER")};
        options.StdinText = script;
        return RunKxctl({}, options);
    }

    static std::string Q(const std::string& word) { return "\"" + word + "\""; }
    // The screenshot argument of a command: nothing when no folder for them was given.
    std::string Shot(const std::string& name) const {
        return shots.empty() ? std::string() : " " + Q(WinPath(fs::path(shots) / (name + ".png")));
    }
    std::string ShotCommand(const std::string& caption, const std::string& name) const {
        return shots.empty() ? std::string() : "shot " + Q(caption) + Shot(name) + " 20000\n";
    }

    // The window up (a cold Wine start takes seconds), its screenshot if named, then the click on one of its
    // step buttons.
    std::string ClickStep(int x, int y, const std::string& shot = "") const {
        return "wait " + Q(MainCaption) + " 60000\n" + (shot.empty() ? "" : ShotCommand(MainCaption, shot)) + "click " +
               Q(MainCaption) + " " + std::to_string(x) + " " + std::to_string(y) + "\n";
    }

    // Closes the main window as the user would and expects the program to end normally.
    void CloseApp(WineProcess& app) {
        const KxctlResult run = Drive("close " + Q(MainCaption) + " 20000\n");
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        EXPECT_EQ(app.Wait(20000), std::optional<int>(0));
    }

    kxtest::EmuProcess emu;
    fs::path folder;
    std::string shots;
};

TEST_F(KxserviceWine, Step1SavesTheDeviceSettingsBesideTheProgram) {
    const std::vector<uint8_t> settings = Pattern(emu::SettingsSize, 3);
    WriteBytes(emu.Dir() + "/settings.bin", settings);
    // Slow enough replies that the progress window stays up for its screenshot.
    StartEmu({"--settings", emu.Dir() + "/settings.bin", "--delay-ms", "20"});
    WineProcess app;
    StartApp(app);

    const KxctlResult run = Drive(ClickStep(204, 164) + ShotCommand("Progress...", "progress_window") +
                                  "answer Information 1 60000" + Shot("step1_information") + "\n");
    ASSERT_EQ(run.ExitCode, 0) << run.Err << run.Out;
    // The step buttons are where they are only if the window has its size at 96 DPI.
    EXPECT_EQ(Values(run.Out, "window"), std::vector<std::string>{"KxServiceMainWindow 810x249"});
    EXPECT_EQ(Values(run.Out, "hit"), std::vector<std::string>{"Button Считать настройки из МК"});
    const std::vector<std::string> answers = Values(run.Out, "answer");
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].rfind(MsgSettingsSaved, 0), 0u) << answers[0];

    std::vector<fs::path> written;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".kest")
            written.push_back(e.path());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(answers[0], MsgSettingsSaved + written[0].filename().string());
    EXPECT_EQ(Scramble(ReadBytes(written[0])), std::vector<uint8_t>(settings.begin() + 32, settings.end()));
    CloseApp(app);

    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_FALSE(emu.State().Finished);
    // Blocks 1 to 127, each read once, after the identify request.
    std::vector<uint8_t> expected(128, emu::cmdReadBlock);
    expected[0] = emu::cmdIdentify;
    EXPECT_EQ(emu.State().Commands(), expected);
}

// The INI in UTF-16 LE with its mark, as Windows' own profile functions write it: its "Auto" 0 and "Port" 7 are
// followed (Step 1 reaches the device on COM7), and at the end the window writes it back in the same form.
TEST_F(KxserviceWine, AnIniInUtf16IsFollowedAndKeepsItsForm) {
    const std::string text = "[Common]\r\nAuto=0\r\n[RS232]\r\nPort=7\r\n";
    std::vector<uint8_t> wide{0xFF, 0xFE};
    for (char c : text) { // ASCII only: each character is one UTF-16 unit
        wide.push_back(static_cast<uint8_t>(c));
        wide.push_back(0);
    }
    WriteBytes(folder / "kxservice.ini", wide);
    StartEmu({});
    WineProcess app;
    StartApp(app);
    const KxctlResult run = Drive(ClickStep(204, 164) + "answer Information 1 60000\n");
    ASSERT_EQ(run.ExitCode, 0) << run.Err << run.Out;
    const std::vector<std::string> answers = Values(run.Out, "answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].rfind(MsgSettingsSaved, 0), 0u) << answers[0];
    CloseApp(app);
    ASSERT_TRUE(emu.Stop()) << emu.Error();

    const std::vector<uint8_t> after = ReadBytes(folder / "kxservice.ini");
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], 0xFF);
    EXPECT_EQ(after[1], 0xFE);
    EXPECT_EQ(after.size() % 2, 0u);
    TMIniFile ini((folder / "kxservice.ini").string());
    EXPECT_FALSE(ini.ReadBool("Common", "Auto", true));
    EXPECT_EQ(ini.ReadInteger("RS232", "Port", 0), 7);
}

// Step 1 pressed while the device is unplugged, the device plugged in a few seconds later: the step opens COM7
// again on each pass and reads the device once it is there.
TEST_F(KxserviceWine, AStepStartedBeforeTheDeviceIsPluggedInReachesIt) {
    const std::string link = emu.Dir() + "/port";
    ASSERT_TRUE(emu.Start({"--link", link})) << emu.Error();
    ASSERT_EQ(KxctlPort(link), "COM7");
    WineProcess app;
    StartApp(app);
    ASSERT_EQ(Drive("wait " + Q(MainCaption) + " 60000\n").ExitCode, 0);
    ASSERT_TRUE(emu.Stop()) << emu.Error(); // unplugged: COM7 leads nowhere

    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_TRUE(emu.Start({"--link", link})) << emu.Error();
    });
    const KxctlResult run = Drive("click " + Q(MainCaption) + " 204 164\nanswer Information 1 60000\n");
    plug.join();
    ASSERT_EQ(run.ExitCode, 0) << run.Err << run.Out;
    const std::vector<std::string> answers = Values(run.Out, "answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].rfind(MsgSettingsSaved, 0), 0u) << answers[0];
    CloseApp(app);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_FALSE(emu.State().Commands().empty());
}

TEST_F(KxserviceWine, Step2LoadsTheFirmwareTypedIntoTheOpenDialog) {
    StartEmu({"--device-type", "5", "--version-word", "0x1234"});
    const std::vector<uint8_t> rom = Firmware(2, 5, 0x1234);
    // Elsewhere than the program's folder: the path typed decides.
    WriteBytes(emu.Dir() + "/new.rom", rom);
    // Without a journal no copy of the device's settings is known: the step asks before the first page.
    WriteBytes(folder / "kxservice.ini", Bytes("[Common]\r\nAuto=0\r\nJournal=\r\n[RS232]\r\nPort=7\r\n"));
    WineProcess app;
    StartApp(app);

    const KxctlResult run =
        Drive(ClickStep(604, 68, "main_window") + "openfile " + Q(WinPath(emu.Dir() + "/new.rom")) + " 30000" +
              Shot("open_firmware") + "\n" + "answer Confirm 6 30000" + Shot("step2_no_copy") + "\n" +
              "answer Information 1 60000" + Shot("step2_information") + "\n");
    ASSERT_EQ(run.ExitCode, 0) << run.Err << run.Out;
    EXPECT_EQ(Values(run.Out, "hit"), std::vector<std::string>{"Button Загрузить прошивку"});
    EXPECT_EQ(Values(run.Out, "filetype"), std::vector<std::string>{"Файлы прошивок (*.rom)"});
    EXPECT_EQ(Values(run.Out, "answer"), (std::vector<std::string>{journal::MsgNoFreshCopy, MsgLoadingDone}));
    CloseApp(app);

    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_TRUE(emu.State().Finished);
    EXPECT_EQ(emu.State().Flash, Flashed(rom, 2));
}

TEST_F(KxserviceWine, Step3WritesTheChosenSettingsFileAfterYes) {
    StartEmu({"--fat", TwoRecordTable});
    // A file made by the same firmware: the same two records, its own contents.
    const std::vector<uint8_t> image = TwoRecordSettingsImage(77);
    WriteBytes(folder / "saved.kest", Scramble(image));
    WineProcess app;
    StartApp(app);

    const KxctlResult run = Drive(ClickStep(604, 164) + "answer Confirm 6 30000" + Shot("step3_confirm") + "\n" +
                                  "openfile " + Q(WinPath(folder / "saved.kest")) + " 30000" + Shot("open_settings") +
                                  "\n" + "answer Information 1 60000" + Shot("step3_information") + "\n");
    ASSERT_EQ(run.ExitCode, 0) << run.Err << run.Out;
    EXPECT_EQ(Values(run.Out, "hit"), std::vector<std::string>{"Button Записать настройки в МК"});
    EXPECT_EQ(Values(run.Out, "filetype"), std::vector<std::string>{"Файлы настроек (*.kest)"});
    EXPECT_EQ(Values(run.Out, "answer"), (std::vector<std::string>{MsgReconnectQuestion, MsgSettingsWritten}));
    CloseApp(app);

    ASSERT_TRUE(emu.Stop()) << emu.Error();
    const std::vector<uint8_t>& area = emu.State().Settings;
    ASSERT_EQ(area.size(), emu::SettingsSize);
    // Each record but its last four bytes, from the file's copy at device offset - 32.
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 128, area.begin() + 164),
              std::vector<uint8_t>(image.begin() + 96, image.begin() + 132));
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 256, area.begin() + 288),
              std::vector<uint8_t>(image.begin() + 224, image.begin() + 256));
}

// The one-run upgrade reached with Ctrl+U: the firmware typed into the open dialog, the question answered, the
// device restarting as the new firmware as soon as its finish reply is out (its line hung up while the window may
// still hold it, the reply sometimes lost with it, and its COM7 gone for a second, sometimes back before the window
// looks for it), the settings back on its new record table, and the report.
TEST_F(KxserviceWine, UpgradeOnCtrlUKeepsTheSettings) {
    // COM7 points at the emulator's own link, which follows it to the terminal it gets after the restart (the
    // terminal's number may change when other programs take terminals meanwhile).
    const std::string link = emu.Dir() + "/port";
    ASSERT_TRUE(emu.Start({"--fat", "2:128,40;400,20", "--replug-after-finish", "1", "--restart-at-once", "--fat-after",
                           "3:200,40;300,24;500,64", "--link", link}))
        << emu.Error();
    ASSERT_EQ(KxctlPort(link), "COM7");
    const std::vector<uint8_t> rom = Firmware(2, 5, 0x1234);
    WriteBytes(emu.Dir() + "/new.rom", rom);
    WineProcess app;
    StartApp(app);

    const KxctlResult run =
        Drive("wait " + Q(MainCaption) + " 60000\n" + "key " + Q(MainCaption) + " Ctrl+U\n" + "openfile " +
              Q(WinPath(emu.Dir() + "/new.rom")) + " 30000\n" + "answer Confirm 6 30000" + Shot("upgrade_confirm") +
              "\n" + "answer Information 1 120000" + Shot("upgrade_report") + "\n");
    ASSERT_EQ(run.ExitCode, 0) << run.Err << run.Out;
    const std::vector<std::string> answers = Values(run.Out, "answer");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0],
              "Прошивка МК будет обновлена из " + WinPath(emu.Dir() + "/new.rom") +
                  "; настройки сохраняются в файл и после перезапуска МК записываются обратно. Продолжить?");
    // Where Step 1 would write it now: in the folder of the file just chosen.
    std::vector<fs::path> written;
    for (const auto& e : fs::directory_iterator(emu.Dir()))
        if (e.path().extension() == ".kest")
            written.push_back(e.path());
    ASSERT_EQ(written.size(), 1u);
    // The driver prints a line break of the box's text as "\n".
    EXPECT_EQ(answers[1].rfind(std::string(MsgUpgradeDone) +
                                   "\\nТип МК: 5; слово версии: 0x1234 -> 0x1234.\\n"
                                   "Записано записей: 2, байт: 52.\\nФайл настроек: " +
                                   WinPath(written[0]) + "\\n",
                               0),
              0u)
        << answers[1];
    CloseApp(app);

    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(emu.State().Flash, Flashed(rom, 2));
    const std::vector<uint8_t> backup = Scramble(ReadBytes(written[0]));
    const std::vector<uint8_t>& settings = emu.State().Settings;
    EXPECT_TRUE(kxtest::HoldsBackup(settings, backup, 2));
}

// Unpacked into a folder with a Cyrillic name ("Сервис МК", which the prefix's ANSI code page cannot hold): the
// INI beside the program is read and written, Step 1 saves beside it, and a second copy still ends quietly.
TEST_F(KxserviceWine, InAFolderWithACyrillicNameKeepsItsIniStep1AndOneCopy) {
    const fs::path cyrillic = folder.parent_path() / fs::u8path("\xd0\xa1\xd0\xb5\xd1\x80\xd0\xb2\xd0\xb8\xd1\x81 "
                                                                "\xd0\x9c\xd0\x9a");
    fs::remove_all(cyrillic);
    fs::create_directories(cyrillic);
    fs::copy_file(folder / "kxservice.exe", cyrillic / "kxservice.exe");
    fs::copy_file(folder / "kxservice.ini", cyrillic / "kxservice.ini");
    folder = cyrillic;
    StartEmu({});
    WineProcess first;
    StartApp(first);
    // Auto=0 and Port=7 come from the INI: with it unread, the search would find no device and say so instead.
    const KxctlResult run = Drive(ClickStep(204, 164) + "answer Information 1 60000\n");
    ASSERT_EQ(run.ExitCode, 0) << run.Err << run.Out;
    const std::vector<std::string> answers = Values(run.Out, "answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].rfind(MsgSettingsSaved, 0), 0u) << answers[0];
    int written = 0;
    for (const auto& e : fs::directory_iterator(folder))
        written += e.path().extension() == ".kest";
    EXPECT_EQ(written, 1);

    WineProcess second;
    StartApp(second);
    EXPECT_EQ(second.Wait(20000), std::optional<int>(0));
    CloseApp(first);
    const std::vector<uint8_t> ini = ReadBytes(folder / "kxservice.ini");
    EXPECT_NE(std::string(ini.begin(), ini.end()).find("[MainWindow]"), std::string::npos); // written at close
    ASSERT_TRUE(emu.Stop()) << emu.Error();
}

// Unpacked under "Program Files" by an installer: the program's folder takes no files (a read-only mount here, which
// Wine cannot write through as root either) and holds the installer's INI. The user's INI goes under %APPDATA% of a
// user folder with a Cyrillic name and starts as the installer's (Auto=0, Port=7: without them the search would find
// no device); Step 1's file goes to Documents\kxservice, and its box names the whole path.
TEST_F(KxserviceWine, AReadOnlyProgramFolderSeedsTheUsersIniAndStep1GoesToDocuments) {
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "a read-only folder needs the mount namespace of scripts/wine-run: " << std::strerror(errno);
    struct Unmount {
        fs::path Folder;
        ~Unmount() { umount2(Folder.c_str(), MNT_DETACH); }
    } unmount{folder};
    const std::vector<uint8_t> installed = ReadBytes(folder / "kxservice.ini");
    // "Сергей": C:\users\Сергей, its roaming application data under it.
    const std::string user = "\xd0\xa1\xd0\xb5\xd1\x80\xd0\xb3\xd0\xb5\xd0\xb9";
    const fs::path profile = fs::path(Env("KX_WINE_PREFIX")) / "drive_c" / "users" / fs::u8path(user);
    fs::remove_all(profile);
    fs::create_directories(profile / "AppData" / "Roaming");
    StartEmu({});
    // Wine sets a program's profile variables from its registry; a Windows parent sets them as a logon would, on
    // the desktop of the tests.
    setenv("LC_ALL", "C.UTF-8", 1);
    WineProcess app;
    app.Start({Env("KX_WINE_LOADER"), "explorer", "/desktop=kxtest,1280x1024", "cmd", "/c",
               "set USERPROFILE=C:\\users\\" + user + "&& set APPDATA=C:\\users\\" + user +
                   "\\AppData\\Roaming&& start /wait kxservice.exe"},
              folder);
    const KxctlResult run = Drive(ClickStep(204, 164) + "answer Information 1 60000\n");
    unsetenv("LC_ALL");
    ASSERT_EQ(run.ExitCode, 0) << run.Err << run.Out;
    const std::vector<std::string> answers = Values(run.Out, "answer");
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].rfind(MsgSettingsSaved, 0), 0u) << answers[0];
    const std::string shown = answers[0].substr(std::string(MsgSettingsSaved).size());
    const size_t at = shown.find("\\Documents\\kxservice\\");
    ASSERT_NE(at, std::string::npos) << shown;
    ASSERT_EQ(shown.rfind("C:\\", 0), 0u) << shown;
    std::string linuxPath = Env("KX_WINE_PREFIX") + "/drive_c/" + shown.substr(3);
    for (char& c : linuxPath)
        c = c == '\\' ? '/' : c;
    EXPECT_TRUE(fs::is_regular_file(fs::u8path(linuxPath))) << linuxPath;
    EXPECT_EQ(fs::path(linuxPath).extension(), ".kest");
    CloseApp(app);

    const fs::path usersIni = profile / "AppData" / "Roaming" / "kxservice" / "kxservice.ini";
    const std::vector<uint8_t> bytes = ReadBytes(usersIni);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("Port=7"), std::string::npos) << text;
    EXPECT_NE(text.find("[MainWindow]"), std::string::npos) << text; // written at close
    EXPECT_EQ(ReadBytes(folder / "kxservice.ini"), installed);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
}

TEST_F(KxserviceWine, SecondStartEndsQuietlyWhileTheFirstRuns) {
    StartEmu({});
    WineProcess first;
    StartApp(first);
    const KxctlResult up = Drive("wait " + Q(MainCaption) + " 60000\n");
    ASSERT_EQ(up.ExitCode, 0) << up.Err;
    const std::vector<uint8_t> ini = ReadBytes(folder / "kxservice.ini");

    WineProcess second;
    StartApp(second);
    EXPECT_EQ(second.Wait(20000), std::optional<int>(0));
    EXPECT_EQ(ReadBytes(folder / "kxservice.ini"), ini);
    // The first is still there and still answers the user.
    CloseApp(first);

    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_TRUE(emu.State().Requests.empty());
}

} // namespace

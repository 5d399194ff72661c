// kxctl.exe's Russian text and Cyrillic file names on a console and in a pipe, under Wine. Started on a
// pseudo-terminal, Wine gives the program a console (its text goes through the console's wide functions); through
// a pipe it writes UTF-8 bytes. Both must read the same.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// Runs argv with a pseudo-terminal as its standard streams; what it showed there, without the terminal's
// control sequences and carriage returns.
std::string OnTerminal(const std::vector<std::string>& argv, int& exitCode) {
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0)
        return "forkpty: " + std::string(std::strerror(errno));
    if (child == 0) {
        setenv("LANG", "C.UTF-8", 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    std::string shown;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            shown.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO: the child and everything it started closed the terminal
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    shown = std::regex_replace(shown, std::regex("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\x07]*\x07|\r"), "");
    return shown;
}

TEST(WineConsole, RussianAndCyrillicNamesReadTheSameOnAConsoleAndInAPipe) {
    if (!KxctlUnderWine())
        GTEST_SKIP() << "the console of Windows: run with KX_WINE_PREFIX and KXCTL_COMMAND";
    kxtest::TempFolder folder;
    // "Прошивки/старая.rom", three bytes: too short for a firmware image, which kxctl says naming the file.
    const fs::path dir = folder.Path() / fs::u8path("\xd0\x9f\xd1\x80\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb2\xd0\xba\xd0\xb8");
    fs::create_directories(dir);
    const std::string rom = (dir / fs::u8path("\xd1\x81\xd1\x82\xd0\xb0\xd1\x80\xd0\xb0\xd1\x8f.rom")).string();
    WriteBytes(rom, {1, 2, 3});

    const KxctlResult piped = RunKxctl({"info", rom});
    ASSERT_EQ(piped.ExitCode, 3) << piped.Err;
    const std::string line = piped.LastErrLine();
    EXPECT_NE(line.find(rom), std::string::npos) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex("[\xd0\xd1][\x80-\xbf]"))) << "no Russian text: " << line;

    std::vector<std::string> argv = KxctlCommand();
    argv.insert(argv.end(), {"info", rom});
    int exitCode = -1;
    std::string shown = OnTerminal(argv, exitCode);
    std::erase(shown, '\n'); // the console wraps a long line at its width
    EXPECT_EQ(exitCode, 3) << shown;
    EXPECT_NE(shown.find(line), std::string::npos) << "the console showed:\n" << shown << "\nthe pipe got:\n" << line;
    EXPECT_EQ(shown.find("\xef\xbf\xbd"), std::string::npos) << shown; // no replacement characters
}

// The three jobs and info on files and folders with Cyrillic names: each lands under, or is read from, the name
// given, which the prefix's ANSI code page cannot hold.
TEST(WinePaths, BackupInfoRestoreAndFlashTakeCyrillicNames) {
    if (!KxctlUnderWine())
        GTEST_SKIP() << "Windows' ANSI code page: run with KX_WINE_PREFIX and KXCTL_COMMAND";
    kxtest::EmuProcess emu;
    ASSERT_TRUE(emu.Start({"--fat", "2:128,40;400,20"})) << emu.Error();
    const std::string port = KxctlPort(emu.Path());
    kxtest::TempFolder folder;
    // "Настройки МК"
    const fs::path settings = folder.Path() / fs::u8path("\xd0\x9d\xd0\xb0\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xb9"
                                                         "\xd0\xba\xd0\xb8 \xd0\x9c\xd0\x9a");
    fs::create_directories(settings);

    const KxctlResult backup = RunKxctl({"--port", port, "backup", "-o", settings.string()});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Err;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(settings))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".kest");
    const std::string kest = files[0].string();

    const KxctlResult info = RunKxctl({"info", kest});
    EXPECT_EQ(info.ExitCode, 0) << info.Err;
    const KxctlResult restore = RunKxctl({"--port", port, "restore", kest, "--yes"});
    EXPECT_EQ(restore.ExitCode, 0) << restore.Err;

    // "Прошивки/новая.rom", one page for the emulator's device type 5.
    const fs::path firmware =
        folder.Path() / fs::u8path("\xd0\x9f\xd1\x80\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb2\xd0\xba\xd0\xb8");
    fs::create_directories(firmware);
    const std::string rom = (firmware / fs::u8path("\xd0\xbd\xd0\xbe\xd0\xb2\xd0\xb0\xd1\x8f.rom")).string();
    std::vector<uint8_t> image(4096 + 7, 0x5A);
    const uint8_t trailer[7] = {5, 0x34, 0x12, 0x00, 0x00, 0x00, 0x9D};
    std::copy(trailer, trailer + 7, image.end() - 7);
    WriteBytes(rom, image);
    const KxctlResult flash = RunKxctl({"--port", port, "flash", rom, "--yes"});
    EXPECT_EQ(flash.ExitCode, 0) << flash.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(emu.State().Flash.size(), 1u);
}

} // namespace

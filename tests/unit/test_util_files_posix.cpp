// What only a POSIX system can show of the bounded reader, the shared INI and the port probe: FIFOs, device files,
// sparse files, two processes, file owners.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "link/AccessGate.h"
#include "platform/FileGuard.h"
#include "platform/Files.h"
#include "platform/SerialPort.h"
#include "platform/posix/SystemRoots.h"
#include "tests/support/TempFolder.h"
#include "util/FileIO.h"
#include "util/IniFls.h"
#include "util/KXError.h"

namespace fs = std::filesystem;

namespace {

std::string RefusalOf(const std::string& path, FileKind kind) {
    try {
        ReadWholeFile(path, kind);
    } catch (const KXError& e) {
        return e.what();
    }
    return "(read)";
}

} // namespace

// None of these may hang or fill memory: each is refused before anything is read from it.
TEST(BoundedReadPosix, FifoDeviceAndSparseGiantAreRefusedAtOnce) {
    kxtest::TempFolder dir;
    const std::string fifo = dir / "settings.kest";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sparse = dir / "giant.kest";
    std::ofstream(sparse).close();
    fs::resize_file(Utf8Path(sparse), 30ull << 30); // sparse: no disk space used
    const struct {
        std::string path;
        FileKind kind;
        std::string text;
    } cases[] = {
        {fifo, FileKind::Settings, fifo + ": это канал (FIFO), а не файл."},
        {fifo, FileKind::Ini, fifo + ": это канал (FIFO), а не файл."},
        {"/dev/zero", FileKind::Firmware, "/dev/zero: это устройство, а не файл."},
        {sparse, FileKind::Settings,
         "файл " + sparse + " слишком велик: " + std::to_string(30ull << 30) + " байт, не больше 4096"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RefusalOf(c.path, c.kind), c.text);
    // The INI store reads a FIFO as an empty file and refuses to open it, rather than waiting for a writer.
    EXPECT_THROW(TMIniFile{fifo}, KXError);
}

// Two processes, as the window and kxctl are: different keys a few hundred times each, and the password now and
// then. Every key of both survives; the password's salt, hash and iterations come from one writer.
TEST(SharedIniPosix, TwoProcessesKeepEveryKey) {
    kxtest::TempFolder dir;
    const std::string path = dir / "kxservice.ini";
    constexpr int Rounds = 200;
    auto writer = [&path](const std::string& name, const std::string& password) {
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        int failed = 0;
        try {
            TMIniFile ini(path);
            for (int i = 0; i < Rounds; ++i) {
                ini.WriteInteger(name, "Key" + std::to_string(i), i);
                if (i % 100 == 0)
                    SetAccessPassword(ini, password);
            }
        } catch (...) {
            failed = 1;
        }
        ::_exit(failed);
    };
    const pid_t first = writer("First", "one1");
    const pid_t second = writer("Second", "two2");
    for (pid_t pid : {first, second}) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const TMIniFile ini(path);
    for (const char* name : {"First", "Second"})
        for (int i = 0; i < Rounds; ++i)
            EXPECT_EQ(ini.ReadInteger(name, "Key" + std::to_string(i), -1), i) << name << " " << i;
    EXPECT_TRUE(VerifyAccessPassword(ini, "one1") || VerifyAccessPassword(ini, "two2"));
}

// Root writing a user's INI leaves it the user's.
TEST(SharedIniPosix, AWriteKeepsTheOwnerAndGroup) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a privileged writer can give a file to another user";
    kxtest::TempFolder dir;
    const std::string path = dir / "kxservice.ini";
    TMIniFile ini(path);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ini.WriteInteger("A", "B", 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What a path is when it is no serial line is told without opening a line; a pseudo-terminal is one.
TEST(PortKindPosix, NonSerialPathsAreNamedAndHaveNoHolder) {
    kxtest::TempFolder dir;
    const std::string plain = dir / "plain";
    std::ofstream(plain) << "x";
    EXPECT_EQ(platform::SerialPathRefusal("/dev/zero").Text, "Inappropriate ioctl for device");
    EXPECT_EQ(platform::SerialPathRefusal(plain).Text, "Inappropriate ioctl for device");
    EXPECT_EQ(platform::SerialPathRefusal(dir.String()).Text, "Is a directory");
    for (const std::string& path : {std::string("/dev/zero"), plain, dir.String()})
        EXPECT_EQ(platform::SerialPathRefusal(path).Kind, platform::OpenFailure::NotSerial) << path;
    EXPECT_EQ(platform::SerialPathRefusal("/dev/ptmx").Kind, platform::OpenFailure::None);
    EXPECT_EQ(platform::SerialPathRefusal(dir / "missing").Kind, platform::OpenFailure::None);
    // Every shell holds /dev/null; it is no port, so nobody is named as holding it.
    EXPECT_EQ(platform::ProcessHoldingPath("/dev/null"), "");
}

namespace {

constexpr uid_t Nobody = 65534;

// Every path the tool writes a file by, as a call that returns the refusal's text ("" when it wrote).
struct Writer {
    const char* Name;
    std::function<std::string(const std::string&)> Write;
};

std::vector<Writer> Writers() {
    const std::vector<uint8_t> bytes = {'x', '\n'};
    return {
        {"replace (state file, INI)",
         [bytes](const std::string& path) {
             std::string error;
             return platform::WriteFileAtomically(path, bytes, error) ? std::string() : error;
         }},
        {"append (journal)",
         [bytes](const std::string& path) {
             std::string error;
             return platform::AppendToFile(path, bytes, error) ? std::string() : error;
         }},
        {"lock (INI lock)",
         [](const std::string& path) {
             std::string error;
             return platform::LockFileExclusive(path, error) ? std::string() : error;
         }},
        {"INI store",
         [](const std::string& path) {
             try {
                 TMIniFile ini(path);
                 ini.WriteString("Common", "Auto", "1");
             } catch (const KXError& e) {
                 return std::string(e.what());
             }
             return std::string();
         }},
    };
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

// Another user's links in a shared folder, one to a private file of his and one to a free name in a folder only
// root may write: no writer goes through either (root least of all); a link of the user's own is followed.
TEST(WritesPosix, NoWriteGoesThroughAnotherUsersLink) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a link to another user";
    kxtest::TempFolder dir;
    const std::string privateFile = dir / "his-private";
    std::ofstream(privateFile) << "his";
    ASSERT_EQ(::mkdir((dir / "root-only").c_str(), 0700), 0);
    const std::string missing = dir / "root-only/created";
    for (const Writer& w : Writers()) {
        SCOPED_TRACE(w.Name);
        for (const std::string& target : {privateFile, missing}) {
            const std::string link = dir / "planted";
            fs::remove(link);
            ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), Nobody, Nobody), 0);
            const std::string refusal = w.Write(link);
            EXPECT_NE(refusal.find("символическая ссылка другого пользователя (UID 65534)"), std::string::npos)
                << refusal;
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(Contents(privateFile), "his");
            EXPECT_FALSE(fs::exists(missing));
        }
        // The user's own link (here root's) leads to the file it names.
        const std::string own = dir / "own";
        fs::remove(own);
        const std::string ownTarget = dir / "own-target";
        fs::remove(ownTarget);
        ASSERT_EQ(::symlink(ownTarget.c_str(), own.c_str()), 0);
        EXPECT_EQ(w.Write(own), "");
        EXPECT_TRUE(fs::is_symlink(own));
        EXPECT_TRUE(fs::is_regular_file(ownTarget));
    }
}

// A FIFO without a reader, a device, a socket and a folder where a file should be: each writer refuses at once by
// what it is, and nothing hangs.
TEST(WritesPosix, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
    kxtest::TempFolder dir;
    const std::string fifo = dir / "journal.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    const struct {
        std::string Path;
        std::string Text;
    } cases[] = {
        {fifo, "это канал (FIFO), а не файл."},
        {"/dev/null", "это устройство, а не файл."},
        {dir / "folder", "это папка, а не файл."},
    };
    for (const Writer& w : Writers())
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(w.Name) + " " + c.Path);
            EXPECT_NE(w.Write(c.Path).find(c.Text), std::string::npos);
        }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// The user's own terminals are never opened as a device's line, and their settings stay as they were: /dev/tty,
// and the terminal the standard input is on (a pseudo-terminal here, put in place of the test's stdin).
TEST(WritesPosix, TheUsersTerminalIsNoPort) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slavePath = ::ptsname(master);
    const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    const int savedStdin = ::dup(STDIN_FILENO);
    ::dup2(slave, STDIN_FILENO);
    platform::OpenError onStdin;
    const bool opened = platform::OpenSerialDevice(slavePath, &onStdin) != nullptr;
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
    EXPECT_FALSE(opened);
    EXPECT_EQ(onStdin.Kind, platform::OpenFailure::NotSerial);
    EXPECT_EQ(onStdin.Text, slavePath + ": это терминал пользователя, а не порт МК");
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    // Off the standard streams the same terminal is a line like any other (kxemu's are such terminals).
    EXPECT_TRUE(platform::OpenSerialDevice(slavePath) != nullptr);

    platform::OpenError tty;
    EXPECT_EQ(platform::OpenSerialDevice("/dev/tty", &tty), nullptr);
    EXPECT_EQ(tty.Text, "/dev/tty: это терминал пользователя, а не порт МК");
    ::close(slave);
    ::close(master);
}

// What only a POSIX system can show of the bounded reader, the shared INI and the port probe: FIFOs, device files,
// sparse files, two processes, file owners.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/AccessGate.h"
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

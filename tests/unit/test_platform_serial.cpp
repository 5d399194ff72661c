// The serial device, port probing and the port table against real pseudo-terminals.
#include <gtest/gtest.h>

#include "tests/support/HeldInChild.h"
#include "tests/support/TempFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/PortTable.h"
#include "platform/SerialPort.h"
#include "platform/posix/SystemRoots.h"

namespace fs = std::filesystem;
using platform::IsPortPathFree;
using platform::LineSettings;
using platform::OpenSerialDevice;
using platform::PortTable;

namespace {

// A pseudo-terminal whose slave nobody has opened yet; the test talks to the port through the master.
struct PtyPair {
    // A constructor cannot use the fatal ASSERT macros, because they return from the function.
    // Failures here are recorded and the test goes on.
    PtyPair() {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        // Both calls must come before anyone opens the slave: the kernel refuses to open a slave
        // that is still locked.
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        char name[128] = {};
        EXPECT_EQ(ptsname_r(master, name, sizeof name), 0);
        slavePath = name;
    }
    ~PtyPair() {
        // A test that closes the master itself sets it to -1, so this does not close a descriptor
        // number that may already belong to something else.
        if (master >= 0)
            close(master);
    }
    // Returns at most count bytes. The result is shorter when nothing arrives for five seconds or
    // the read fails, so callers compare the whole vector instead of checking a status.
    std::vector<uint8_t> ReadMaster(size_t count) {
        std::vector<uint8_t> got;
        while (got.size() < count) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            uint8_t buf[4096];
            // Asking for no more than is still missing leaves later bytes for the next call. For
            // 200000 bytes, full buffers could cover 48 * 4096 = 196608, and the last request
            // would be for 3392.
            const ssize_t n = read(master, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    int master = -1;
    std::string slavePath;
};

// Replaces any earlier content, so a loop can rewrite the same file. The temporary stream is
// closed at the end of its statement, which puts the text on disk before the caller looks. No
// newline is added.
void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Gives the last path component: "/dev/pts/3" becomes "3". Lock files and the sysfs folder in the
// probe tests are named after it.
std::string TtyName(const std::string& path) {
    return fs::path(path).filename().string();
}

} // namespace

TEST(SerialDevice, LineSettingsReadBackWhatTheDriverAccepted) {
    PtyPair pty;
    auto port = OpenSerialDevice(pty.slavePath);
    ASSERT_TRUE(port);
    // The pseudo-terminal driver keeps any speed and the stop bits but forces eight data bits without parity;
    // the read-back must report that, not echo the request.
    const struct {
        // The values stand in the order speed, data bits, parity, stop bits. The last row shows
        // three changes at once: 5 data bits come back as 8, parity 3 as 0 and stop bits 1 as 2.
        LineSettings set, got;
    } cases[] = {
        {{115200, 8, 0, 2}, {115200, 8, 0, 2}},   {{9600, 8, 0, 0}, {9600, 8, 0, 0}},
        {{4800, 8, 0, 2}, {4800, 8, 0, 2}},       {{250000, 8, 0, 0}, {250000, 8, 0, 0}},
        {{3000000, 8, 0, 2}, {3000000, 8, 0, 2}}, {{1200, 7, 2, 0}, {1200, 8, 0, 0}},
        {{2400, 5, 3, 1}, {2400, 8, 0, 2}},
    };
    for (const auto& c : cases) {
        // The speeds differ from row to row, so the speed in a failure message identifies the
        // case.
        SCOPED_TRACE(c.set.BaudRate);
        ASSERT_TRUE(port->SetLine(c.set));
        LineSettings got;
        ASSERT_TRUE(port->GetLine(got));
        EXPECT_EQ(got.BaudRate, c.got.BaudRate);
        EXPECT_EQ(got.ByteSize, c.got.ByteSize);
        EXPECT_EQ(got.Parity, c.got.Parity);
        EXPECT_EQ(got.StopBits, c.got.StopBits);
    }
}

TEST(SerialDevice, RefusesSettingsTheLineCannotTakeAndKeepsThePrevious) {
    PtyPair pty;
    auto port = OpenSerialDevice(pty.slavePath);
    ASSERT_TRUE(port);
    // A known setting goes in first so that there is something to fall back to when the later ones
    // are refused.
    const LineSettings good{115200, 8, 0, 2};
    ASSERT_TRUE(port->SetLine(good));
    // Speed 0 is refused because the driver would take it as a hang-up.
    const LineSettings bad[] = {{0, 8, 0, 2}, {9600, 4, 0, 0}, {9600, 9, 0, 0}, {9600, 8, 5, 0}, {9600, 8, 0, 3}};
    // Each row spoils one field and keeps the others acceptable: speed 0, data bits 4 and 9,
    // parity 5, stop bits 3.
    for (const auto& setting : bad)
        EXPECT_FALSE(port->SetLine(setting));
    LineSettings got;
    ASSERT_TRUE(port->GetLine(got));
    // A refused setting that was partly applied would show here, since four of the bad rows carry
    // speed 9600 and three of them stop bits 0.
    EXPECT_EQ(got.BaudRate, 115200u);
    EXPECT_EQ(got.StopBits, 2);
}

TEST(SerialDevice, RoundTripIsRawAndWholeFrames) {
    PtyPair pty;
    auto port = OpenSerialDevice(pty.slavePath);
    ASSERT_TRUE(port);
    // Bytes a cooked line would translate or act on: CR, NL, ^C, ^S, ^Q, DEL, ^D.
    const std::vector<uint8_t> toPort = {0x0d, 0x0a, 0x03, 0x13, 0x11, 0x7f, 0x04, 0x00, 0xff};
    ASSERT_EQ(write(pty.master, toPort.data(), toPort.size()), static_cast<ssize_t>(toPort.size()));
    std::vector<uint8_t> got;
    // The bytes may arrive in several pieces, so they are gathered until all nine are there. A
    // five-second silence ends the loop and the comparison below then fails.
    while (got.size() < toPort.size() && port->WaitReadable(5000)) {
        uint8_t buf[64];
        const long n = port->Read(buf, sizeof buf);
        // This has to be fatal: with -1 the insert below would get an end pointer before its
        // start.
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, toPort);
    // On an idle line the wait times out and Read returns 0 without blocking. A broken line gives
    // -1 instead.
    EXPECT_FALSE(port->WaitReadable(10));
    uint8_t none[4];
    EXPECT_EQ(port->Read(none, sizeof none), 0);

    // A frame larger than the terminal's buffer: Write must wait for room and deliver every byte in order.
    std::vector<uint8_t> frame(200000);
    // Seven is odd, so each run of 256 bytes goes through all byte values, and i / 256 shifts
    // every run by one. Index 0 gives 0 and index 256 gives 1793, which is 1 as a byte, so a lost
    // or swapped block is noticed.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 7 + i / 256);
    std::vector<uint8_t> received;
    // The master must be drained while Write is running. Reading only after Write returned would
    // leave it waiting for room that nobody makes.
    std::thread reader([&] { received = pty.ReadMaster(frame.size()); });
    EXPECT_TRUE(port->Write(frame.data(), frame.size()));
    // The thread fills received, so it may be looked at only after the join.
    reader.join();
    EXPECT_EQ(received, frame);

    // A pseudo-terminal has no modem lines; the refusal is reported and the line keeps working.
    EXPECT_FALSE(port->SetDTR(true));
    EXPECT_FALSE(port->SetRTS(false));
    EXPECT_TRUE(port->SetQueues(1048576, 1048576));
    const uint8_t after[] = {0x42};
    EXPECT_TRUE(port->Write(after, 1));
    EXPECT_EQ(pty.ReadMaster(1), std::vector<uint8_t>{0x42});
}

TEST(SerialDevice, PurgeReceiveDiscardsPendingInput) {
    PtyPair pty;
    auto port = OpenSerialDevice(pty.slavePath);
    ASSERT_TRUE(port);
    ASSERT_EQ(write(pty.master, "stale", 5), 5);
    // Waiting first makes sure the bytes have reached the port. A purge that ran before their
    // arrival would discard nothing and the test would prove nothing.
    ASSERT_TRUE(port->WaitReadable(5000));
    port->PurgeReceive();
    EXPECT_FALSE(port->WaitReadable(10));
    uint8_t buf[16];
    EXPECT_EQ(port->Read(buf, sizeof buf), 0);
    ASSERT_EQ(write(pty.master, "new", 3), 3);
    ASSERT_TRUE(port->WaitReadable(5000));
    // The buffer has room for both texts, so leftovers of the first would make the count 8 instead
    // of 3.
    EXPECT_EQ(port->Read(buf, sizeof buf), 3);
    EXPECT_EQ(std::memcmp(buf, "new", 3), 0);
}

TEST(SerialDevice, OtherEndClosingIsAFailureNotSilence) {
    PtyPair pty;
    auto port = OpenSerialDevice(pty.slavePath);
    ASSERT_TRUE(port);
    close(pty.master);
    pty.master = -1;
    uint8_t buf[8];
    // A closed line must count as readable, because this sends the caller on to Read, where the
    // failure shows. A false here would look like a timeout.
    EXPECT_TRUE(port->WaitReadable(5000));
    EXPECT_EQ(port->Read(buf, sizeof buf), -1);
    EXPECT_FALSE(port->Write(buf, 1));
}

TEST(SerialDevice, HangUpOfTheDeviceIsAFailure) {
    // A vanished USB device hangs the terminal up: reads then return 0 like an idle line.
    PtyPair pty;
    auto port = OpenSerialDevice(pty.slavePath);
    ASSERT_TRUE(port);
    // The hang-up goes through a second descriptor. The port is already open exclusively, so an
    // ordinary user may be refused here, and the test is then skipped.
    const int other = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other < 0)
        GTEST_SKIP() << "a second open of the terminal needs privileges: " << std::strerror(errno);
    const int rc = ioctl(other, TIOCVHANGUP);
    // Saved at once because the close that follows may change errno.
    const int err = errno;
    close(other);
    if (rc != 0)
        GTEST_SKIP() << "hanging up a terminal needs privileges: " << std::strerror(err);
    EXPECT_TRUE(port->WaitReadable(5000));
    uint8_t buf[8];
    // The port has to tell this 0 from the kernel apart from an idle line and turn it into -1.
    EXPECT_EQ(port->Read(buf, sizeof buf), -1);
}

TEST(SerialDevice, OpenIsExclusiveUntilClosed) {
    PtyPair pty;
    kxtest::TempFolder dir;
    const fs::path link = dir.Path() / "port";
    // The link is a second name for the same terminal: the refusal has to follow the device, not
    // the spelling of its path.
    fs::create_symlink(pty.slavePath, link);
    auto first = OpenSerialDevice(pty.slavePath);
    ASSERT_TRUE(first);
    for (const std::string& path : {pty.slavePath, link.string()}) {
        platform::OpenError error;
        EXPECT_FALSE(OpenSerialDevice(path, &error)) << path;
        EXPECT_EQ(error.Text, std::strerror(EBUSY));
        EXPECT_EQ(error.Kind, platform::OpenFailure::Busy);
        // The holder is named: this very process.
        EXPECT_EQ(error.Holder.rfind(std::to_string(getpid()) + " (", 0), 0u) << error.Holder;
    }
    first.reset();
    // The returned port is a temporary, so it is closed again at the end of this statement.
    EXPECT_TRUE(OpenSerialDevice(link.string()));
}

TEST(SerialDevice, OpenFailuresCarryTheSystemMessage) {
    kxtest::TempFolder dir;
    WriteFile(dir.Path() / "plain", "x");
    // A directory cannot be opened for writing, hence EISDIR. A regular file can be opened but is
    // no terminal, hence ENOTTY. Both count as NotSerial.
    const struct {
        std::string path;
        int err;
        platform::OpenFailure kind;
    } cases[] = {{(dir.Path() / "missing").string(), ENOENT, platform::OpenFailure::NotFound},
                 {(dir.Path() / "plain").string(), ENOTTY, platform::OpenFailure::NotSerial},
                 {dir.Path().string(), EISDIR, platform::OpenFailure::NotSerial}};
    for (const auto& c : cases) {
        platform::OpenError error;
        EXPECT_FALSE(OpenSerialDevice(c.path, &error)) << c.path;
        EXPECT_EQ(error.Text, std::strerror(c.err)) << c.path;
        EXPECT_EQ(error.Kind, c.kind) << c.path;
    }
}

TEST(PortProbe, FreeOnlyWhenNoProcessHoldsThePort) {
    PtyPair pty;
    kxtest::TempFolder dir;
    // The lock folder is empty, so in this test only the open descriptors found under /proc can
    // make the port busy.
    EXPECT_TRUE(IsPortPathFree(pty.slavePath, "/proc", dir.Path()));

    {
        auto own = OpenSerialDevice(pty.slavePath);
        ASSERT_TRUE(own);
        EXPECT_FALSE(IsPortPathFree(pty.slavePath, "/proc", dir.Path()));
    }
    EXPECT_TRUE(IsPortPathFree(pty.slavePath, "/proc", dir.Path()));

    // The descriptor is left open on purpose: it lasts as long as the child, which holds the port
    // until Release.
    kxtest::HeldInChild child([&] { return open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY) >= 0; });
    ASSERT_TRUE(child.Succeeded());
    EXPECT_FALSE(IsPortPathFree(pty.slavePath, "/proc", dir.Path()));
    child.Release();
    EXPECT_TRUE(IsPortPathFree(pty.slavePath, "/proc", dir.Path()));
}

TEST(PortProbe, UucpLockOfALiveProcessHoldsThePort) {
    PtyPair pty;
    kxtest::TempFolder dir;
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    // The child leaves with _exit so that it runs none of the exit handlers and flushes none of
    // the buffers copied from the test program.
    if (dead == 0)
        _exit(0);
    // Reaping is needed, since a zombie still occupies its process number. Afterwards the number
    // belongs to no process.
    waitpid(dead, nullptr, 0);
    char padded[32];
    // Lock files in the UUCP style hold the number right-aligned in ten characters: 1234 is
    // written after six spaces. The second case checks the bare number without a newline.
    std::snprintf(padded, sizeof padded, "%10d\n", static_cast<int>(getpid()));
    const struct {
        std::string content;
        bool free;
    } cases[] = {
        {padded, false},
        {std::to_string(getpid()), false},
        {std::to_string(dead) + "\n", true},
        {"not a pid\n", true},
    };
    // For "/dev/pts/3" the lock is "LCK..3". Every case overwrites this one file.
    const fs::path lock = dir.Path() / ("LCK.." + TtyName(pty.slavePath));
    for (const auto& c : cases) {
        WriteFile(lock, c.content);
        EXPECT_EQ(IsPortPathFree(pty.slavePath, "/proc", dir.Path()), c.free) << c.content;
    }
}

TEST(PortProbe, PhantomLegacyUartIsNotAPort) {
    PtyPair pty;
    kxtest::TempFolder locks, sysfs;
    const fs::path type = sysfs.Path() / "class" / "tty" / TtyName(pty.slavePath) / "type";
    const struct {
        const char* content;
        bool free;
    } cases[] = {{"0\n", false}, {"4\n", true}};
    // This check must precede the loop, which creates the type file: a terminal without that
    // attribute is still a port.
    EXPECT_TRUE(IsPortPathFree(pty.slavePath, "/proc", locks.Path(), sysfs.Path()));
    for (const auto& c : cases) {
        WriteFile(type, c.content);
        EXPECT_EQ(IsPortPathFree(pty.slavePath, "/proc", locks.Path(), sysfs.Path()), c.free) << c.content;
    }
}

TEST(PortProbe, OnlyCharacterDevicesArePorts) {
    PtyPair pty;
    kxtest::TempFolder dir;
    WriteFile(dir.Path() / "plain", "x");
    fs::create_symlink(pty.slavePath, dir.Path() / "good-link");
    // A symlink may be created before its target exists, and here the target never does.
    fs::create_symlink(dir.Path() / "missing", dir.Path() / "dangling");
    const struct {
        fs::path path;
        bool free;
    } cases[] = {
        {dir.Path() / "good-link", true}, {dir.Path() / "plain", false},    {dir.Path(), false},
        {dir.Path() / "missing", false},  {dir.Path() / "dangling", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPortPathFree(c.path.string(), "/proc", dir.Path()), c.free) << c.path;
}

TEST(PortTable, DefaultsAndOverrides) {
    PortTable table;
    // Numbers 1 to 16 map to ttyACM(n-1), 17 to 24 to ttyUSB(n-17) and 25 to 32 to ttyS(n-25).
    // Outside 1 to 32 the default path is empty.
    const struct {
        int n;
        const char* path;
    } defaults[] = {{1, "/dev/ttyACM0"},
                    {16, "/dev/ttyACM15"},
                    {17, "/dev/ttyUSB0"},
                    {24, "/dev/ttyUSB7"},
                    {25, "/dev/ttyS0"},
                    {32, "/dev/ttyS7"},
                    {0, ""},
                    {33, ""},
                    {-1, ""}};
    for (const auto& d : defaults) {
        EXPECT_EQ(table.Path(d.n), d.path) << d.n;
        EXPECT_EQ(PortTable::DefaultPath(d.n), d.path) << d.n;
    }
    table.Override(7, "/dev/serial/by-id/kx");
    table.Override(40, "/dev/serial/by-id/forty"); // past the defaults, as on Windows
    // This number is out of range, so the override is dropped: neither the lookup by number nor
    // the one by path finds it below.
    table.Override(257, "/dev/never");
    EXPECT_EQ(table.Path(7), "/dev/serial/by-id/kx");
    EXPECT_EQ(table.Path(8), "/dev/ttyACM7");
    EXPECT_EQ(table.Path(33), "");
    EXPECT_EQ(table.Path(40), "/dev/serial/by-id/forty");
    EXPECT_EQ(table.NumberOf("/dev/serial/by-id/forty"), 40);
    EXPECT_EQ(table.Path(257), "");
    EXPECT_EQ(table.NumberOf("/dev/serial/by-id/kx"), 7);
    // By default this path belongs to 7, which now points elsewhere, so no number is left for it
    // and the answer is 0.
    EXPECT_EQ(table.NumberOf("/dev/ttyACM6"), 0);
    EXPECT_EQ(table.NumberOf("/dev/ttyUSB3"), 20);
    EXPECT_EQ(table.NumberOf("/dev/never"), 0);
}

TEST(PortTable, NumberOfFollowsLinks) {
    PtyPair pty;
    kxtest::TempFolder dir;
    const fs::path link = dir.Path() / "kxemu-port";
    fs::create_symlink(pty.slavePath, link);
    PortTable table;
    table.Override(5, link.string());
    EXPECT_EQ(table.NumberOf(link.string()), 5);
    EXPECT_EQ(table.NumberOf(pty.slavePath), 5);
    // From here 3 and 5 lead to the same terminal, and the exact spelling decides between them.
    table.Override(3, pty.slavePath);
    EXPECT_EQ(table.NumberOf(link.string()), 5); // as given wins over resolving
    EXPECT_EQ(table.NumberOf(pty.slavePath), 3);
}

TEST(SystemPortProvider, ProbesAndOpensThroughTheTable) {
    PtyPair pty;
    PortTable table;
    table.Override(5, pty.slavePath);
    platform::SystemPortProvider provider(table);
    EXPECT_EQ(provider.PathOf(5), pty.slavePath);
    EXPECT_TRUE(provider.Probe(5));
    // Neither 0 nor 33 has a path in this table, and a number without a path is not a free port.
    EXPECT_FALSE(provider.Probe(0));
    EXPECT_FALSE(provider.Probe(33));
    auto port = provider.Open(5);
    ASSERT_TRUE(port);
    // The provider's own open port counts as busy too, so a probe cannot be used to ask whether
    // this process may open it again.
    EXPECT_FALSE(provider.Probe(5));
    EXPECT_FALSE(provider.Open(5));
    EXPECT_FALSE(provider.Open(40));
    port.reset();
    EXPECT_TRUE(provider.Probe(5));
}

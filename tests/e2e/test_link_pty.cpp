/*
 * Runs the serial link, TKX_RS, against emulated devices on pseudo-terminals that a port table
 * maps to port numbers. Building a link scans that table; the tests then open a port, exchange
 * commands and compare the replies with what the emulator recorded. An emulator's State() is read
 * here only after its Stop() has succeeded.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "link/KX_RS232.h"
#include "platform/PortTable.h"
#include "platform/posix/SystemRoots.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/HeldInChild.h"
#include "tests/support/ScriptedPort.h"
#include "util/UserIO.h"

namespace {

// A port table in which only the numbers a test names lead anywhere.
platform::PortTable TableOf(const std::map<int, std::string>& ports) {
    platform::PortTable table;
    // Every number is first pointed at a path that does not exist, so real ports of the host
    // cannot change the port counts or the fallback order.
    for (int n = 1; n <= platform::MaxPortNumber; ++n)
        table.Override(n, "/nonexistent/kx-test-port" + std::to_string(n));
    for (const auto& [n, path] : ports)
        table.Override(n, path);
    return table;
}

struct PtyLinkFixture : ::testing::Test {
    kxtest::EmuProcess first, second;
    void SetUp() override {
        ASSERT_TRUE(first.Start()) << first.Error();
        // A device type other than the first emulator's 5, so the type byte in a reply tells which
        // device answered.
        ASSERT_TRUE(second.Start({"--device-type", "9", "--version-word", "0x8001"})) << second.Error();
    }
};

TEST_F(PtyLinkFixture, ExchangesWithTheEmulatedDevice) {
    platform::SystemPortProvider ports(TableOf({{5, first.Path()}}));
    TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, nullptr});
    // The scan has already run in the constructor: with 5 as the one usable entry it is counted
    // and preselected, and SetActive below opens it.
    EXPECT_EQ(link.PortCount, 1);
    EXPECT_EQ(link.PortNumber, 5);
    link.SetActive(true);
    ASSERT_TRUE(link.Active());
    EXPECT_EQ(link.BaudRate, 115200u);

    link.ReplyTimeout = 100;
    link.Command(252, 1);
    EXPECT_EQ(link.GetByte(), 5);
    EXPECT_EQ(link.GetWord(), 0x1234);

    link.BeginCommand(252, 5);
    // The payload is the block number, sent low byte first; block 1 is bytes 32 to 63 of the
    // settings.
    link.PutWord(1);
    link.Transact();
    std::vector<uint8_t> block;
    for (int i = 0; i < 32; ++i)
        block.push_back(link.GetByte());
    link.SetActive(false);

    ASSERT_TRUE(first.Stop()) << first.Error();
    const auto& requests = first.State().Requests;
    ASSERT_EQ(requests.size(), 2u);
    // The first byte is the length of the whole frame, and the last makes the sum of all bytes
    // zero modulo 256: 06+FC+01+00+01 is 0x104, and adding FC gives 0x200. The two payload bytes
    // of the next request raise its length to 8.
    EXPECT_EQ(Hex(requests[0].Request), "06 FC 01 00 01 FC");
    EXPECT_EQ(Hex(requests[1].Request), "08 FC 01 00 05 01 00 F5");
    EXPECT_EQ(block, std::vector<uint8_t>(first.State().Settings.begin() + 32, first.State().Settings.begin() + 64));
}

TEST_F(PtyLinkFixture, APortHeldByAnotherProcessFallsBackToTheNextFreeOne) {
    platform::SystemPortProvider ports(TableOf({{5, first.Path()}, {6, second.Path()}}));
    // Must come before the link is built, since the constructor's scan has to find port 5 already
    // taken.
    kxtest::HeldInChild holder([&] { return open(first.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0; });
    ASSERT_TRUE(holder.Succeeded());
    TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, nullptr});
    EXPECT_FALSE(link.PortAvailable[5]);
    EXPECT_TRUE(link.PortAvailable[6]);

    link.OpenPort(5);
    EXPECT_EQ(link.PortNumber, 6);
    link.ReplyTimeout = 100;
    link.Command(252, 1);
    EXPECT_EQ(link.GetByte(), 9); // the second device answered
    link.SetActive(false);
    ASSERT_TRUE(first.Stop());
    EXPECT_TRUE(first.State().Requests.empty());
}

TEST_F(PtyLinkFixture, TheOpenPortIsExclusiveAndAScanReleasesIt) {
    platform::SystemPortProvider ports(TableOf({{5, first.Path()}}));
    TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, nullptr});
    link.OpenPort(5);
    ASSERT_TRUE(link.Active());

    // Held by this process now: busy for everyone, and a second open is refused.
    EXPECT_FALSE(platform::IsPortPathFree(first.Path()));
    platform::OpenError error;
    EXPECT_EQ(platform::OpenSerialDevice(first.Path(), &error), nullptr);
    EXPECT_EQ(error.Kind, platform::OpenFailure::Busy) << error.Text;

    // The scan closes the link's own port first, so port 5 counts as available again instead of
    // busy.
    EXPECT_EQ(link.ScanPorts(), 1);
    EXPECT_FALSE(link.Active());
    EXPECT_TRUE(platform::IsPortPathFree(first.Path()));
    EXPECT_NE(platform::OpenSerialDevice(first.Path()), nullptr);
}

TEST_F(PtyLinkFixture, ASilentOrVanishedDeviceGivesTheNoConnectionText) {
    kxtest::EmuProcess silent;
    ASSERT_TRUE(silent.Start({"--silent"})) << silent.Error();
    platform::SystemPortProvider ports(TableOf({{5, silent.Path()}, {6, first.Path()}}));
    TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, nullptr});
    link.ReplyTimeout = 50;

    link.OpenPort(5);
    try {
        link.Command(252, 1);
        FAIL() << "a silent device answered";
    } catch (const KXError& e) {
        EXPECT_STREQ(e.what(), MsgNoConnection);
    }
    ASSERT_TRUE(silent.Stop());
    EXPECT_EQ(silent.State().Requests.size(), 3u); // three attempts

    // The device goes away while the port is open: the line hangs up, and the link neither hangs nor spins.
    link.OpenPort(6);
    ASSERT_TRUE(first.Stop());
    EXPECT_THROW(link.Command(252, 1), KXError);
}

} // namespace

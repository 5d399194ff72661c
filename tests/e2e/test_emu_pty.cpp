// kxemu on a real pseudo-terminal: it answers frames written to the port, lets go of the port between
// clients, and reports at its end what it received.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "emu/EmuDevice.h"
#include "platform/PortTable.h"
#include "platform/SerialPort.h"
#include "platform/posix/SystemRoots.h"
#include "tests/support/EmuProcess.h"

using Bytes = std::vector<uint8_t>;

namespace {

// SealFrame puts a length in front and a checksum behind. The frame 06 FC 01 00 06 F7 expected in
// the echo test shows both: 06 counts itself too, and the bytes add up to 0x200, whose low byte is
// 0.
Bytes Request(uint8_t address, uint8_t command, const Bytes& payload = {}) {
    Bytes body{address, 0x01, 0x00, command};
    for (uint8_t b : payload)
        body.push_back(b);
    return emu::SealFrame(body);
}

std::unique_ptr<platform::ISerialPort> OpenPort(const std::string& path) {
    platform::OpenError error;
    auto port = platform::OpenSerialDevice(path, &error);
    EXPECT_TRUE(port) << path << ": " << error.Text;
    // A failed open comes back as null, so callers assert before they use the port.
    if (port)
        port->SetLine({115200, 8, 0, 2});
    return port;
}

// Reads one frame (length byte first) and nothing beyond it; whatever came when the wait ran out.
Bytes ReadFrame(platform::ISerialPort& port) {
    Bytes frame;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((frame.empty() || frame.size() < frame[0]) && std::chrono::steady_clock::now() < deadline) {
        // Slices of 100 ms let the loop check the three-second deadline while nothing arrives.
        if (!port.WaitReadable(100))
            continue;
        uint8_t buf[256];
        // The first read takes only the length byte, later ones what is still owed: for 38 bytes,
        // 1 and then at most 37. Asking for more could swallow the reply that follows an echo.
        long n = port.Read(buf, frame.empty() ? 1 : frame[0] - frame.size());
        if (n < 0)
            break;
        frame.insert(frame.end(), buf, buf + n);
    }
    return frame;
}

Bytes Exchange(platform::ISerialPort& port, const Bytes& request) {
    // Leftover bytes would be taken for this reply. For the same reason a second frame of one
    // exchange is fetched with ReadFrame, not another Exchange.
    port.PurgeReceive();
    EXPECT_TRUE(port.Write(request.data(), request.size()));
    return ReadFrame(port);
}

} // namespace

TEST(EmuPty, ServesClientsOneAfterAnotherAndReportsWhatItReceived) {
    kxtest::EmuProcess emu;
    const std::string link = emu.Dir() + "/ttyKX0";
    ASSERT_TRUE(
        emu.Start({"--device-type", "7", "--version-word", "0x8123", "--fat", "2:100,40;140,20", "--link", link}))
        << emu.Error();
    EXPECT_EQ(std::filesystem::read_symlink(link), emu.Path());
    // Nobody holds the port while no client is connected: the scan must see it free.
    EXPECT_TRUE(platform::IsPortPathFree(emu.Path()));

    Bytes block;
    {
        auto port = OpenPort(link);
        ASSERT_TRUE(port);
        EXPECT_FALSE(platform::IsPortPathFree(emu.Path()));
        // The version word 0x8123 travels low byte first, as 23 81, after the device type 07.
        EXPECT_EQ(Exchange(*port, Request(252, 1)), emu::SealFrame({0xFC, 0x01, 0x00, 0x01, 0x07, 0x23, 0x81}));
        Bytes fat = Exchange(*port, Request(252, 5, {1, 0}));
        // Five header bytes, 32 of data and the checksum make 38.
        ASSERT_EQ(fat.size(), 38u);
        EXPECT_EQ(Bytes(fat.begin() + 5, fat.begin() + 17), (Bytes{2, 0, 0, 0, 100, 0, 40, 0, 140, 0, 20, 0}));
        block = {0x11, 0x22, 0x33};
        // Commands 12 and 7 name offset 100 and length 3; command 4 between them carries the
        // bytes. The six-byte replies have no payload, so the effect is checked by reading back.
        EXPECT_EQ(Exchange(*port, Request(252, 12, {100, 0, 3, 0})).size(), 6u);
        EXPECT_EQ(Exchange(*port, Request(252, 4, {0, 0, 3, 0, 0x11, 0x22, 0x33})).size(), 6u);
        EXPECT_EQ(Exchange(*port, Request(252, 7, {100, 0, 3, 0})).size(), 6u);
    }
    EXPECT_TRUE(platform::IsPortPathFree(emu.Path()));
    {
        auto port = OpenPort(emu.Path());
        ASSERT_TRUE(port);
        // Block 3 spans offsets 96 to 127; reading it over a new connection shows that the write
        // outlived the first client.
        Bytes again = Exchange(*port, Request(252, 5, {3, 0}));
        ASSERT_EQ(again.size(), 38u);
        EXPECT_EQ(Bytes(again.begin() + 5 + 4, again.begin() + 5 + 7), block); // offset 100 is byte 4 of block 3
    }
    // The log is written as requests come, not only at the end.
    EXPECT_EQ(emu.LogRequests().size(), 6u);

    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    const kxtest::EmuState& st = emu.State();
    EXPECT_EQ(st.DeviceType, 7);
    EXPECT_EQ(st.VersionWord, 0x8123);
    EXPECT_FALSE(st.Finished);
    EXPECT_EQ(st.Commands(), (Bytes{1, 5, 12, 4, 7, 5}));
    ASSERT_EQ(st.Settings.size(), emu::SettingsSize);
    EXPECT_EQ(Bytes(st.Settings.begin() + 100, st.Settings.begin() + 103), block);
    // Offset 103, just past the block, keeps its pattern: the write did not run over.
    EXPECT_EQ(st.Settings[103], emu::TEmuDevice::RecordPatternByte(1, 3));
    ASSERT_EQ(st.Records.size(), 3u);
    EXPECT_EQ(st.Records[1].Data, block);
}

TEST(EmuPty, LoadsSettingsAndEndsAfterFinishOnceTheHostLetsGo) {
    kxtest::EmuProcess emu;
    Bytes area(emu::SettingsSize);
    // The pattern repeats every 256 bytes, but neighbouring 32-byte blocks differ: block 8 starts
    // with 5, block 9 with 229.
    for (size_t i = 0; i < area.size(); ++i)
        area[i] = static_cast<uint8_t>(i * 31 + 5);
    const std::string file = emu.Dir() + "/settings.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // emulator starts.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(area.data()), area.size());
    ASSERT_TRUE(emu.Start({"--settings", file, "--exit-after-finish", "--echo", "--wire-baud", "115200"}))
        << emu.Error();
    {
        auto port = OpenPort(emu.Path());
        ASSERT_TRUE(port);
        // With the line's echo the request comes back first, then the reply.
        Bytes request = Request(252, 5, {9, 0});
        Bytes echoed = Exchange(*port, request);
        EXPECT_EQ(echoed, request);
        Bytes reply = ReadFrame(*port);
        ASSERT_EQ(reply.size(), 38u);
        EXPECT_EQ(Bytes(reply.begin() + 5, reply.end() - 1), Bytes(area.begin() + 9 * 32, area.begin() + 10 * 32));
        // Request and reply have the same bytes here, so only the second frame shows that an
        // answer followed the echo.
        EXPECT_EQ(Exchange(*port, Request(252, 6)), Request(252, 6));
        EXPECT_EQ(ReadFrame(*port), (Bytes{0x06, 0xFC, 0x01, 0x00, 0x06, 0xF7}));
        EXPECT_TRUE(emu.Running()); // the host still holds the port
    }
    ASSERT_TRUE(emu.WaitExit()) << emu.Error();
    EXPECT_EQ(emu.ExitCode(), 0);
    EXPECT_TRUE(emu.State().Finished);
    EXPECT_EQ(emu.State().Settings, area);
}

TEST(EmuPty, RefusesBadOptionsWithoutStarting) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--fat", "3:128"}, {"--program-results", "0-3"}, {"--start-bytes", "0102"}, {"--no-such-option"}}) {
        // A new process for each option set keeps the exit codes apart.
        kxtest::EmuProcess emu;
        EXPECT_FALSE(emu.Start(args)) << args[0];
        EXPECT_EQ(emu.ExitCode(), 2) << args[0];
    }
}

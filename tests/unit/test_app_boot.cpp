/*
 * Checks the boot command functions byte by byte: the frame each one sends, the reply timeout it
 * leaves on the link, and how it reads or judges the answer. The fixture tests run a real link
 * over a loopback port to the emulated device and capture outgoing frames through the link's
 * OnFrame hook. The identify tests put a scripted port under the link instead, because they need
 * replies of chosen lengths. Refusals, short replies and silence are all expected to come out as
 * KXError.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/BootCommands.h"
#include "app/Maintenance.h"
#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "tests/support/RecordingUI.h"
#include "tests/support/ScriptedPort.h"
#include "util/KXError.h"

namespace {

// The link on COM7 with the emulated device behind it; every frame sent is kept.
struct BootFixture : ::testing::Test {
    RecordingUI ui;
    platform::FakeClock clock;
    emu::LoopbackPortProvider ports{clock};
    emu::TEmuDevice device;
    // Declared after the clock, ports and device, so it is destroyed before them; it holds
    // pointers to the first two.
    std::unique_ptr<TKX_RS> link;
    std::vector<std::vector<uint8_t>> sent;

    void SetUp() override {
        ports.Attach(7, &device);
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        link->OpenPort(7);
        // The hook sees both directions, so replies are filtered out here, and the bytes are
        // copied into a vector of their own.
        link->OnFrame = [this](bool out, const uint8_t* data, size_t len) {
            if (out)
                sent.emplace_back(data, data + len);
        };
    }
};

// Each frame starts with its whole length and ends with a byte that brings the sum of all bytes to
// a multiple of 256. For identify, 06+FC+01+00+01 is 104 hex, so the last byte is FC. Arguments
// follow the command code low byte first: page 1D001000 goes out as 00 10 00 1D. A block read
// sends only the block number, not the size.
TEST_F(BootFixture, EachCommandSendsItsFrameUnderItsTimeout) {
    const uint8_t data[32] = {0xAA, 0xBB, 0xCC};
    // 321: the limit of the sequence, which the caller names.
    struct Case {
        const char* name;
        std::function<void(TKX_RS&)> send;
        std::string frame;
        uint16_t timeout;
    } cases[] = {
        {"identify", [](TKX_RS& l) { boot::Identify(l); }, "06 FC 01 00 01 FC", 100},
        {"read block 1", [](TKX_RS& l) { boot::ReadBlock(l, 1, SettingsBlockSize, 321); }, "08 FC 01 00 05 01 00 F5",
         321},
        {"read block 0", [](TKX_RS& l) { boot::ReadBlock(l, 0, 20, 321); }, "08 FC 01 00 05 00 00 F6", 321},
        {"commit 0/20", [](TKX_RS& l) { boot::CommitRecord(l, 0, 20, 321); }, "0A FC 01 00 07 00 00 14 00 DE", 321},
        {"program page 1D001000", [](TKX_RS& l) { boot::ProgramPage(l, 0x1D001000); }, "0A FC 01 00 14 00 10 00 1D B8",
         800},
        {"begin record 0x120/0x1C", [](TKX_RS& l) { boot::BeginRecord(l, 0x120, 0x1C); },
         "0A FC 01 00 0C 20 01 1C 00 B0", 2000},
        {"write block 2, 3 bytes", [&](TKX_RS& l) { boot::WriteBlock(l, 2, data, 3, 321); },
         "0D FC 01 00 04 02 00 03 00 AA BB CC BC", 321},
        {"finish", [](TKX_RS& l) { boot::Finish(l); }, "06 FC 01 00 06 F7", 500},
    };
    for (const auto& c : cases) {
        sent.clear();
        // No case expects 1234, so a command that forgot to set its timeout would fail the check
        // below.
        link->ReplyTimeout = 1234;
        c.send(*link);
        // Exactly one frame also means that the link did not have to repeat the request.
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(Hex(sent[0]), c.frame) << c.name;
        EXPECT_EQ(link->ReplyTimeout, c.timeout) << c.name;
    }
}

// A chunk frame is 7 bytes longer than its data: four header bytes, the command, the index and the
// closing checksum. The data therefore starts at offset 6 and stops one byte before the end.
TEST_F(BootFixture, ChunkFramesCarryIndexAndBytes) {
    for (size_t size : {size_t{32}, size_t{128}}) {
        std::vector<uint8_t> bytes(size);
        // The values wrap (i = 85 gives 256, stored as 0) but do not repeat within 128 bytes, so
        // shifted or swapped data would show.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 3 + 1);
        sent.clear();
        link->ReplyTimeout = 1234;
        boot::LoadChunk(*link, 7, bytes.data(), size);
        EXPECT_EQ(link->ReplyTimeout, 500);
        ASSERT_EQ(sent.size(), 1u);
        const auto& f = sent[0];
        ASSERT_EQ(f.size(), size + 7) << "39 bytes for 32-byte chunks, 135 for 128";
        EXPECT_EQ(f[4], cmdLoadChunk);
        EXPECT_EQ(f[5], 7);
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + 6, f.end() - 1), bytes);
    }
}

TEST_F(BootFixture, ReadsComeFromTheReply) {
    std::vector<uint8_t> area(64);
    for (size_t i = 0; i < area.size(); ++i)
        area[i] = static_cast<uint8_t>(0x80 + i);
    // Byte i of the area holds 0x80 + i, so block 1 must begin with 0xA0, and the 20-byte read of
    // block 0 must stop after 0x93.
    device.SetSettings(area);
    EXPECT_EQ(boot::ReadBlock(*link, 1, SettingsBlockSize, BlockReadTimeout),
              std::vector<uint8_t>(area.begin() + 32, area.end()));
    EXPECT_EQ(boot::ReadBlock(*link, 0, 20, BlockReadTimeout), std::vector<uint8_t>(area.begin(), area.begin() + 20));

    device.DeviceType = 9;
    // The two bytes differ and the top bit is set, so a swapped byte order or a sign extension
    // would change the result.
    device.VersionWord = 0x8001;
    const IdentifyReply id = boot::Identify(*link);
    EXPECT_EQ(id.DeviceType, 9);
    EXPECT_EQ(id.VersionWord, 0x8001);
}

// An identify reply that cannot carry the device's identity is no answer: a sound frame of a header alone (the
// tail of a reply a killed run left on the line, say) would otherwise give its checksum as the device type.
TEST(BootIdentify, AReplyTooShortForTheIdentityIsNoAnswer) {
    // The identity takes three bytes: the type, then the version low byte first, so 34 12 reads as
    // 0x1234. Two bytes are still too few, and a fourth is ignored.
    struct Case {
        std::vector<uint8_t> payload;
        bool answers;
    } cases[] = {
        {{}, false}, {{5}, false}, {{5, 0x34}, false}, {{5, 0x34, 0x12}, true}, {{5, 0x34, 0x12, 0x99}, true},
    };
    for (const auto& c : cases) {
        RecordingUI ui;
        platform::FakeClock clock;
        ScriptedPortProvider ports(clock);
        ports.Available = {7};
        TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        link.OpenPort(7);
        ports.Last()->Answers.push_back({ReplyFrame(BootloaderAddress, 1, c.payload), 0});
        const std::string label = std::to_string(c.payload.size()) + " payload bytes";
        try {
            const IdentifyReply id = boot::Identify(link);
            // Reached only when no error was thrown, so a short reply that gets accepted fails
            // here; a full reply that gets refused fails in the handler.
            EXPECT_TRUE(c.answers) << label;
            EXPECT_EQ(id.DeviceType, 5) << label;
            EXPECT_EQ(id.VersionWord, 0x1234) << label;
        } catch (const KXError& e) {
            EXPECT_FALSE(c.answers) << label;
            // The text is the one a silent device gives; what sets a short reply apart is found in
            // SystemReason.
            EXPECT_STREQ(e.what(), MsgNoConnection) << label;
            EXPECT_EQ(e.Kind(), ErrorKind::Link) << label;
            EXPECT_NE(e.SystemReason().find(ShortIdentifyReason), std::string::npos) << label;
        }
        EXPECT_EQ(ports.Last()->Written.size(), 1u) << label << ": the frame itself was sound, the link took it";
    }
}

// The connect loop takes a short reply for a device not answering yet and asks again; the step gets the identity
// of the full reply.
TEST(BootIdentify, TheConnectLoopAsksAgainAfterAShortReply) {
    RecordingUI ui;
    platform::FakeClock clock;
    ScriptedPortProvider ports(clock);
    ports.Available = {7};
    // The connect loop opens the port itself, so the answers are queued through this hook and not
    // on a port opened beforehand.
    ports.Prepare = [](ScriptedPort& port) {
        port.Answers.push_back({ReplyFrame(BootloaderAddress, 1), 0});
        port.Answers.push_back({ReplyFrame(BootloaderAddress, 1, {9, 0x01, 0x80}), 0});
    };
    TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, &clock});
    int requests = 0;
    link.OnFrame = [&requests](bool out, const uint8_t*, size_t) { requests += out ? 1 : 0; };
    struct : IStepHost {
        bool ChooseFirmwareFile(std::string&) override { return false; }
        bool ChooseSettingsFile(std::string&) override { return false; }
    } host;
    TMaintenance jobs(link, host);
    jobs.ListDevices = [] { return std::vector<platform::UsbDeviceRecord>{{"1-2", "Kestravionyx Bootloader (COM7)"}}; };
    uint8_t type = 0;
    uint16_t version = 0;

    const StepResult r = jobs.Identify(type, version);

    EXPECT_EQ(r.Result, StepResult::Done);
    EXPECT_EQ(type, 9);
    EXPECT_EQ(version, 0x8001);
    EXPECT_EQ(requests, 2);
    // The retry stays silent: the short first reply must not reach the user as a message.
    EXPECT_TRUE(ui.Messages.empty());
}

// The flags byte is judged before the result byte, and its bit 0 before bit 1: flags 3 with result
// 3 reports low power, not an erase or write failure. The other flag bits are ignored, and results
// 5 and 255 count as programmed.
TEST_F(BootFixture, ProgramPageReplyIsEvaluatedInOrder) {
    struct Case {
        uint8_t flags;
        uint8_t result;
        const char* error; // null: the page is programmed
        int bytesRead;
    } cases[] = {
        {1, 0, "Низкое питание устройства(1).", 1},
        {3, 3, "Низкое питание устройства(1).", 1},
        {2, 1, "Ошибка стирания памяти программ.", 1},
        {0, 1, "Ошибка адресации (1).", 2},
        {0, 2, "Ошибка адресации (2).", 2},
        {0, 3, "Сбой при записи.", 2},
        {0, 4, "Низкое питание устройства(2).", 2},
        {0, 0, nullptr, 2},
        {4, 0, nullptr, 2},
        {0, 5, nullptr, 2},
        {0xFC, 255, nullptr, 2},
    };
    for (const auto& c : cases) {
        // The reply is laid straight into the receive buffer, flags at 5 and result at 6, with
        // reading set to start at the flags; the device takes no part.
        link->RxFrame[5] = c.flags;
        link->RxFrame[6] = c.result;
        link->ReadIndex = 5;
        std::string error;
        try {
            boot::EvaluateProgramPageReply(*link);
        } catch (const KXError& e) {
            error = e.what();
            EXPECT_EQ(e.Kind(), ErrorKind::Link);
        }
        std::string label = "flags " + std::to_string(c.flags) + " result " + std::to_string(c.result);
        EXPECT_EQ(error, c.error ? c.error : "") << label;
        // A refusal by flags leaves the result byte unread, so the index ends at 6; otherwise both
        // bytes are taken and it ends at 7.
        EXPECT_EQ(link->ReadIndex, 5 + c.bytesRead) << label;
    }
}

TEST_F(BootFixture, RefusedProgrammingFailsWithTheDevicesReason) {
    // Flags and result for successive attempts: the first fails as a write error, the second
    // succeeds.
    device.Faults.ProgramResults = {{0, 3}, {0, 0}};
    try {
        boot::ProgramPage(*link, 0x1D000000);
        FAIL() << "no error";
    } catch (const KXError& e) {
        EXPECT_STREQ(e.what(), "Сбой при записи.");
    }
    // The same page goes through on the second call, so a refusal leaves the link usable.
    EXPECT_NO_THROW(boot::ProgramPage(*link, 0x1D000000));
    EXPECT_EQ(device.Flash().count(0x1D000000), 1u);
}

TEST_F(BootFixture, ASilentDeviceFailsWithTheLinksText) {
    // With no reply at all, the read must end in an error and not return an empty or partial
    // block.
    device.Faults.Silent = true;
    try {
        boot::ReadBlock(*link, 1, SettingsBlockSize, BlockReadTimeout);
        FAIL() << "no error";
    } catch (const KXError& e) {
        EXPECT_STREQ(e.what(), MsgNoConnection);
    }
}

} // namespace

// The emulated device as the link sees it: reply frames byte for byte, what the device keeps of each request,
// the injected faults, the state dump, and the loopback port's timing on a fake clock.
#include <gtest/gtest.h>

#include <numeric>

#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "platform/FakeClock.h"
#include "tests/support/EmuState.h"

using emu::TEmuDevice;
using Bytes = std::vector<uint8_t>;

namespace {

// The tests write these four bytes at offset 16 of the settings area, and ResetPending reports
// true once they are there.
constexpr uint8_t ResetMarkerBytes[4] = {0x00, 0x55, 0xFF, 0xAA};

// A request frame as the host builds it: length, address, header word 1, command, payload, checksum.
Bytes Request(uint8_t address, uint8_t command, const Bytes& payload = {}) {
    // The body starts at the address because SealFrame puts the length in front and the checksum
    // behind. Request(252, 5, Word(0)) has a six-byte body, the length byte is 8 since it counts
    // itself and the checksum, the bytes so far add up to 0x10A, and F6 brings the low byte to
    // zero.
    Bytes body{address, 0x01, 0x00, command};
    body.insert(body.end(), payload.begin(), payload.end());
    return emu::SealFrame(body);
}

// Low byte first, the order of 16-bit values on the wire: Word(200) gives C8 00.
Bytes Word(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sends one frame; the reply, or nullopt when the device stays silent.
std::optional<Bytes> Exchange(TEmuDevice& device, const Bytes& frame) {
    // A frame the device does not answer still yields one response, with an empty Reply, so the
    // count of 1 holds for silence too. Frames that are cut up or sent several at a time have to
    // go through Feed directly. The check is an EXPECT because gtest's ASSERT macros need a
    // function returning void.
    auto responses = device.Feed(frame.data(), frame.size(), 0);
    EXPECT_EQ(responses.size(), 1u);
    if (responses.empty() || responses[0].Reply.empty())
        return std::nullopt;
    return responses[0].Reply;
}

// The sum modulo 256 over a whole frame, checksum included; an intact frame gives 0.
unsigned Sum(const Bytes& b) {
    return std::accumulate(b.begin(), b.end(), 0u) & 0xFF;
}

// Values wrap after 255, so Range(256, 9) runs from 9 to 255 and then from 0 to 8.
Bytes Range(size_t n, uint8_t first) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

} // namespace

TEST(EmuDevice, IdentifyRepliesWithTypeAndVersionWord) {
    TEmuDevice device;
    device.DeviceType = 5;
    device.VersionWord = 0x1234;
    // Written out by hand so that the test does not depend on SealFrame: 06+FC+01+00+01 is 0x104,
    // hence the checksum FC. In the reply the version word 0x1234 travels as 34 12.
    auto reply = Exchange(device, {0x06, 0xFC, 0x01, 0x00, 0x01, 0xFC});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{0x09, 0xFC, 0x01, 0x00, 0x01, 0x05, 0x34, 0x12, 0xAE}));
}

TEST(EmuDevice, ReadBlockRepliesWithTheBlockOrNothingPastTheArea) {
    TEmuDevice device;
    Bytes area(emu::SettingsSize);
    // i * 7 alone repeats every 256 bytes, which would make block 8 equal to block 0. The i / 256
    // term tells them apart: offset 256 holds 1 where offset 0 holds 0.
    for (size_t i = 0; i < area.size(); ++i)
        area[i] = uint8_t(i * 7 + i / 256);
    ASSERT_TRUE(device.SetSettings(area));

    // Block 0 as the worked example of the protocol: 08 FC 01 00 05 00 00 F6.
    EXPECT_EQ(Request(252, 5, Word(0)), (Bytes{0x08, 0xFC, 0x01, 0x00, 0x05, 0x00, 0x00, 0xF6}));
    // 0 and 127 are the first and last blocks that can be read. The reply length of 38 is five
    // bytes up to the command, 32 of data and the checksum.
    for (uint16_t block : {0, 1, 77, 127}) {
        SCOPED_TRACE(block);
        auto reply = Exchange(device, Request(252, 5, Word(block)));
        ASSERT_TRUE(reply);
        Bytes data(area.begin() + block * 32, area.begin() + block * 32 + 32);
        EXPECT_EQ(reply->size(), 38u);
        EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 5), (Bytes{38, 0xFC, 0x01, 0x00, 0x05}));
        EXPECT_EQ(Bytes(reply->begin() + 5, reply->end() - 1), data);
        EXPECT_EQ(Sum(*reply), 0u);
    }
    // Block 128 would start at byte 4096. The device sends nothing back, but the request is still
    // logged with the reason in its note.
    EXPECT_FALSE(Exchange(device, Request(252, 5, Word(128))));
    EXPECT_EQ(device.Log().back().Note, "no block 128");
}

TEST(EmuDevice, BlockZeroRewriteWithoutARecordOpensOneAtOffsetZero) {
    TEmuDevice device;
    Bytes before = device.Settings();
    // Twenty bytes are just enough to reach the end of the marker, which replaces the values 16 to
    // 19.
    Bytes block0 = Range(20, 0);
    const Bytes resetMarker{0x00, 0x55, 0xFF, 0xAA};
    std::copy(resetMarker.begin(), resetMarker.end(), block0.begin() + 16);

    // Command 4 carries a block number, a byte count and the data. No command 12 came before it,
    // so the device opens the record itself; that shows up below as a Begin event with Implicit
    // set.
    auto write = Exchange(device, Request(252, 4, Cat(Cat(Word(0), Word(20)), block0)));
    EXPECT_EQ(write, (Bytes{0x06, 0xFC, 0x01, 0x00, 0x04, 0xF9}));
    // Nothing reaches the settings area before the commit.
    EXPECT_EQ(device.Settings(), before);
    Bytes commit = Request(252, 7, Cat(Word(0), Word(20)));
    // The commit names offset and length, both low byte first: 00 00 for offset 0 and 14 00 for 20
    // bytes.
    EXPECT_EQ(commit, (Bytes{0x0A, 0xFC, 0x01, 0x00, 0x07, 0x00, 0x00, 0x14, 0x00, 0xDE}));
    EXPECT_EQ(Exchange(device, commit), (Bytes{0x06, 0xFC, 0x01, 0x00, 0x07, 0xF6}));

    Bytes expected = before;
    std::copy(block0.begin(), block0.end(), expected.begin());
    EXPECT_EQ(device.Settings(), expected);
    // One write and one commit leave three events, as the implicit Begin is recorded ahead of the
    // write that caused it. The ASSERT stops the test before the indexing below could run past the
    // end.
    ASSERT_EQ(device.Records().size(), 3u);
    EXPECT_EQ(device.Records()[0].What, emu::RecordEvent::Begin);
    EXPECT_TRUE(device.Records()[0].Implicit);
    EXPECT_EQ(device.Records()[1].What, emu::RecordEvent::Write);
    EXPECT_EQ(device.Records()[1].Data, block0);
    EXPECT_EQ(device.Records()[2].What, emu::RecordEvent::Commit);
    EXPECT_EQ(device.Records()[2].Second, 20);
}

TEST(EmuDevice, RecordWritesLandAtTheRecordOffsetOnCommitOnly) {
    TEmuDevice device;
    Bytes before = device.Settings();
    Bytes data = Range(40, 0xA0); // blocks 0 (32 bytes) and 1 (8 of 12 announced bytes... and no more)
    // Opens a record of 44 bytes at offset 200, so it covers bytes 200 to 243. Block numbers in
    // the writes that follow count from the start of the record: block 1 lands at 200 + 32 = 232,
    // not at settings byte 32.
    ASSERT_TRUE(Exchange(device, Request(252, 12, Cat(Word(200), Word(44)))));
    ASSERT_TRUE(Exchange(device, Request(252, 4, Cat(Cat(Word(0), Word(32)), Bytes(data.begin(), data.begin() + 32)))));
    ASSERT_TRUE(Exchange(device, Request(252, 4, Cat(Cat(Word(1), Word(8)), Bytes(data.begin() + 32, data.end())))));
    // A read of the record before the commit still sees the old bytes.
    auto read = Exchange(device, Request(252, 5, Word(200 / 32)));
    ASSERT_TRUE(read);
    EXPECT_EQ(Bytes(read->begin() + 5, read->end() - 1), Bytes(before.begin() + 192, before.begin() + 224));
    ASSERT_TRUE(Exchange(device, Request(252, 7, Cat(Word(200), Word(44)))));

    Bytes expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + 200);
    EXPECT_EQ(device.Settings(), expected); // bytes 240..243 of the record were not sent and keep their value

    // First and Second depend on the kind of event: offset and length for Begin and Commit, block
    // number and byte count for Write. Collecting them in one list checks the order of events as
    // well as their values.
    std::vector<std::tuple<emu::RecordEvent::Kind, int, int>> events;
    for (const auto& e : device.Records())
        events.emplace_back(e.What, e.First, e.Second);
    // The parentheses around the expected list are needed, since the preprocessor would otherwise
    // split the macro's arguments at the commas inside the braces.
    EXPECT_EQ(events, (decltype(events){{emu::RecordEvent::Begin, 200, 44},
                                        {emu::RecordEvent::Write, 0, 32},
                                        {emu::RecordEvent::Write, 1, 8},
                                        {emu::RecordEvent::Commit, 200, 44}}));
    EXPECT_FALSE(device.Records()[0].Implicit);
}

// The chunks go out once per case and the program request is then repeated without them, so a late
// success can store the right page only if failed attempts leave the buffer alone.
TEST(EmuDevice, ProgramPageTakesResultsPerAttemptAndKeepsThePageBuffer) {
    struct Case {
        uint16_t chunkSize;
        // Flags and Result in that order, one pair used up by each program request. When the list
        // is exhausted, or empty as in the first case, a default ProgramResult applies and the
        // request succeeds.
        std::vector<emu::ProgramResult> results;
        int attempts; // program requests sent
        bool programmed;
    };
    // Flags 1 and 2 fail an attempt and so do the results 1, 3 and 4 used here, while flag 4 or
    // result 5 does not. Both chunk sizes occur, as the request carries no size field of its own.
    const Case cases[] = {
        {32, {}, 1, true},
        {128, {{0, 3}, {0, 3}, {0, 0}}, 3, true},
        {32, {{1, 0}, {2, 0}, {0, 1}, {0, 4}}, 4, false},
        {128, {{4, 0}}, 1, true}, // other flag bits do not matter
        {32, {{0, 5}}, 1, true},  // results above 4 mean success
    };
    // The key under which Flash() files the page. The requests carry it low byte first, as 00 10
    // 00 1D.
    const uint32_t address = 0x1D001000;
    EXPECT_EQ(Request(252, 20, {0x00, 0x10, 0x00, 0x1D}),
              (Bytes{0x0A, 0xFC, 0x01, 0x00, 0x14, 0x00, 0x10, 0x00, 0x1D, 0xB8}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        TEmuDevice device;
        device.Faults.ProgramResults = c.results;
        Bytes page(emu::PageSize);
        // The shifted term makes the 256-byte stretches of the page differ: offset 0 holds 0 and
        // offset 256 holds 1. With the low byte alone, 128-byte chunks 0 and 2 would be equal and
        // a mix-up would go unnoticed.
        for (size_t i = 0; i < page.size(); ++i)
            page[i] = uint8_t(i ^ (i >> 8));
        // The chunk index counts in units of the chunk's own size, so chunk 3 starts at 96 with
        // 32-byte chunks and at 384 with 128-byte ones.
        for (size_t k = 0; k < emu::PageSize / c.chunkSize; ++k) {
            Bytes payload{uint8_t(k)};
            payload.insert(payload.end(), page.begin() + k * c.chunkSize, page.begin() + (k + 1) * c.chunkSize);
            ASSERT_EQ(Exchange(device, Request(252, 10, payload)), (Bytes{0x06, 0xFC, 0x01, 0x00, 0x0A, 0xF3}));
        }
        bool programmedSoFar = false;
        for (int a = 0; a < c.attempts; ++a) {
            auto reply = Exchange(device, Request(252, 20, {0x00, 0x10, 0x00, 0x1D}));
            ASSERT_TRUE(reply);
            // Mirrors the device's rule for attempts beyond the configured results, so the
            // expected reply can be built from the same values.
            emu::ProgramResult r = a < int(c.results.size()) ? c.results[a] : emu::ProgramResult{};
            EXPECT_EQ(*reply, emu::SealFrame({0xFC, 0x01, 0x00, 0x14, r.Flags, r.Result}));
            // The page has to be absent from flash after a failed attempt and appear with the
            // first successful one.
            programmedSoFar = programmedSoFar || r.Succeeded();
            EXPECT_EQ(device.Flash().count(address), programmedSoFar ? 1u : 0u);
        }
        // An ASSERT, because at() would throw for a missing page.
        ASSERT_EQ(device.Flash().count(address), c.programmed ? 1u : 0u);
        if (c.programmed) {
            EXPECT_EQ(device.Flash().at(address), page);
        }
    }
}

// The limit is where the chunk ends, not its index alone. Index 127 with 32 bytes ends at 4096,
// the end of the page; index 128 with 32 bytes and index 32 with 128 bytes would both start there.
TEST(EmuDevice, ChunkOutsideThePageIsNotAnswered) {
    TEmuDevice device;
    EXPECT_TRUE(Exchange(device, Request(252, 10, Cat({127}, Bytes(32, 1)))));
    EXPECT_FALSE(Exchange(device, Request(252, 10, Cat({128}, Bytes(32, 1)))));
    EXPECT_FALSE(Exchange(device, Request(252, 10, Cat({32}, Bytes(128, 1)))));
}

// NoFinishReply suppresses the answer and not the action: Finished() is true in both rounds.
TEST(EmuDevice, FinishIsMarkedAndAnsweredUnlessConfiguredNot) {
    for (bool noReply : {false, true}) {
        TEmuDevice device;
        device.Faults.NoFinishReply = noReply;
        EXPECT_EQ(Request(252, 6), (Bytes{0x06, 0xFC, 0x01, 0x00, 0x06, 0xF7}));
        auto reply = Exchange(device, Request(252, 6));
        EXPECT_EQ(reply.has_value(), !noReply);
        EXPECT_TRUE(device.Finished());
    }
}

TEST(EmuDevice, FatIsWrittenLittleEndianWithPatternedRecords) {
    TEmuDevice device;
    int32_t count = 0;
    std::vector<emu::FatEntry> entries;
    // The text is a count, then offset,length pairs parted by semicolons. The count is stored as
    // given and need not match the number of pairs: here it is 5 with two pairs.
    ASSERT_TRUE(TEmuDevice::ParseFat("5:128,40;168,24", count, entries));
    EXPECT_EQ(count, 5);
    ASSERT_EQ(entries.size(), 2u);
    device.SetFat(count, entries);
    const Bytes& s = device.Settings();
    // The table starts at settings offset 32 with a four-byte count, followed by a 16-bit offset
    // and a 16-bit length per record. The second record starts at 168 = 128 + 40, right behind the
    // first.
    EXPECT_EQ(Bytes(s.begin() + 32, s.begin() + 44), (Bytes{5, 0, 0, 0, 128, 0, 40, 0, 168, 0, 24, 0}));
    // SetFat also fills the records it lists. The pattern depends on the record number, counted
    // from 1, and on the position within the record.
    for (size_t j = 0; j < 40; ++j)
        ASSERT_EQ(s[128 + j], TEmuDevice::RecordPatternByte(1, j));
    for (size_t j = 0; j < 24; ++j)
        ASSERT_EQ(s[168 + j], TEmuDevice::RecordPatternByte(2, j));
    EXPECT_NE(TEmuDevice::RecordPatternByte(1, 0), TEmuDevice::RecordPatternByte(2, 0));

    // The count is signed and may stand without any pairs; -1 is stored as four FF bytes.
    ASSERT_TRUE(TEmuDevice::ParseFat("-1", count, entries));
    device.SetFat(count, entries);
    EXPECT_EQ(Bytes(device.Settings().begin() + 32, device.Settings().begin() + 36), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // Among the refused texts are a pair without its length, a length of 70000 that does not fit
    // 16 bits, and a wrong separator after the count.
    for (const char* bad : {"", "x", "3:128", "3:128,70000", "3:1,2,3", "3;1,2"})
        EXPECT_FALSE(TEmuDevice::ParseFat(bad, count, entries)) << bad;
}

TEST(EmuDevice, LoadersReplyWithTheirOwnIdentifyLayout) {
    TEmuDevice device;
    // Loader() returns a reference, so the changes made here act on the device itself.
    device.Loader(240).ControllerType = 0x0394;
    emu::LoaderPersonality& ex = device.Loader(241);
    ex.ControllerType = 0x0041;
    ex.Revision = 3;
    ex.StartBytes = {1, 2, 3, 4, 5, 6};
    auto first = Exchange(device, Request(240, 1));
    ASSERT_TRUE(first);
    // At address 240 one byte precedes the controller type in the reply. At 241 the type follows
    // the command directly, and the start bytes close the payload.
    EXPECT_EQ(*first, emu::SealFrame({240, 0x01, 0x00, 0x01, 0x00, 0x94, 0x03}));
    auto second = Exchange(device, Request(241, 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, emu::SealFrame({241, 0x01, 0x00, 0x01, 0x41, 0x00, 0, 0, 0x3A, 0, 1, 2, 3, 4, 5, 6}));
}

TEST(EmuDevice, LoaderIsSilentUntilPoweredOn) {
    TEmuDevice device;
    device.Loader(241).PowerOnAfter = 2;
    // A chunk sent to the unpowered loader is lost and does not count towards PowerOnAfter. With
    // the value 2, two identify requests go unanswered and the third gets a reply.
    EXPECT_FALSE(Exchange(device, Request(241, 10, Cat({0}, Bytes(128, 1)))));
    EXPECT_FALSE(Exchange(device, Request(241, 1)));
    EXPECT_FALSE(Exchange(device, Request(241, 1)));
    EXPECT_TRUE(Exchange(device, Request(241, 1)));
    EXPECT_TRUE(Exchange(device, Request(241, 10, Cat({0}, Bytes(128, 1)))));
    // The other loader has a power switch of its own.
    EXPECT_TRUE(Exchange(device, Request(240, 1)));
}

TEST(EmuDevice, LoaderLogsChunksAndProgramsPagesAtTheirAddress) {
    TEmuDevice device; // the loader at 240 is a type 663: 256-byte pages
    ASSERT_TRUE(Exchange(device, Request(240, 2)));
    Bytes page = Range(256, 9);
    // Two chunks of 128 bytes fill the 256-byte page, so both have to arrive before the program
    // request.
    for (uint8_t c = 0; c < 2; ++c)
        ASSERT_TRUE(
            Exchange(device, Request(240, 10, Cat({c}, Bytes(page.begin() + c * 128, page.begin() + c * 128 + 128)))));
    // Loader page addresses have three bytes, low byte first: 00 02 01 is 0x010200, the key
    // expected below.
    ASSERT_TRUE(Exchange(device, Request(240, 20, {0x00, 0x02, 0x01})));
    ASSERT_TRUE(Exchange(device, Request(240, 6)));

    kxtest::EmuState st = kxtest::StateOf(device);
    auto chunks = st.LoaderEvents(240, emu::LoaderEvent::Chunk);
    ASSERT_EQ(chunks.size(), 2u);
    // For a chunk event Value is the index sent in front of the data.
    EXPECT_EQ(chunks[1].Value, 1u);
    EXPECT_EQ(chunks[1].Bytes, Bytes(page.begin() + 128, page.end()));
    auto pages = st.LoaderPages(240);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages.begin()->first, 0x010200u);
    EXPECT_EQ(pages.begin()->second, page);
    EXPECT_EQ(st.LoaderEvents(240, emu::LoaderEvent::Erase).size(), 1u);
    EXPECT_EQ(st.LoaderEvents(240, emu::LoaderEvent::End).size(), 1u);
    EXPECT_TRUE(st.LoaderPages(241).empty());
}

TEST(EmuDevice, FaultsShapeTheReplies) {
    // The identify reply of a device with default type and version, which is why the cases set
    // nothing but faults.
    const Bytes good = emu::SealFrame({0xFC, 0x01, 0x00, 0x01, 0x05, 0x34, 0x12});
    const Bytes busy{0x06, 0xFC, 0x01, 0x00, 0xFF, 0xFE};
    struct Case {
        const char* name;
        void (*setup)(emu::FaultConfig&);
        // In the table an empty pair of braces is an empty optional, meaning no reply at all, and
        // not a reply of zero bytes.
        std::vector<std::optional<Bytes>> replies; // to four identify requests
    };
    Bytes bad = good;
    // One more than the right checksum, AF instead of AE; the rest of the frame is intact.
    bad.back()++;
    // Half of nine bytes rounds down to four, so the reply breaks off before the command byte.
    const Bytes half(good.begin(), good.begin() + good.size() / 2);
    // A positive BusyCount covers that many requests and then normal replies resume, while -1 has
    // no end. StopAfter works the other way round: three good replies, then silence.
    const Case cases[] = {
        {"none", [](emu::FaultConfig&) {}, {good, good, good, good}},
        {"silent", [](emu::FaultConfig& f) { f.Silent = true; }, {{}, {}, {}, {}}},
        {"busy all", [](emu::FaultConfig& f) { f.BusyCount = -1; }, {busy, busy, busy, busy}},
        {"busy 2", [](emu::FaultConfig& f) { f.BusyCount = 2; }, {busy, busy, good, good}},
        {"bad checksum", [](emu::FaultConfig& f) { f.BadChecksum = true; }, {bad, bad, bad, bad}},
        {"cut off", [](emu::FaultConfig& f) { f.CutOff = true; }, {half, half, half, half}},
        {"stop after 3", [](emu::FaultConfig& f) { f.StopAfter = 3; }, {good, good, good, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEmuDevice device;
        c.setup(device.Faults);
        for (const auto& expected : c.replies)
            EXPECT_EQ(Exchange(device, Request(252, 1)), expected);
        // Requests are logged whatever the fault does to the reply, even when the device stays
        // silent.
        EXPECT_EQ(device.Log().size(), 4u);
    }
}

TEST(EmuDevice, BusyRequestsAreNotCarriedOut) {
    TEmuDevice device;
    device.Faults.BusyCount = 1;
    // Finish serves as the probe because it leaves a visible mark: the busy reply, with FF in
    // place of the command, must come without Finished() being set.
    EXPECT_EQ(Exchange(device, Request(252, 6)), (Bytes{0x06, 0xFC, 0x01, 0x00, 0xFF, 0xFE}));
    EXPECT_FALSE(device.Finished());
}

TEST(EmuDevice, AssemblesFramesFromPiecesAndDropsBrokenOnes) {
    TEmuDevice device;
    Bytes identify = Request(252, 1);
    Bytes corrupt = identify;
    // The command changes but the checksum does not. The length byte stays right, so the device
    // still finds the start of the next frame.
    corrupt[4] = 2;
    Bytes stream = Cat(Cat(corrupt, identify), identify);
    // Split in awkward places: a frame spans two feeds.
    auto a = device.Feed(stream.data(), 4, 1000);
    // The stream is 18 bytes in three frames of six. This feed brings bytes 4 to 13: it completes
    // the corrupt frame and the first good one and leaves two bytes of the last, which the next
    // feed finishes.
    auto b = device.Feed(stream.data() + 4, 10, 2000);
    auto c = device.Feed(stream.data() + 14, stream.size() - 14, 3000);
    EXPECT_TRUE(a.empty());
    ASSERT_EQ(b.size(), 2u);
    // The corrupt frame takes up a response of its own with an empty Reply, so responses stay in
    // step with the frames received.
    EXPECT_TRUE(b[0].Reply.empty());
    EXPECT_FALSE(b[1].Reply.empty());
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(device.Log()[0].Note, "bad checksum");
    EXPECT_EQ(device.Log()[0].Request, corrupt);

    // The rest of a frame that comes after the receiver gave up starts a new (and here broken) frame.
    auto d = device.Feed(identify.data(), 3, 10000);
    // Feed takes its time in microseconds and FrameGapMs is in milliseconds, hence the factor
    // 1000. One millisecond beyond the gap is enough to drop the three waiting bytes, which leaves
    // a log note but no response.
    auto e = device.Feed(identify.data() + 3, 3, 10000 + 1000 * (device.FrameGapMs + 1));
    EXPECT_TRUE(d.empty());
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(device.Log().back().Note, "incomplete frame dropped");
}

TEST(EmuDevice, AnswersTheAddressQueryWithItsOwnAddress) {
    TEmuDevice device;
    // A request to address 0 is answered with the device's real address, 252, in the address byte.
    // Address 17 belongs to nobody here and gets silence.
    auto reply = Exchange(device, {0x06, 0x00, 0x00, 0x00, 0x00, 0xFA});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[1], 252);
    EXPECT_EQ(Sum(*reply), 0u);
    EXPECT_FALSE(Exchange(device, Request(17, 1)));
}

// What survives a power cut: identity, settings area and programmed pages come back whole; a damaged memory text
// changes nothing. The reset marker stays pending in it for the next start.
TEST(EmuDevice, MemoryTextBringsBackWhatTheDeviceKeeps) {
    TEmuDevice before;
    before.DeviceType = 9;
    before.VersionWord = 0x1240;
    before.SetFat(1, {{200, 40}});
    // One chunk is enough to program a page; the comparison of Flash() below covers the whole
    // page, including the part that was not sent.
    Exchange(before, Request(252, 10, Cat({5}, Range(128, 1))));
    Exchange(before, Request(252, 20, {0x00, 0x20, 0x00, 0x1D}));
    // The marker occupies bytes 16 to 19 of this block. ResetPending is asserted before the save,
    // so that the same check after loading means something.
    Bytes marker(32, 0);
    std::copy(std::begin(ResetMarkerBytes), std::end(ResetMarkerBytes), marker.begin() + 16);
    before.SetSettings(marker);
    ASSERT_TRUE(before.ResetPending());
    ASSERT_EQ(before.Flash().size(), 1u);

    TEmuDevice after;
    ASSERT_TRUE(after.LoadMemory(before.MemoryText()));
    EXPECT_EQ(after.DeviceType, 9);
    EXPECT_EQ(after.VersionWord, 0x1240);
    EXPECT_EQ(after.Settings(), before.Settings());
    EXPECT_EQ(after.Flash(), before.Flash());
    EXPECT_TRUE(after.ResetPending());

    std::string damaged = before.MemoryText();
    // 9 is the length of "settings ", so the first two characters of the value give way to a
    // single Z.
    damaged.replace(damaged.find("settings ") + 9, 2, "Z");
    TEmuDevice untouched;
    EXPECT_FALSE(untouched.LoadMemory(damaged));
    // A header line with nothing after it is refused as well. Both failed loads have to leave the
    // default version word and the empty flash as they were.
    EXPECT_FALSE(untouched.LoadMemory("kxemu-state 1\n"));
    EXPECT_EQ(untouched.VersionWord, 0x1234);
    EXPECT_TRUE(untouched.Flash().empty());
}

TEST(EmuDevice, StateDumpParsesBackToWhatTheDeviceHolds) {
    TEmuDevice device;
    device.DeviceType = 9;
    device.VersionWord = 0x8001;
    // The order of these requests matters, since the checks below pick them by position in the
    // log: 2 is the program request, 6 the one to the loader and 7 the read of block 200.
    Exchange(device, Request(252, 1));
    Exchange(device, Request(252, 10, Cat({5}, Range(128, 1))));
    Exchange(device, Request(252, 20, {0x00, 0x20, 0x00, 0x1D}));
    Exchange(device, Request(252, 12, Cat(Word(64), Word(4))));
    // Announces four bytes but carries none.
    Exchange(device, Request(252, 4, Cat(Cat(Word(0), Word(4)), Bytes{})));
    Exchange(device, Request(252, 7, Cat(Word(64), Word(4))));
    Exchange(device, Request(241, 1));
    Exchange(device, Request(252, 5, Word(200)));
    Exchange(device, Request(252, 6));

    kxtest::EmuState st = kxtest::StateOf(device);
    EXPECT_EQ(st.DeviceType, 9);
    EXPECT_EQ(st.VersionWord, 0x8001);
    EXPECT_TRUE(st.Finished);
    EXPECT_EQ(st.Settings, device.Settings());
    EXPECT_EQ(st.Flash, device.Flash());
    ASSERT_EQ(st.Records.size(), device.Records().size());
    for (size_t i = 0; i < st.Records.size(); ++i) {
        EXPECT_EQ(st.Records[i].What, device.Records()[i].What);
        EXPECT_EQ(st.Records[i].First, device.Records()[i].First);
        EXPECT_EQ(st.Records[i].Second, device.Records()[i].Second);
        EXPECT_EQ(st.Records[i].Data, device.Records()[i].Data);
    }
    // Without an argument Commands() covers the device's own address, so the identify request sent
    // to the loader at 241 is missing here and shows up in the next check.
    EXPECT_EQ(st.Commands(), (Bytes{1, 10, 20, 12, 4, 7, 5, 6}));
    EXPECT_EQ(st.Commands(241), (Bytes{1}));
    ASSERT_EQ(st.Requests.size(), device.Log().size());
    EXPECT_EQ(st.Requests[7].Note, "no block 200");
    EXPECT_FALSE(st.Requests[7].Reply);
    // Payload() strips the frame down to what follows the command, here the page address, and
    // leaves out the checksum.
    EXPECT_EQ(st.Requests[2].Payload(), (Bytes{0x00, 0x20, 0x00, 0x1D}));
    EXPECT_EQ(st.Requests[2].Reply, device.Log()[2].Reply);

    std::string error;
    kxtest::EmuState broken;
    // The settings line is the second line of the text, and the error message has to name it.
    EXPECT_FALSE(kxtest::ParseEmuState("kxemu-state 1\nsettings 3 0102\n", broken, &error));
    EXPECT_NE(error.find("line 2"), std::string::npos);
}

// The loopback port on a fake clock: replies come when the device's delay has passed, and waits move the
// clock exactly as far as needed.
class LoopbackTest : public testing::Test {
protected:
    // The port refers to both the clock and the device, so they have to be declared before it. The
    // start value 5000 is the base of the tick counts expected in the tests.
    platform::FakeClock clock{5000};
    TEmuDevice device;
    emu::LoopbackPort port{&device, clock};

    // A failed ASSERT leaves this helper only; the calling test carries on.
    void Send(const Bytes& frame) { ASSERT_TRUE(port.Write(frame.data(), frame.size())); }
    // Takes what has arrived without waiting. An empty result stands for nothing due as well as
    // for a failed read, so the broken line test calls Read itself.
    Bytes ReadAll() {
        Bytes out(300);
        long n = port.Read(out.data(), out.size());
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }
};

TEST_F(LoopbackTest, ReplyIsDueAfterTheDeviceDelay) {
    device.Faults.ReplyDelayMs = 30;
    Send(Request(252, 1));
    EXPECT_TRUE(ReadAll().empty());
    // The reply is due at 5030. This wait runs out at 5010, and the next one ends after 20 ms
    // although it was allowed 100.
    EXPECT_FALSE(port.WaitReadable(10));
    EXPECT_EQ(clock.TickCount(), 5010u);
    EXPECT_TRUE(port.WaitReadable(100));
    EXPECT_EQ(clock.TickCount(), 5030u);
    EXPECT_EQ(ReadAll(), emu::SealFrame({0xFC, 0x01, 0x00, 0x01, 0x05, 0x34, 0x12}));
    EXPECT_EQ(clock.Slept(), 0u); // waiting is not a pause of the caller's
    // With nothing left to come, the wait uses up its whole timeout: 5030 + 50 = 5080.
    EXPECT_FALSE(port.WaitReadable(50));
    EXPECT_EQ(clock.TickCount(), 5080u);
}

TEST_F(LoopbackTest, ImmediateReplyIsReadableAtOnce) {
    Send(Request(252, 1));
    EXPECT_TRUE(port.WaitReadable(0));
    EXPECT_EQ(clock.TickCount(), 5000u);
    EXPECT_EQ(ReadAll().size(), 9u);
}

TEST_F(LoopbackTest, EchoComesAtOnceAndTheReplyAfterTheDelay) {
    device.Faults.Echo = true;
    device.Faults.ReplyDelayMs = 7;
    Bytes request = Request(252, 1);
    Send(request);
    // The echo can be read before the clock has moved, while the reply is held back until 5007.
    EXPECT_EQ(ReadAll(), request);
    EXPECT_TRUE(port.WaitReadable(100));
    EXPECT_EQ(clock.TickCount(), 5007u);
    EXPECT_EQ(ReadAll().size(), 9u);
}

TEST_F(LoopbackTest, PurgeDropsOnlyWhatHasArrived) {
    device.Faults.ReplyDelayMs = 5;
    Send(Request(252, 1));
    // The first reply is due at 5005, which is now, and the second request's at 5010. The purge
    // falls between them, and the length of 38 proves that the block read survived and not the
    // nine-byte identify reply.
    clock.Advance(5);
    Send(Request(252, 5, Word(1)));
    port.PurgeReceive();
    EXPECT_TRUE(ReadAll().empty());
    EXPECT_TRUE(port.WaitReadable(5));
    EXPECT_EQ(ReadAll().size(), 38u);
    EXPECT_EQ(port.Line().ReceivePurges, 1);
}

TEST_F(LoopbackTest, RefusedSpeedKeepsTheOldOne) {
    port.Line().RefusedBaudRates = {4800};
    EXPECT_TRUE(port.SetLine({115200, 8, 0, 2}));
    // The call reports failure, yet byte size and parity from the same request take effect; the
    // speed alone stays at 115200. A caller cannot take false to mean that nothing changed.
    EXPECT_FALSE(port.SetLine({4800, 7, 2, 0}));
    platform::LineSettings now;
    ASSERT_TRUE(port.GetLine(now));
    EXPECT_EQ(now.BaudRate, 115200u);
    EXPECT_EQ(now.ByteSize, 7);
    EXPECT_EQ(now.Parity, 2);
}

TEST_F(LoopbackTest, RecordsLineControlAtEachWrite) {
    port.SetRTS(true);
    Send(Request(252, 1));
    port.SetRTS(false);
    port.SetDTR(true);
    Send(Request(252, 1));
    // One entry per write, holding the RTS state at that moment, so later changes do not alter
    // earlier entries.
    EXPECT_EQ(port.Line().RtsAtWrite, (std::vector<bool>{true, false}));
    EXPECT_TRUE(port.Line().Dtr);
}

TEST_F(LoopbackTest, BrokenLineFailsReadsAndWrites) {
    port.Line().Broken = true;
    Bytes frame = Request(252, 1);
    EXPECT_FALSE(port.Write(frame.data(), frame.size()));
    // A broken line counts as readable, so the caller goes on to Read and gets -1 instead of
    // sitting out the timeout.
    EXPECT_TRUE(port.WaitReadable(100));
    uint8_t b;
    EXPECT_EQ(port.Read(&b, 1), -1);
    EXPECT_TRUE(device.Log().empty());
}

TEST(LoopbackProvider, ProbesAndOpensOnlyFreeExistingPorts) {
    platform::FakeClock clock;
    TEmuDevice device;
    emu::LoopbackPortProvider ports{clock};
    ports.Attach(3, &device);
    // Attach returns the port's line state, which is used here to make an existing port
    // unavailable. Port 1 is not attached at all, and Probe refuses both.
    ports.Attach(7, nullptr).Available = false;
    EXPECT_FALSE(ports.Probe(1));
    EXPECT_FALSE(ports.Probe(7));
    EXPECT_FALSE(ports.Open(7));
    ASSERT_TRUE(ports.Probe(3));
    {
        // The port stays held as long as this object lives. The inner block ends its life, which
        // lets the later Probe and Open succeed.
        auto port = ports.Open(3);
        ASSERT_TRUE(port);
        EXPECT_FALSE(ports.Probe(3)); // held: busy to a scan, and exclusive
        EXPECT_FALSE(ports.Open(3));
        port->SetLine({115200, 8, 0, 2});
        Bytes frame = Request(252, 1);
        port->Write(frame.data(), frame.size());
        EXPECT_TRUE(port->WaitReadable(1));
    }
    EXPECT_TRUE(ports.Probe(3));
    auto again = ports.Open(3);
    platform::LineSettings line;
    again->GetLine(line);
    EXPECT_EQ(line.BaudRate, 115200u); // the driver keeps its settings between opens
    // The refused Open in the block above does not count.
    EXPECT_EQ(ports.Line(3)->Opens, 2);
    // Only the identify request reached the device; probing and opening send it nothing.
    EXPECT_EQ(device.Log().size(), 1u);
    EXPECT_EQ(ports.PathOf(3), "loopback:COM3");
    EXPECT_EQ(ports.PathOf(257), "");
}

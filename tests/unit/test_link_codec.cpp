/*
 * Pins down the bytes of the frames TKX_RS builds and reads, working directly on its buffers and
 * indices without sending anything. A request starts with BeginFrame or BeginCommand, grows
 * through the Put calls, which advance WriteIndex, and is sealed by EndFrame with a length in byte
 * 0 and a checksum at the end. For replies the tests fill RxFrame by hand, set ReadIndex and call
 * the Get methods. The edge tests fix what stays unchanged when a call fails with a range error.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "link/KX_RS232.h"
#include "tests/support/ScriptedPort.h"

namespace {

// A link on scripted ports, constructed the way the application does (no menus).
struct CodecFixture : ::testing::Test {
    platform::FakeClock clock;
    ScriptedPortProvider ports{clock};
    // Declared last so that it is destroyed first, while the clock and ports it points to still
    // exist.
    std::unique_ptr<TKX_RS> link;
    void SetUp() override {
        ports.Available = {1};
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
    }
    // Call only after EndFrame, which leaves WriteIndex on the checksum byte; the + 1 includes
    // that byte in the copy.
    std::vector<uint8_t> Sealed() const {
        return {link->TxFrame.begin(), link->TxFrame.begin() + link->WriteIndex + 1};
    }
};

TEST_F(CodecFixture, IdentifyRequestIsTheWorkedExample) {
    link->BeginFrame();
    link->PutByte(252);
    link->PutWord(1);
    link->PutByte(1);
    link->EndFrame();
    // Byte 0 counts the whole frame, itself and the checksum included. Here 06+FC+01+00+01 is
    // 0x104, and adding FC gives 0x200, whose low byte is zero.
    EXPECT_EQ(Hex(Sealed()), "06 FC 01 00 01 FC");
    EXPECT_EQ(link->WriteIndex, 5);
}

TEST_F(CodecFixture, RequestsMatchTheirFrames) {
    // BeginCommand(252, 5) stands for the body bytes FC 01 00 05: the first argument, the word 1,
    // then the second argument. The Put calls append after these.
    struct Case {
        const char* name;
        std::function<void(TKX_RS&)> build;
        const char* frame;
    } cases[] = {
        {"empty frame", [](TKX_RS& l) { l.BeginFrame(); }, "02 FE"},
        {"read block 1", [](TKX_RS& l) { l.BeginCommand(252, 5), l.PutWord(1); }, "08 FC 01 00 05 01 00 F5"},
        {"read block 0", [](TKX_RS& l) { l.BeginCommand(252, 5), l.PutWord(0); }, "08 FC 01 00 05 00 00 F6"},
        {"commit 0/20", [](TKX_RS& l) { l.BeginCommand(252, 7), l.PutWord(0), l.PutWord(20); },
         "0A FC 01 00 07 00 00 14 00 DE"},
        {"program page 1D001000", [](TKX_RS& l) { l.BeginCommand(252, 20), l.PutLong(0x1D001000); },
         "0A FC 01 00 14 00 10 00 1D B8"},
        {"query address", [](TKX_RS& l) { l.BeginFrame(), l.PutByte(0), l.PutByte(0), l.PutByte(0), l.PutByte(0); },
         "06 00 00 00 00 FA"},
    };
    // One link serves all the cases, which works because each build starts a new frame and so
    // resets WriteIndex.
    for (const auto& c : cases) {
        c.build(*link);
        link->EndFrame();
        EXPECT_EQ(Hex(Sealed()), c.frame) << c.name;
    }
}

TEST_F(CodecFixture, ValuesGoLeastSignificantByteFirst) {
    link->BeginFrame();
    link->PutWord(0x1234);
    link->PutLong(-2);
    link->PutSingle(1.0f);
    // The frame is not sealed, so WriteIndex is one past the last body byte. The slice starts at 1
    // to skip the place of the length.
    EXPECT_EQ(Hex({link->TxFrame.begin() + 1, link->TxFrame.begin() + link->WriteIndex}),
              "34 12 FE FF FF FF 00 00 80 3F");
}

TEST_F(CodecFixture, FrameLengthLimits) {
    link->BeginFrame();
    // 253 body bytes plus length and checksum make 255, the largest value the length byte can
    // hold.
    for (int i = 0; i < 253; ++i)
        link->PutByte(0x11);
    link->EndFrame();
    EXPECT_EQ(link->TxFrame[0], 255);

    // One body byte more: sealing fails and the old length byte stays.
    link->BeginFrame();
    for (int i = 0; i < 254; ++i)
        link->PutByte(0x11);
    EXPECT_THROW(link->EndFrame(), ERangeError);
    EXPECT_EQ(link->TxFrame[0], 255);

    // 255 bytes fit after the length byte, the 256th does not and stores nothing.
    link->BeginFrame();
    for (int i = 0; i < 255; ++i)
        link->PutByte(static_cast<uint8_t>(i));
    // Indices 1 to 255 are now filled. 256 is a valid resting position, but nothing can be stored
    // there.
    EXPECT_EQ(link->WriteIndex, 256);
    try {
        link->PutByte(0);
        FAIL() << "the 256th byte was accepted";
    } catch (const KXError& e) {
        EXPECT_STREQ(e.what(), "Range check error");
    }
    EXPECT_EQ(link->WriteIndex, 256);
}

TEST_F(CodecFixture, WiderValuesGoThroughTheVirtualPutByteOnly) {
    // A device class that watches every byte and writes its longs its own way.
    struct Watching : TKX_RS {
        using TKX_RS::TKX_RS;
        std::vector<uint8_t> seen;
        void PutByte(uint8_t b) override {
            seen.push_back(b);
            TKX_RS::PutByte(b);
        }
        void PutLong(int32_t) override { seen.push_back(0xEE); }
    };
    Watching watching(nullptr, nullptr, TLinkPlatform{&ports, &clock});
    watching.BeginFrame();
    watching.PutWord(0x1234);
    watching.PutSingle(1.0f);
    // The absence of EE shows that PutSingle does not go through PutLong, so an override of
    // PutLong leaves singles alone. WriteIndex ends at 1 + 2 + 4 = 7.
    EXPECT_EQ(Hex(watching.seen), "34 12 00 00 80 3F");
    EXPECT_EQ(watching.WriteIndex, 7);
}

TEST_F(CodecFixture, PutWordKeepsTheBytesBeforeAFailure) {
    link->BeginFrame();
    for (int i = 0; i < 254; ++i)
        link->PutByte(0);
    // WriteIndex is 255 here, so the low byte AA takes the last place and the high byte BB fails.
    // A failed PutWord can therefore leave half a value behind.
    EXPECT_THROW(link->PutWord(0xBBAA), ERangeError);
    EXPECT_EQ(link->WriteIndex, 256);
    EXPECT_EQ(link->TxFrame[255], 0xAA);
}

TEST_F(CodecFixture, CheckReplyAcceptsOnlyAZeroSum) {
    const auto good = Bytes("06 FC 01 00 01 FC");
    std::copy(good.begin(), good.end(), link->RxFrame.begin());
    EXPECT_TRUE(link->CheckReply());
    // Starts at 1 to leave the length byte alone. Flipping one bit moves the sum by 16 either way,
    // so it cannot come back to zero.
    for (size_t i = 1; i < good.size(); ++i) {
        std::copy(good.begin(), good.end(), link->RxFrame.begin());
        link->RxFrame[i] ^= 0x10;
        EXPECT_FALSE(link->CheckReply()) << "byte " << i << " changed";
    }
}

TEST_F(CodecFixture, GetsReadInOrderAndStopAtTheBufferEnd) {
    link->RxFrame[10] = 0x34;
    link->RxFrame[11] = 0x12;
    link->ReadIndex = 10;
    EXPECT_EQ(link->GetWord(), 0x1234);
    EXPECT_EQ(link->ReadIndex, 12);

    link->ReadIndex = 255;
    // One byte is left and two are needed. Unlike PutWord, the read fails before it moves the
    // index, so the last byte can still be fetched by GetByte.
    EXPECT_THROW(link->GetWord(), ERangeError);
    EXPECT_EQ(link->ReadIndex, 255);
    EXPECT_NO_THROW(link->GetByte());
    EXPECT_THROW(link->GetByte(), ERangeError);

    // Only 253, 254 and 255 remain, one byte short of a four-byte value.
    link->ReadIndex = 253;
    EXPECT_THROW(link->GetLong(), ERangeError);
    EXPECT_THROW(link->GetSingle(), ERangeError);
    EXPECT_EQ(link->ReadIndex, 253);
}

TEST_F(CodecFixture, GetSingleAndLongDecodeLittleEndian) {
    const auto data = Bytes("00 00 80 3F FE FF FF FF");
    std::copy(data.begin(), data.end(), link->RxFrame.begin() + 5);
    link->ReadIndex = 5;
    EXPECT_FLOAT_EQ(link->GetSingle(), 1.0f);
    EXPECT_EQ(link->GetLong(), -2);
}

TEST_F(CodecFixture, BaseGetStringReadsNothing) {
    link->ReadIndex = 7;
    // The qualified name bypasses virtual dispatch, so the base version runs even if a derived
    // class overrides it.
    EXPECT_EQ(link->TKXBaseInterface::GetString(), "");
    EXPECT_EQ(link->ReadIndex, 7);
}

TEST_F(CodecFixture, IndicesOutsideTheBufferAreRangeErrorsAndStoreNothing) {
    // Indices a caller can set: below the first byte, at the ends, and where adding to them overflows.
    const std::array<uint8_t, 256> before = link->TxFrame;
    // At 0 the checksum would land on the length byte. At 255 it would fit the buffer, but the
    // length would be 256, too large for one byte.
    for (int32_t at : {INT32_MIN, -1, 0, 255, 256, INT32_MAX}) {
        SCOPED_TRACE(at);
        link->WriteIndex = at;
        EXPECT_THROW(link->EndFrame(), ERangeError);
        EXPECT_EQ(link->TxFrame, before);
        EXPECT_EQ(link->WriteIndex, at);
    }
    // Adding 4 to either of the last two values overflows int32_t, so the bounds test must not
    // depend on that sum.
    for (int32_t at : {INT32_MIN, -1, 253, INT32_MAX - 1, INT32_MAX}) {
        SCOPED_TRACE(at);
        link->ReadIndex = at;
        EXPECT_THROW(link->GetLong(), ERangeError);
        EXPECT_EQ(link->ReadIndex, at);
    }
    // The smallest index that can be sealed: an empty body, with the checksum right after the
    // length.
    link->WriteIndex = 1;
    EXPECT_NO_THROW(link->EndFrame());
    EXPECT_EQ(Hex({link->TxFrame[0], link->TxFrame[1]}), "02 FE");
}

TEST_F(CodecFixture, NewFramesLeaveTheOldTailInPlace) {
    link->BeginFrame();
    // Fills indices 1 to 10, so index 8 lies inside this frame and past the end of the next one.
    for (int i = 0; i < 10; ++i)
        link->PutByte(0xEE);
    link->EndFrame();
    link->BeginCommand(252, 1);
    link->EndFrame();
    EXPECT_EQ(link->TxFrame[8], 0xEE); // beyond the new 6-byte frame
}

} // namespace

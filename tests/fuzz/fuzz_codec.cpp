// The frame codec at every buffer position: any sequence of index changes, Put, Get, BeginCommand and EndFrame
// calls is replayed on a plain model of the 256-byte buffers. Every call must store exactly what the model
// stores (nothing at all when it fails with the range error), leave every other byte untouched, move the indices
// as the model does and return the model's values.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstring>
#include <optional>

#include "link/KX_RS232.h"
#include "platform/FakeClock.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// No port at all: the codec never touches one.
class NoPorts : public platform::IPortProvider {
public:
    bool Probe(int) override { return false; }
    std::unique_ptr<platform::ISerialPort> Open(int, platform::OpenError*) override { return nullptr; }
    std::string PathOf(int) const override { return {}; }
};

struct Model {
    std::array<uint8_t, 256> Tx{};
    std::array<uint8_t, 256> Rx{};
    int64_t WriteIndex = 0;
    int64_t ReadIndex = 0;

    static bool Inside(int64_t index) { return index >= 0 && index <= 255; }

    // False for the range error; what was appended before it stays.
    bool PutByte(uint8_t b) {
        if (!Inside(WriteIndex))
            return false;
        Tx[static_cast<size_t>(WriteIndex++)] = b;
        return true;
    }
    bool PutBytes(uint32_t value, int count) {
        for (int i = 0; i < count; ++i)
            if (!PutByte(static_cast<uint8_t>(value >> (8 * i))))
                return false;
        return true;
    }
    // A frame holds its length byte, at least nothing else, and its checksum, at most 255 bytes.
    bool EndFrame() {
        if (WriteIndex < 1 || WriteIndex > 254)
            return false;
        Tx[0] = static_cast<uint8_t>(WriteIndex + 1);
        unsigned sum = 0;
        for (int64_t i = 0; i < WriteIndex; ++i)
            sum += Tx[static_cast<size_t>(i)];
        Tx[static_cast<size_t>(WriteIndex)] = static_cast<uint8_t>((256 - sum % 256) % 256);
        return true;
    }
    // Every index is checked before anything is read or advanced.
    std::optional<uint32_t> Get(int count) {
        for (int i = 0; i < count; ++i)
            if (!Inside(ReadIndex + i))
                return std::nullopt;
        uint32_t value = 0;
        for (int i = count - 1; i >= 0; --i)
            value = value << 8 | Rx[static_cast<size_t>(ReadIndex + i)];
        ReadIndex += count;
        return value;
    }
    bool CheckReply() const {
        unsigned sum = 0;
        for (int i = 0; i < Rx[0]; ++i)
            sum += Rx[static_cast<size_t>(i)];
        return sum % 256 == 0;
    }
};

int32_t AnyIndex(FuzzedDataProvider& data) {
    // Mostly near the buffer's ends, sometimes anywhere in the type's range.
    if (data.ConsumeBool())
        return data.ConsumeIntegralInRange<int32_t>(-3, 258);
    return data.ConsumeIntegral<int32_t>();
}

// Runs one call that the model says succeeds or fails with the range error; the real call must agree.
template <class Call> void Expect(bool succeeds, Call call, const char* what) {
    bool threw = false;
    try {
        call();
    } catch (const ERangeError& e) {
        threw = true;
        FUZZ_CHECK(std::strcmp(e.what(), "Range check error") == 0 && e.Kind() == ErrorKind::Range, e.what());
    }
    FUZZ_CHECK(threw != succeeds,
               std::string(what) + (succeeds ? ": range error where none belongs" : ": no range error"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static platform::FakeClock clock;
    static NoPorts ports;
    static TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, &clock});

    FuzzedDataProvider data(bytes, size);
    Model model;
    for (size_t i = 0; i < 256; ++i)
        model.Tx[i] = model.Rx[i] = static_cast<uint8_t>(i * 7 + 3);
    link.TxFrame = model.Tx;
    link.RxFrame = model.Rx;
    link.WriteIndex = 0;
    link.ReadIndex = 0;
    link.ShortHeader = false;

    while (data.remaining_bytes() > 0) {
        const int op = data.ConsumeIntegralInRange(0, 17);
        switch (op) {
        case 0: {
            const int32_t at = AnyIndex(data);
            link.WriteIndex = at;
            model.WriteIndex = at;
            break;
        }
        case 1: {
            const int32_t at = AnyIndex(data);
            link.ReadIndex = at;
            model.ReadIndex = at;
            break;
        }
        case 2:
            link.BeginFrame();
            model.WriteIndex = 1;
            break;
        case 3: {
            const auto b = data.ConsumeIntegral<uint8_t>();
            Expect(
                model.PutByte(b), [&] { link.PutByte(b); }, "PutByte");
            break;
        }
        case 4: {
            const auto v = data.ConsumeIntegral<uint16_t>();
            Expect(
                model.PutBytes(v, 2), [&] { link.PutWord(v); }, "PutWord");
            break;
        }
        case 5: {
            const auto v = data.ConsumeIntegral<int32_t>();
            Expect(
                model.PutBytes(static_cast<uint32_t>(v), 4), [&] { link.PutLong(v); }, "PutLong");
            break;
        }
        case 6: {
            const auto bits = data.ConsumeIntegral<uint32_t>();
            float v;
            std::memcpy(&v, &bits, sizeof v);
            Expect(
                model.PutBytes(bits, 4), [&] { link.PutSingle(v); }, "PutSingle");
            break;
        }
        case 7: {
            const auto c = data.ConsumeIntegral<char>();
            Expect(
                model.PutByte(static_cast<uint8_t>(c)), [&] { link.PutChar(c); }, "PutChar");
            break;
        }
        case 8:
            Expect(
                model.EndFrame(), [&] { link.EndFrame(); }, "EndFrame");
            break;
        case 9:
        case 10:
        case 11:
        case 12:
        case 13: {
            const int count = op == 9 || op == 13 ? 1 : op == 10 ? 2 : 4;
            const std::optional<uint32_t> expected = model.Get(count);
            uint32_t got = 0;
            Expect(
                expected.has_value(),
                [&] {
                    if (op == 9)
                        got = link.GetByte();
                    else if (op == 10)
                        got = link.GetWord();
                    else if (op == 11)
                        got = static_cast<uint32_t>(link.GetLong());
                    else if (op == 12) {
                        const float v = link.GetSingle();
                        std::memcpy(&got, &v, sizeof got);
                    } else
                        got = static_cast<uint8_t>(link.GetChar());
                },
                "Get");
            if (expected)
                FUZZ_CHECK(got == *expected,
                           "Get returned " + std::to_string(got) + ", expected " + std::to_string(*expected));
            break;
        }
        case 14: {
            // Bytes up to a zero byte; the range error when the buffer ends first, the bytes read so far consumed.
            std::string expected;
            bool complete = false;
            for (;;) {
                const std::optional<uint32_t> b = model.Get(1);
                if (!b)
                    break;
                if (*b == 0) {
                    complete = true;
                    break;
                }
                expected.push_back(static_cast<char>(*b));
            }
            std::string got;
            Expect(
                complete, [&] { got = link.GetString(); }, "GetString");
            if (complete)
                FUZZ_CHECK(got == expected, "GetString");
            break;
        }
        case 15:
            FUZZ_CHECK(link.CheckReply() == model.CheckReply(), "CheckReply");
            break;
        case 16: {
            // The receiver's side: new bytes arrive in the reply buffer.
            const auto at = data.ConsumeIntegral<uint8_t>();
            const std::vector<uint8_t> incoming = data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange(1, 8));
            for (size_t k = 0; k < incoming.size() && at + k < 256; ++k)
                link.RxFrame[at + k] = model.Rx[at + k] = incoming[k];
            break;
        }
        case 17: {
            const auto address = data.ConsumeIntegral<uint8_t>();
            const auto command = data.ConsumeIntegral<uint8_t>();
            const bool shortHeader = data.ConsumeBool();
            link.ShortHeader = shortHeader;
            model.WriteIndex = 1;
            model.PutByte(address);
            if (!shortHeader)
                model.PutBytes(1, 2);
            model.PutByte(command);
            link.BeginCommand(address, command);
            break;
        }
        }
        FUZZ_CHECK(link.WriteIndex == model.WriteIndex,
                   "WriteIndex " + std::to_string(link.WriteIndex) + ", expected " + std::to_string(model.WriteIndex));
        FUZZ_CHECK(link.ReadIndex == model.ReadIndex,
                   "ReadIndex " + std::to_string(link.ReadIndex) + ", expected " + std::to_string(model.ReadIndex));
        FUZZ_CHECK(link.TxFrame == model.Tx, "request buffer differs from the model after op " + std::to_string(op));
        FUZZ_CHECK(link.RxFrame == model.Rx, "reply buffer changed by op " + std::to_string(op));
    }
    return 0;
}

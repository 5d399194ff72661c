// The emulated device's request decoder on any byte stream. Input: pieces of the stream, each after a pause,
// either raw bytes or a sealed request built from fuzzed fields. The same stream goes to one device in the pieces
// and to another byte by byte at the same times: both must see the same frames, answer the same and end in the
// same state. Every answer is a sealed frame from the addressed unit with the request's command as status; a frame
// with a wrong checksum or shorter than a header gets none; identify and block reads answer what the device holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <numeric>

#include "emu/EmuDevice.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

unsigned Sum(const Bytes& b) {
    return std::accumulate(b.begin(), b.end(), 0u) % 256;
}

Bytes SealedRequest(FuzzedDataProvider& data) {
    static constexpr uint8_t Addresses[] = {emu::BootloaderAddress, emu::LoaderAddress, emu::LoaderExAddress, 0};
    const auto which = data.ConsumeIntegralInRange<size_t>(0, 4);
    const uint8_t address = which < 4 ? Addresses[which] : data.ConsumeIntegral<uint8_t>();
    static constexpr uint8_t Commands[] = {emu::cmdIdentify,  emu::cmdErase,       emu::cmdWriteBlock,
                                           emu::cmdReadBlock, emu::cmdFinish,      emu::cmdCommitRecord,
                                           emu::cmdLoadChunk, emu::cmdBeginRecord, emu::cmdProgramPage};
    const auto pick = data.ConsumeIntegralInRange<size_t>(0, 9);
    const uint8_t command = pick < 9 ? Commands[pick] : data.ConsumeIntegral<uint8_t>();
    Bytes body{address, 1, 0, command};
    const Bytes payload = data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange<size_t>(0, 140));
    body.insert(body.end(), payload.begin(), payload.end());
    if (address == 0 && command == 0 && data.ConsumeBool())
        body = {0, 0, 0, 0}; // the address query
    return emu::SealFrame(body);
}

// What one answered frame must look like, seen right after it completed (the device's state is still the one the
// request saw, except for the request's own effect).
void CheckResponse(const emu::TEmuDevice::Response& r, const emu::TEmuDevice& device) {
    const Bytes& request = r.Request;
    FUZZ_CHECK(request.size() == (request[0] == 0 ? 256u : request[0]), "a frame cut at the wrong length");
    if (Sum(request) != 0 || request.size() < 6) {
        FUZZ_CHECK(r.Reply.empty(), "answered a broken frame");
        return;
    }
    const uint8_t address = request[1], command = request[4];
    if (address != emu::BootloaderAddress && address != emu::LoaderAddress && address != emu::LoaderExAddress &&
        !(address == 0 && command == 0)) {
        FUZZ_CHECK(r.Reply.empty(), "answered for an address nobody has");
        return;
    }
    if (r.Reply.empty())
        return;
    const Bytes& reply = r.Reply;
    FUZZ_CHECK(reply.size() >= 5 && reply.size() == reply[0] && Sum(reply) == 0, "an answer that is no frame");
    if (address == 0) {
        FUZZ_CHECK(reply == emu::SealFrame({emu::BootloaderAddress, 1, 0, 0}), "address query answered wrongly");
        return;
    }
    FUZZ_CHECK(reply.size() >= 6 && reply[1] == address && reply[2] == 1 && reply[3] == 0 && reply[4] == command,
               "answer header " + emu::ToHex(reply));
    if (address != emu::BootloaderAddress)
        return;
    const Bytes data(reply.begin() + 5, reply.end() - 1);
    if (command == emu::cmdIdentify)
        FUZZ_CHECK(data == Bytes({device.DeviceType, uint8_t(device.VersionWord), uint8_t(device.VersionWord >> 8)}),
                   "identify answered " + emu::ToHex(data));
    if (command == emu::cmdReadBlock) {
        const size_t block = request[5] | request[6] << 8;
        FUZZ_CHECK(block < emu::SettingsBlockCount, "answered a read past the settings area");
        const auto first = device.Settings().begin() + static_cast<long>(block * emu::SettingsBlockSize);
        FUZZ_CHECK(data == Bytes(first, first + emu::SettingsBlockSize), "block read answered other bytes");
    }
}

void CheckState(const emu::TEmuDevice& device) {
    FUZZ_CHECK(device.Settings().size() == emu::SettingsSize, "the settings area changed its size");
    for (const auto& [address, page] : device.Flash())
        FUZZ_CHECK(page.size() == emu::PageSize, "a flash page of " + std::to_string(page.size()) + " bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    emu::TEmuDevice pieces, single;
    pieces.DeviceType = single.DeviceType = data.ConsumeIntegral<uint8_t>();
    pieces.VersionWord = single.VersionWord = data.ConsumeIntegral<uint16_t>();

    uint64_t nowUs = 0;
    std::vector<emu::TEmuDevice::Response> fromPieces, fromSingle;
    while (data.remaining_bytes() > 0) {
        nowUs += data.ConsumeBool() ? data.ConsumeIntegralInRange<uint64_t>(0, 2000)
                                    : data.ConsumeIntegralInRange<uint64_t>(0, 250000);
        const Bytes piece =
            data.ConsumeBool() ? SealedRequest(data) : data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange(1, 300));
        if (piece.empty())
            break;
        for (auto& r : pieces.Feed(piece.data(), piece.size(), nowUs))
            fromPieces.push_back(std::move(r));
        for (uint8_t b : piece) {
            const size_t logged = single.Log().size();
            std::vector<emu::TEmuDevice::Response> answered = single.Feed(&b, 1, nowUs);
            FUZZ_CHECK(answered.size() <= 1, "one byte completed two frames");
            FUZZ_CHECK(single.Log().size() - logged >= answered.size(), "a frame left no log entry");
            for (auto& r : answered) {
                CheckResponse(r, single);
                fromSingle.push_back(std::move(r));
            }
        }
    }
    FUZZ_CHECK(fromPieces.size() == fromSingle.size(), "pieces and single bytes made different frames");
    for (size_t i = 0; i < fromPieces.size(); ++i)
        FUZZ_CHECK(fromPieces[i].Request == fromSingle[i].Request && fromPieces[i].Reply == fromSingle[i].Reply &&
                       fromPieces[i].Echo == fromSingle[i].Echo,
                   "frame " + std::to_string(i) + " answered differently in pieces");
    CheckState(pieces);
    CheckState(single);
    FUZZ_CHECK(pieces.Settings() == single.Settings() && pieces.Flash() == single.Flash() &&
                   pieces.Records().size() == single.Records().size() &&
                   pieces.LoaderLog().size() == single.LoaderLog().size() && pieces.Finished() == single.Finished() &&
                   pieces.RequestCount() == single.RequestCount() && pieces.Log().size() == single.Log().size(),
               "pieces and single bytes left different states");
    return 0;
}

// The firmware image reader and the trailer match. Input: the device's identity (type, version word), then the
// .rom file. A file too short for its trailer is refused naming the file; any other is read with its trailer
// decoded from its last seven bytes, whole pages only, each page addressed from the trailer's base, chunks that
// divide a page, and a match exactly when type and version word agree.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <optional>

#include "app/RomImage.h"
#include "tests/fuzz/FuzzSupport.h"
#include "util/KXError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    const auto deviceType = data.ConsumeIntegral<uint8_t>();
    const auto versionWord = data.ConsumeIntegral<uint16_t>();
    const std::vector<uint8_t> file = data.ConsumeRemainingBytes<uint8_t>();
    const std::string name = "firmware.rom";

    std::optional<TRomImage> rom;
    try {
        rom.emplace(file, name);
    } catch (const KXError& e) {
        FUZZ_CHECK(file.size() < RomTrailerSize, "refused a file with room for its trailer");
        FUZZ_CHECK(e.Kind() == ErrorKind::InputFile && std::string(e.what()).find(name) != std::string::npos,
                   std::string("refusal does not name the file: ") + e.what());
        return 0;
    }
    FUZZ_CHECK(file.size() >= RomTrailerSize, "read a file too short for its trailer");

    const uint8_t* t = file.data() + file.size() - RomTrailerSize;
    const RomTrailer& trailer = rom->Trailer();
    uint32_t base = 0;
    for (int i = 3; i >= 0; --i)
        base = base << 8 | t[3 + i];
    FUZZ_CHECK(trailer.DeviceType == t[0] && trailer.VersionWord == (t[1] | t[2] << 8) && trailer.BaseAddress == base,
               "trailer decoded wrongly");

    const size_t pages = rom->PageCount();
    FUZZ_CHECK(rom->Size() == file.size() && pages * PageSize <= file.size() && (pages + 1) * PageSize > file.size(),
               "page count " + std::to_string(pages) + " for " + std::to_string(file.size()) + " bytes");
    for (size_t p = 0; p < pages; ++p) {
        FUZZ_CHECK(std::memcmp(rom->Page(p), file.data() + p * PageSize, PageSize) == 0, "page bytes differ");
        const uint32_t address = static_cast<uint32_t>((uint64_t(base) + p * PageSize + 0x80000000u) & 0xFFFFFFFFu);
        FUZZ_CHECK(rom->PageAddress(p) == address, "page " + std::to_string(p) + " addressed wrongly");
    }

    const size_t chunk = rom->ChunkSize();
    FUZZ_CHECK(chunk == (trailer.VersionWord > 0x8000 ? 128u : 32u) && PageSize % chunk == 0,
               "chunk size " + std::to_string(chunk));
    FUZZ_CHECK(rom->Matches(deviceType, versionWord) ==
                   (deviceType == trailer.DeviceType && versionWord == trailer.VersionWord),
               "trailer match");
    FUZZ_CHECK(rom->Matches(trailer.DeviceType, trailer.VersionWord), "an image does not match its own trailer");
    return 0;
}

#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A firmware image (.rom): whole pages from the start of the file, and a 7-byte trailer at its very end that
// names the device the image is made for.

inline constexpr size_t PageSize = 4096;
inline constexpr size_t RomTrailerSize = 7;

inline constexpr const char* MsgTypeMismatch = "Тип МК не совпадает с версией ПО.";

struct RomTrailer {
    uint8_t DeviceType = 0;
    uint16_t VersionWord = 0;
    uint32_t BaseAddress = 0;
};

// Bytes per cmdLoadChunk for a device reporting `versionWord`.
size_t ChunkSizeFor(uint16_t versionWord);
// Physical address of page `page` for an image based at `baseAddress` (a cached kernel address).
uint32_t PageAddress(uint32_t baseAddress, size_t page);

// The kinds of layout a file can have beyond what loading it needs.
enum class RomLayout {
    Pages,         // whole pages and the trailer after them: the well-formed file
    PagesOnly,     // whole pages only: the trailer is the end of the last page
    CutShort,      // fewer than 7 bytes after the last whole page: the file was cut off
    ExtraBytes,    // more than 7 bytes after the last whole page: part of a page that would never be sent
};

class TRomImage {
public:
    // Takes a whole file's bytes. Throws KXError (InputFile) when they cannot hold a trailer; `fileName`
    // names the file in that message.
    TRomImage(std::vector<uint8_t> bytes, const std::string& fileName);
    // Reads the file. Throws KXError (InputFile) when it cannot be read or is too short for a trailer.
    static TRomImage Load(const std::string& path);

    const RomTrailer& Trailer() const { return trailer_; }
    size_t Size() const { return bytes_.size(); }
    // Whole pages only: the bytes after the last whole page are never sent.
    size_t PageCount() const { return bytes_.size() / PageSize; }
    const uint8_t* Page(size_t page) const { return bytes_.data() + page * PageSize; }
    uint32_t PageAddress(size_t page) const { return ::PageAddress(trailer_.BaseAddress, page); }
    size_t ChunkSize() const { return ChunkSizeFor(trailer_.VersionWord); }
    // The bytes after the last whole page.
    size_t Rest() const { return bytes_.size() % PageSize; }
    RomLayout Layout() const;
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    bool Matches(uint8_t deviceType, uint16_t versionWord) const {
        return trailer_.DeviceType == deviceType && trailer_.VersionWord == versionWord;
    }

private:
    std::vector<uint8_t> bytes_;
    RomTrailer trailer_;
};

// Refuses a file cut short or one with bytes after its last whole page that are not its trailer, naming which it
// is: loading would take such a file (the trailer is read from its last 7 bytes), but it is not what its maker
// wrote. Throws KXError (InputFile).
void CheckRomLayout(const TRomImage& rom, const std::string& fileName);

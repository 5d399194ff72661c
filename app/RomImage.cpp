/*
 * Parses a firmware file held in memory and judges its shape. The constructor decodes the trailer,
 * from which the chunk size and page addresses are derived. Layout classifies the file by its
 * remainder after whole pages, and CheckRomLayout turns the bad kinds into errors; constructing an
 * image does not run that check, so callers ask for it.
 */
#include "app/RomImage.h"

#include "util/FileIO.h"
#include "util/KXError.h"

size_t ChunkSizeFor(uint16_t versionWord) {
    // Bootloaders with a version word above 0x8000 take 128-byte chunks, a quarter of the exchanges per page;
    // 0x8000 itself and every older one take 32.
    return versionWord > 0x8000 ? 128 : 32;
}

// Base 0x80010000 and page 2 give 0x80010000 + 0x2000 - 0x80000000 = 0x12000.
uint32_t PageAddress(uint32_t baseAddress, size_t page) {
    // Unsigned arithmetic wraps as the device's 32-bit address space does.
    return baseAddress + static_cast<uint32_t>(page * PageSize) - 0x80000000u;
}

TRomImage::TRomImage(std::vector<uint8_t> bytes, const std::string& fileName) : bytes_(std::move(bytes)) {
    // This has to precede the pointer arithmetic below, which would start before the buffer for a
    // shorter file.
    if (bytes_.size() < RomTrailerSize)
        throw KXError("Файл прошивки " + fileName + " повреждён: он короче 7 байт и не содержит сведений о типе МК.",
                      ErrorKind::InputFile);
    const uint8_t* t = bytes_.data() + bytes_.size() - RomTrailerSize;
    trailer_.DeviceType = t[0];
    // Low byte first: 0x34 followed by 0x12 reads as 0x1234.
    trailer_.VersionWord = static_cast<uint16_t>(t[1] | t[2] << 8);
    // Each byte is widened before its shift, as t[6] << 24 in plain int would run into the sign
    // bit for bytes from 0x80 up.
    trailer_.BaseAddress = static_cast<uint32_t>(t[3]) | static_cast<uint32_t>(t[4]) << 8 |
                           static_cast<uint32_t>(t[5]) << 16 | static_cast<uint32_t>(t[6]) << 24;
}

TRomImage TRomImage::Load(const std::string& path) {
    return TRomImage(ReadWholeFile(path, FileKind::Firmware), path);
}

RomLayout TRomImage::Layout() const {
    // Two pages and a trailer make 8199 bytes, which leaves 7; 8195 bytes leave 3 and count as
    // CutShort.
    const size_t rest = Rest();
    if (rest == RomTrailerSize)
        return RomLayout::Pages;
    if (rest == 0)
        return RomLayout::PagesOnly;
    return rest < RomTrailerSize ? RomLayout::CutShort : RomLayout::ExtraBytes;
}

void CheckRomLayout(const TRomImage& rom, const std::string& fileName) {
    const std::string pages = "целых страниц " + std::to_string(rom.PageCount());
    switch (rom.Layout()) {
    case RomLayout::Pages:
    case RomLayout::PagesOnly:
        return;
    case RomLayout::CutShort:
        throw KXError("Файл прошивки " + fileName + " обрезан: " + pages + ", после них " + std::to_string(rom.Rest()) +
                          " байт, а сведения о типе МК занимают 7.",
                      ErrorKind::InputFile);
    case RomLayout::ExtraBytes:
        throw KXError("Файл прошивки " + fileName + " повреждён: " + pages + ", после них " +
                          std::to_string(rom.Rest()) +
                          " байт вместо 7 байт сведений о типе МК; неполная страница не была бы загружена.",
                      ErrorKind::InputFile);
    }
}

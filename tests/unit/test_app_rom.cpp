/*
 * Checks how a firmware image is taken apart: whole 4096-byte pages counted from the start, and a
 * trailer read from the last 7 bytes, which gives the device type, version word and base address.
 * The version also decides the chunk size, and the base the address of each page. Most images are
 * built in memory by ImageOf; the tests at the end go through Load and the file system, where a
 * failure must name the file and the reason.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/RomImage.h"
#include "platform/Files.h"
#include "util/KXError.h"

namespace {

// An image of `size` bytes whose byte i is a function of i, with the trailer bytes in its last 7.
std::vector<uint8_t> ImageOf(size_t size, const std::vector<uint8_t>& trailer) {
    std::vector<uint8_t> bytes(size);
    // i * 7 alone would give equal pages, since 4096 * 7 is a multiple of 256. Adding the page
    // number makes byte k of page p equal to 7k + p, so a page taken from the wrong place shows.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    // The trailer overwrites the end of the pattern, so size must be at least the trailer's
    // length.
    std::copy(trailer.begin(), trailer.end(), bytes.end() - static_cast<long>(trailer.size()));
    return bytes;
}

// Type 5, then the version and the base address with their low bytes first: 34 12 is 0x1234 and 00
// 00 00 9D is 0x9D000000.
const std::vector<uint8_t> Trailer9D = {0x05, 0x34, 0x12, 0x00, 0x00, 0x00, 0x9D};

TEST(RomImage, PagesAndTrailerBySize) {
    struct Case {
        size_t size;
        size_t pages;
    } cases[] = {
        {3 * 4096 + 7, 3},   // well formed: the trailer follows the last page
        {3 * 4096, 3},       // the trailer is the end of page 2 and goes with it
        {3 * 4096 + 100, 3}, // the 93 bytes before the trailer are ignored
        {7, 0},
        {4095, 0},
        {4096, 1},
    };
    for (const auto& c : cases) {
        // With 4095 bytes there is no whole page, yet the trailer is still read: the two do not
        // depend on each other.
        std::vector<uint8_t> bytes = ImageOf(c.size, Trailer9D);
        TRomImage rom(bytes, "x.rom");
        EXPECT_EQ(rom.PageCount(), c.pages) << c.size;
        EXPECT_EQ(rom.Trailer().DeviceType, 5) << c.size;
        EXPECT_EQ(rom.Trailer().VersionWord, 0x1234) << c.size;
        EXPECT_EQ(rom.Trailer().BaseAddress, 0x9D000000u) << c.size;
        for (size_t p = 0; p < c.pages; ++p)
            EXPECT_TRUE(std::equal(rom.Page(p), rom.Page(p) + PageSize, bytes.begin() + static_cast<long>(p * 4096)))
                << c.size << " page " << p;
    }
}

TEST(RomImage, FilesTooShortForATrailerAreRefused) {
    for (size_t size : {0, 1, 6}) {
        try {
            TRomImage rom(std::vector<uint8_t>(size, 0x11), "short.rom");
            FAIL() << size << " bytes accepted";
        } catch (const KXError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::InputFile);
            EXPECT_NE(std::string(e.what()).find("short.rom"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("короче 7 байт"), std::string::npos) << e.what();
        }
    }
}

TEST(RomImage, MatchNeedsTypeAndVersion) {
    TRomImage rom(ImageOf(4096 + 7, Trailer9D), "x.rom");
    EXPECT_TRUE(rom.Matches(5, 0x1234));
    EXPECT_FALSE(rom.Matches(6, 0x1234));
    EXPECT_FALSE(rom.Matches(5, 0x1235));
    // The version with its bytes swapped, which a wrong byte order in reading the trailer would
    // match.
    EXPECT_FALSE(rom.Matches(5, 0x3412));
}

TEST(RomImage, ChunkSizeSwitchesAbove0x8000) {
    // 0x8000 itself still gets 32; 128 starts at 0x8001. The image built below is the 7 trailer
    // bytes alone, as the chunk size needs no pages.
    const struct {
        uint16_t version;
        size_t chunk;
    } cases[] = {{0, 32}, {0x1234, 32}, {0x7FFF, 32}, {0x8000, 32}, {0x8001, 128}, {0xFFFF, 128}};
    for (const auto& c : cases) {
        EXPECT_EQ(ChunkSizeFor(c.version), c.chunk) << std::hex << c.version;
        std::vector<uint8_t> trailer = {
            1, static_cast<uint8_t>(c.version), static_cast<uint8_t>(c.version >> 8), 0, 0, 0, 0x9D};
        EXPECT_EQ(TRomImage(ImageOf(7, trailer), "x.rom").ChunkSize(), c.chunk) << std::hex << c.version;
    }
}

TEST(RomImage, PageAddressesArePhysical) {
    // The address is the base plus 4096 per page, in 32 bits, with the top bit flipped. 0x7FFFF000
    // plus one page is 0x80000000 and gives 0; 0xFFFFF000 plus two pages wraps to 0x1000 and gives
    // 0x80001000.
    const struct {
        uint32_t base;
        size_t page;
        uint32_t address;
    } cases[] = {
        {0x9D000000, 0, 0x1D000000}, {0x9D000000, 1, 0x1D001000}, {0x9D000000, 2, 0x1D002000},
        {0x00000000, 0, 0x80000000}, {0x7FFFF000, 1, 0x00000000}, {0xFFFFF000, 2, 0x80001000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PageAddress(c.base, c.page), c.address) << std::hex << c.base << " page " << c.page;
    TRomImage rom(ImageOf(4096 + 7, Trailer9D), "x.rom");
    EXPECT_EQ(rom.PageAddress(1), 0x1D001000u);
}

TEST(RomImage, LoadReadsTheWholeFile) {
    std::string path = testing::TempDir() + "/app_rom_load.rom";
    std::vector<uint8_t> bytes = ImageOf(2 * 4096 + 7, Trailer9D);
    // Binary mode keeps bytes equal to a line feed from being expanded on Windows, which would
    // change the size.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    TRomImage rom = TRomImage::Load(path);
    EXPECT_EQ(rom.Size(), bytes.size());
    EXPECT_EQ(rom.PageCount(), 2u);
    EXPECT_EQ(rom.Trailer().BaseAddress, 0x9D000000u);
    std::remove(path.c_str());
}

// Gives the file layer's own error text for a path, so the test need not spell out words that
// differ between systems.
std::string SystemReason(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    platform::ReadWholeFile(path, bytes, error);
    return error;
}

TEST(RomImage, UnreadableFilesNameTheFileAndTheSystemsReason) {
    const std::string missing = testing::TempDir() + "/no_such_image.rom";
    const struct {
        std::string path;
        std::string reason; // the system's own words, as its file layer reports them, or what the name is
    } cases[] = {{missing, SystemReason(missing)}, {testing::TempDir(), "это папка, а не файл."}};
    for (const auto& c : cases) {
        // Searching for an empty reason would succeed in whatever message came, so the check below
        // would prove nothing.
        ASSERT_FALSE(c.reason.empty()) << c.path;
        try {
            TRomImage::Load(c.path);
            FAIL() << c.path;
        } catch (const KXError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::InputFile);
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

} // namespace

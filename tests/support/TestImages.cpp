/*
 * Builds firmware and settings images with predictable contents and checks what a device holds
 * afterwards. Pattern supplies the filler and PutLE writes number fields over it; Firmware and
 * TwoRecordSettingsImage combine the two. Flashed cuts an image into the pages expected in flash,
 * and HoldsBackup compares restored settings record by record.
 */
#include "tests/support/TestImages.h"

#include <algorithm>

#include "app/KestFile.h"
#include "app/RomImage.h"

namespace kxtest {

std::vector<uint8_t> Pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    // The product alone repeats every 256 bytes; the division breaks that. With seed 0, byte 0 is
    // 0 but byte 256 is 1.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 13 + seed + i / 251) & 0xFF);
    return bytes;
}

void PutLE(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int count) {
    // The vector is not grown, so the field must fit inside it, and a count above 4 would shift
    // past the value's 32 bits.
    for (int i = 0; i < count; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> Firmware(size_t pages, uint8_t type, uint16_t version, uint32_t base) {
    std::vector<uint8_t> rom = Pattern(pages * PageSize + RomTrailerSize, 11);
    // The trailer follows the last page directly: type at 0, version at 1, base at 3; whatever
    // lies beyond byte 6 keeps its pattern.
    rom[pages * PageSize] = type;
    PutLE(rom, pages * PageSize + 1, version, 2);
    PutLE(rom, pages * PageSize + 3, base, 4);
    return rom;
}

std::map<uint32_t, std::vector<uint8_t>> Flashed(const std::vector<uint8_t>& rom, size_t pages, uint32_t base) {
    // With base 0x9D000000, page 0 is keyed 0x1D000000 and page 1 0x1D001000. The trailer is left
    // out.
    std::map<uint32_t, std::vector<uint8_t>> flash;
    // The device's flash answers at the physical address: the program's address less 0x80000000.
    for (size_t p = 0; p < pages; ++p)
        flash[base - 0x80000000u + 0x1000u * static_cast<uint32_t>(p)] = std::vector<uint8_t>(
            rom.begin() + static_cast<long>(p * PageSize), rom.begin() + static_cast<long>((p + 1) * PageSize));
    return flash;
}

std::vector<uint8_t> TwoRecordSettingsImage(unsigned seed) {
    std::vector<uint8_t> image = Pattern(SettingsImageSize, seed);
    // The record count, then an offset and a length for each record; these numbers must stay equal
    // to those in TwoRecordTable.
    PutLE(image, 0, 2, 4);
    PutLE(image, 4, 128, 2);
    PutLE(image, 6, 40, 2);
    PutLE(image, 8, 256, 2);
    PutLE(image, 10, 36, 2);
    return image;
}

::testing::AssertionResult HoldsBackup(const std::vector<uint8_t>& settings, const std::vector<uint8_t>& backup,
                                       size_t records) {
    if (settings.size() < 32 + DeviceFatSize)
        return ::testing::AssertionFailure() << "the device's settings image has " << settings.size() << " bytes";
    const std::vector<uint8_t> fat(settings.begin() + 32, settings.begin() + 32 + DeviceFatSize);
    const std::vector<RecordWrite> plan = PlanRestore(backup, fat);
    // Checked before the contents, since a plan with too few records would otherwise pass without
    // comparing them.
    if (plan.size() != records)
        return ::testing::AssertionFailure() << plan.size() << " records shared, not " << records;
    for (const RecordWrite& w : plan)
        if (!std::equal(backup.begin() + static_cast<long>(w.SourceOffset),
                        backup.begin() + static_cast<long>(w.SourceOffset + w.Length),
                        settings.begin() + static_cast<long>(w.DeviceOffset)))
            return ::testing::AssertionFailure() << "record " << w.Record << " differs";
    return ::testing::AssertionSuccess();
}

} // namespace kxtest

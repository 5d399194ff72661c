#pragma once
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace kxtest {

// Bytes that differ along the buffer (also from one 251-byte stretch to the next) and from seed to seed.
std::vector<uint8_t> Pattern(size_t size, unsigned seed);

// Stores `count` bytes of `value`, least significant first, at `at`.
void PutLE(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int count);

// A `.rom` image of `pages` pattern pages for a device of that type and version word, loaded from `base`.
std::vector<uint8_t> Firmware(size_t pages, uint8_t type, uint16_t version, uint32_t base = 0x9D000000);

// The flash of the device after the first `pages` pages of `rom` (loaded from `base`) went in: pages by their
// physical address.
std::map<uint32_t, std::vector<uint8_t>> Flashed(const std::vector<uint8_t>& rom, size_t pages,
                                                 uint32_t base = 0x9D000000);

// The record table of a firmware with two settings records, in kxemu's "--fat" form, and a settings image that
// the same firmware would have saved: that table at its head, pattern bytes of `seed` after it.
inline constexpr const char* TwoRecordTable = "2:128,40;256,36";
std::vector<uint8_t> TwoRecordSettingsImage(unsigned seed);

// Whether the device's settings image `settings` holds, after a restore, every record of `backup` (the settings
// file's image, unscrambled) where the device's own record table puts it, and the two tables share `records`
// records: what a restore of that file onto the new firmware writes.
::testing::AssertionResult HoldsBackup(const std::vector<uint8_t>& settings, const std::vector<uint8_t>& backup,
                                       size_t records);

} // namespace kxtest

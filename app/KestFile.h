#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "util/KXError.h"

// The settings file (.kest): settings blocks 1..127 of the device as one image, combined byte by byte with a
// fixed key table. The image starts with the record table (FAT): a signed 32-bit count, then per record a
// 16-bit offset (counted from settings block 0) and a 16-bit length.

inline constexpr size_t KeyTableSize = 4096;
inline constexpr size_t FirstImageBlock = 1;
inline constexpr size_t LastImageBlock = 127;
inline constexpr size_t SettingsImageSize = (LastImageBlock - FirstImageBlock + 1) * 32;
// Image offset = device offset - ImageDeviceOffset: the image leaves out settings block 0.
inline constexpr size_t ImageDeviceOffset = 32;
// The device's whole settings area, blocks 0 to 127: every record of its table lies inside it.
inline constexpr size_t SettingsAreaSize = 128 * 32;
// The device's table as read from blocks 1 to 3: the count and 23 entries.
inline constexpr size_t DeviceFatSize = 96;
inline constexpr int32_t MaxFatRecords = 23;

// The same in every copy of the tool, so that a file saved by one copy can be restored by another.
extern const std::array<uint8_t, KeyTableSize> KeyTable;

// out[i] = in[i] XOR KeyTable[i]; its own inverse. Throws KXError (InputFile) for more than 4096 bytes,
// which no key covers.
std::vector<uint8_t> Scramble(const std::vector<uint8_t>& in);

// "YYYY_MM_DD_hh_mm.kest" for the local time `t`; from the second file of one minute on (`number` 2, 3, ...)
// "YYYY_MM_DD_hh_mm_2.kest", "..._3.kest".
std::string SettingsFileName(const std::tm& t, unsigned number = 1);

// Saves a settings file under the first free name of the minute `t` in `folder` (empty: the current folder) and
// returns that bare name. No file is ever replaced: a name is taken only when it is free, in one step, so two
// runs at once never write the same file. Throws KXError (System) when the file cannot be written.
std::string WriteNewSettingsFile(const std::string& folder, const std::tm& t, const std::vector<uint8_t>& bytes);

struct FatEntry {
    uint16_t Offset = 0; // device offset of the record's first byte
    uint16_t Length = 0; // bytes, the last four of which are never restored
};

// The count at the start of a table; the table must hold at least 4 bytes.
int32_t FatCount(const std::vector<uint8_t>& table);
// Entry r (1-based) of a table; the table must hold at least 4 * r + 4 bytes.
FatEntry ReadFatEntry(const std::vector<uint8_t>& table, int32_t record);

// A settings file's content refused ("Файл настроек повреждён: " and the reason): what CheckSettingsFileSize,
// Scramble, CheckSettingsImage and PlanRestore throw for a damaged file.
class BadSettingsFile : public KXError {
public:
    explicit BadSettingsFile(const std::string& reason);
    const std::string& Reason() const { return reason_; }

private:
    std::string reason_;
};

// A refusal of a settings file's content (BadSettingsFile) that names the file, as the refusals of firmware images
// do; other errors unchanged.
KXError NamingSettingsFile(const KXError& error, const std::string& path);

// Refuses a settings file whose size no key covers or that cannot hold its record count, before anything else is
// done with it. Throws KXError (InputFile).
void CheckSettingsFileSize(size_t size);

// The checks a restore makes of the file's own side, made on the unscrambled file alone, so that a damaged file is
// refused before a device is even connected: its size, and every record of its table that a device's table could
// match (1 to 23) inside the file, at least 4 bytes long and after settings block 0. A file Step 1 wrote always
// passes. Throws KXError (InputFile).
void CheckSettingsImage(const std::vector<uint8_t>& image);

// A settings file whose table lists no record (a count of 0 or less; the backup of an erased device is all 0xFF
// and reads as -1) has nothing to restore: a restore of it would write nothing and still end as done. Throws
// KXError (InputFile) with EmptySettingsText for such an image (unscrambled); the file at `path` is named.
void RefuseEmptySettings(const std::vector<uint8_t>& image, const std::string& path);
std::string EmptySettingsText(const std::string& path);

// The unscrambled image of the settings file at `path` whose bytes are `file`, after every check a restore makes
// of the file alone (CheckSettingsFileSize, CheckSettingsImage, RefuseEmptySettings): the check of a file given
// before a device is touched. Throws KXError (InputFile) naming the file.
std::vector<uint8_t> CheckedSettingsImage(const std::vector<uint8_t>& file, const std::string& path);

// What one record of a restore sends: cmdBeginRecord/cmdCommitRecord with DeviceOffset and AnnouncedLength,
// and Length bytes of the image from SourceOffset in 32-byte blocks. The last four bytes of a record are the
// device's own and are never sent, hence the "- 4" below.
struct RecordWrite {
    int32_t Record = 0;
    // Where the record starts in the device: the offset in the device's own record table.
    uint16_t DeviceOffset = 0;
    // The record's length in the device's table less its last four bytes.
    uint16_t AnnouncedLength = 0;
    // Where the record's bytes start in the image: the file table's offset (counted from settings block 0)
    // less the 32 bytes of block 0, which the image leaves out (ImageDeviceOffset).
    size_t SourceOffset = 0;
    // Bytes sent: the shorter of the record's lengths in the file's and the device's tables, less the last four.
    uint16_t Length = 0;
};

// Matches the records of an unscrambled settings file with the device's table (its first 96 bytes) by number.
// Every record is checked before the first one is written: a file or table that would make a record wrap
// around, point outside the file, or list more records than were read is refused with KXError (InputFile); a
// damaged device table (a record shorter than 4 bytes or outside the settings area) with KXError (Link), the
// device being at fault.
// A count of 0 or below on either side gives no record.
std::vector<RecordWrite> PlanRestore(const std::vector<uint8_t>& image, const std::vector<uint8_t>& deviceFat);

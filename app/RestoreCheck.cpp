/*
 * Accounts for a settings restore record by record and compares the device with what was sent.
 * DescribeRestore works from the two record tables and the plan alone, without a link.
 * ReadBackRestore takes its list of blocks from BlocksToReadBack, fetches all of them, and only
 * then compares them with the image. The plan must be the one made for the same image, since its
 * offsets index the image directly.
 */
#include "app/RestoreCheck.h"

#include <algorithm>
#include <map>
#include <set>

#include "app/BootCommands.h"

namespace {

// Records the table at the start of `table` lists, bounded by what its bytes can hold and the device's limit.
int32_t ListedRecords(const std::vector<uint8_t>& table) {
    // Without this test the unsigned subtraction below would wrap for a table shorter than its
    // four-byte head.
    if (table.size() < 4)
        return 0;
    const int32_t count = std::min(FatCount(table), MaxFatRecords);
    // Four bytes of head, then four per record: a 22-byte table has room for (22 - 4) / 4 = 4
    // records, whatever count it states.
    const int32_t fits = static_cast<int32_t>((table.size() - 4) / 4);
    return std::max(0, std::min(count, fits));
}

} // namespace

std::vector<RecordOutcome> DescribeRestore(const std::vector<uint8_t>& image, const std::vector<uint8_t>& deviceFat,
                                           const std::vector<RecordWrite>& plan) {
    const int32_t inFile = ListedRecords(image);
    const int32_t inDevice = ListedRecords(deviceFat);
    std::vector<RecordOutcome> lines;
    for (int32_t r = 1; r <= std::max(inFile, inDevice); ++r) {
        RecordOutcome line;
        line.Record = r;
        if (r <= inDevice) {
            const FatEntry device = ReadFatEntry(deviceFat, r);
            line.DeviceOffset = device.Offset;
            line.DeviceLength = device.Length;
        }
        if (r <= inFile) {
            const FatEntry file = ReadFatEntry(image, r);
            line.FileOffset = file.Offset;
            line.FileLength = file.Length;
        }
        const auto written = std::find_if(plan.begin(), plan.end(), [r](const RecordWrite& w) { return w.Record == r; });
        if (written != plan.end())
            line.BytesWritten = written->Length;
        // Presence is tested before length because an absent record keeps length 0. With 4 records
        // in the file and 6 in the device, record 5 would otherwise count as FileShorter.
        if (r > inFile)
            line.Outcome = RecordOutcome::OnlyInDevice;
        else if (r > inDevice)
            line.Outcome = RecordOutcome::OnlyInFile;
        else if (line.FileLength > line.DeviceLength)
            line.Outcome = RecordOutcome::FileLonger;
        else if (line.FileLength < line.DeviceLength)
            line.Outcome = RecordOutcome::FileShorter;
        else
            line.Outcome = RecordOutcome::WrittenWhole;
        lines.push_back(line);
    }
    return lines;
}

std::string OutcomeText(RecordOutcome::What what) {
    switch (what) {
    case RecordOutcome::WrittenWhole:
        return "записана целиком";
    case RecordOutcome::FileLonger:
        return "в файле длиннее: хвост не записан";
    case RecordOutcome::FileShorter:
        return "в файле короче: остаток оставлен как у новой прошивки";
    case RecordOutcome::OnlyInDevice:
        return "нет в файле: оставлена как у новой прошивки";
    case RecordOutcome::OnlyInFile:
        return "нет в новой прошивке: не записана";
    }
    return {};
}

std::vector<uint16_t> BlocksToReadBack(const std::vector<RecordWrite>& plan) {
    std::set<uint16_t> blocks;
    for (const RecordWrite& w : plan) {
        // An empty write touches no block, and at offset 0 the "- 1" below would wrap to a huge
        // last block.
        if (w.Length == 0)
            continue;
        const size_t first = w.DeviceOffset / SettingsBlockSize;
        // The last byte decides, not the end offset: a write that ends exactly on a block boundary
        // does not pull in the next block.
        const size_t last = (size_t(w.DeviceOffset) + w.Length - 1) / SettingsBlockSize;
        for (size_t b = first; b <= last; ++b)
            blocks.insert(static_cast<uint16_t>(b));
    }
    return {blocks.begin(), blocks.end()};
}

std::vector<RecordMismatch> ReadBackRestore(TKX_RS& link, const std::vector<uint8_t>& image,
                                            const std::vector<RecordWrite>& plan,
                                            const std::function<void(size_t, size_t)>& progress) {
    // Records that share a block cost one read, because the blocks are gathered first and looked
    // up in `held` afterwards.
    const std::vector<uint16_t> blocks = BlocksToReadBack(plan);
    std::map<uint16_t, std::vector<uint8_t>> held;
    // The read-back follows the record writes and keeps their limit: the device may still be storing the last.
    for (size_t i = 0; i < blocks.size(); ++i) {
        held[blocks[i]] = boot::ReadBlock(link, blocks[i], SettingsBlockSize, RecordTimeout);
        if (progress)
            progress(i + 1, blocks.size());
    }

    std::vector<RecordMismatch> mismatches;
    for (const RecordWrite& w : plan) {
        for (size_t i = 0; i < w.Length; ++i) {
            const size_t at = size_t(w.DeviceOffset) + i;
            // The key is present for each byte of the plan, since BlocksToReadBack covered the
            // same ranges.
            const std::vector<uint8_t>& block = held[static_cast<uint16_t>(at / SettingsBlockSize)];
            const size_t inBlock = at % SettingsBlockSize;
            const uint8_t found = inBlock < block.size() ? block[inBlock] : 0;
            const uint8_t sent = image[w.SourceOffset + i];
            if (found != sent) {
                mismatches.push_back({w.Record, w.DeviceOffset, static_cast<uint16_t>(at), sent, found});
                // One mismatch per write is enough: it carries the first differing byte, and the
                // comparison moves on to the next record.
                break;
            }
        }
    }
    return mismatches;
}

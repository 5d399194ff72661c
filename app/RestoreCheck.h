#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/KestFile.h"
#include "link/KX_RS232.h"

// What a restore did to each record, and the read-back that shows the device holds what was sent.

struct RecordOutcome {
    enum What {
        WrittenWhole, // both tables give the record the same length
        FileLonger,   // the file's record is longer: its tail was not written
        FileShorter,  // the file's record is shorter: the rest stays as the new firmware set it
        OnlyInDevice, // the firmware's record has no counterpart in the file: left as the firmware set it
        OnlyInFile,   // the file's record has no counterpart in the firmware: not written
    };
    int32_t Record = 0;
    What Outcome = WrittenWhole;
    uint16_t DeviceOffset = 0; // 0 for OnlyInFile
    uint16_t DeviceLength = 0; // the record's length in the firmware's table, 0 for OnlyInFile
    uint16_t FileLength = 0;   // the record's length in the file's table, 0 for OnlyInDevice
    uint16_t BytesWritten = 0; // bytes sent from the file (the last four of a record never are)
    uint16_t FileOffset = 0;   // the record's offset in the file's table, 0 for OnlyInDevice
};

// One line per record of either table, in record order, for a restore that ran `plan` (PlanRestore's result
// for the same image and table).
std::vector<RecordOutcome> DescribeRestore(const std::vector<uint8_t>& image, const std::vector<uint8_t>& deviceFat,
                                           const std::vector<RecordWrite>& plan);
// "записана целиком" and the like.
std::string OutcomeText(RecordOutcome::What what);

// A record whose bytes in the device differ from those sent.
struct RecordMismatch {
    int32_t Record = 0;
    uint16_t DeviceOffset = 0; // where the record starts
    uint16_t FirstDifference = 0; // device offset of the first byte that differs
    uint8_t Sent = 0;
    uint8_t Found = 0;
};

// The settings blocks that hold the bytes `plan` wrote, each once, in ascending order.
std::vector<uint16_t> BlocksToReadBack(const std::vector<RecordWrite>& plan);

// Reads those blocks back over a connected link and compares them with what the plan sent from `image`. An
// empty result means every byte arrived. `progress` (may be empty) hears of each block read. Link failures
// leave as KXError.
std::vector<RecordMismatch> ReadBackRestore(TKX_RS& link, const std::vector<uint8_t>& image,
                                            const std::vector<RecordWrite>& plan,
                                            const std::function<void(size_t done, size_t total)>& progress = {});

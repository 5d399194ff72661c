/*
 * Builds pairs of record tables, one as a settings file holds it and one as the device does, and
 * checks what is reported about restoring the first into the second. PlanRestore works out the
 * writes, and DescribeRestore takes both tables and that plan and gives one outcome per record.
 * BlocksToReadBack needs a plan alone and names the 32-byte blocks to read again.
 */
#include <gtest/gtest.h>

#include "app/RestoreCheck.h"
#include "tests/support/TestImages.h"

namespace {

// A table as the device and the file keep it: the count, then offset and length per record.
std::vector<uint8_t> Table(int32_t count, const std::vector<FatEntry>& entries, size_t size = 96) {
    std::vector<uint8_t> table(size, 0);
    // Record r takes four bytes at 4 * r, so record 1 has its offset at 4 and its length at 6. The
    // default 96 bytes have room for 23 records.
    kxtest::PutLE(table, 0, static_cast<uint32_t>(count), 4);
    for (size_t r = 1; r <= entries.size(); ++r) {
        kxtest::PutLE(table, 4 * r, entries[r - 1].Offset, 2);
        kxtest::PutLE(table, 4 * r + 2, entries[r - 1].Length, 2);
    }
    return table;
}

TEST(RestoreReport, EveryRecordOfEitherTableGetsItsOutcome) {
    // The bytes written are four less than the shorter length: 40 in the file against 20 in the
    // device gives 16. A record in one table only gets 0, and a count of -3 lists nothing.
    const struct {
        const char* name;
        std::vector<uint8_t> file, device;
        std::vector<RecordOutcome::What> outcomes;
        std::vector<uint16_t> written;
    } cases[] = {
        {"same lengths", Table(1, {{200, 20}}, 4064), Table(1, {{1000, 20}}), {RecordOutcome::WrittenWhole}, {16}},
        {"file longer", Table(1, {{200, 40}}, 4064), Table(1, {{1000, 20}}), {RecordOutcome::FileLonger}, {16}},
        {"file shorter", Table(1, {{200, 8}}, 4064), Table(1, {{1000, 20}}), {RecordOutcome::FileShorter}, {4}},
        {"firmware has more", Table(1, {{200, 8}}, 4064), Table(2, {{1000, 8}, {1100, 8}}),
         {RecordOutcome::WrittenWhole, RecordOutcome::OnlyInDevice}, {4, 0}},
        {"file has more", Table(2, {{200, 8}, {300, 8}}, 4064), Table(1, {{1000, 8}}),
         {RecordOutcome::WrittenWhole, RecordOutcome::OnlyInFile}, {4, 0}},
        {"no records", Table(0, {}, 4064), Table(-3, {}), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<RecordWrite> plan = PlanRestore(c.file, c.device);
        const std::vector<RecordOutcome> report = DescribeRestore(c.file, c.device, plan);
        ASSERT_EQ(report.size(), c.outcomes.size());
        for (size_t i = 0; i < report.size(); ++i) {
            EXPECT_EQ(report[i].Record, static_cast<int32_t>(i + 1));
            EXPECT_EQ(report[i].Outcome, c.outcomes[i]);
            EXPECT_EQ(report[i].BytesWritten, c.written[i]);
            EXPECT_FALSE(OutcomeText(report[i].Outcome).empty());
        }
    }
}

TEST(RestoreReport, ATableCountBeyondItsBytesOrTheLimitListsOnlyWhatItHolds) {
    // The count claims 1000 records, far more than 96 bytes can hold; the list must stop at
    // MaxFatRecords.
    std::vector<uint8_t> device = Table(1000, {{1000, 8}});
    std::vector<uint8_t> file = Table(1, {{200, 8}}, 4064);
    EXPECT_EQ(DescribeRestore(file, device, PlanRestore(file, device)).size(), static_cast<size_t>(MaxFatRecords));
}

TEST(RestoreReadBack, BlocksHoldingTheWrittenBytesEachOnce) {
    // 32 bytes from 64 end at byte 95, still in block 2, while 8 bytes from 60 end at 67 and need
    // blocks 1 and 2.
    const struct {
        const char* name;
        std::vector<RecordWrite> plan;
        std::vector<uint16_t> blocks;
    } cases[] = {
        {"inside one block", {{1, 64, 28, 0, 28}}, {2}},
        {"ending on a block's last byte", {{1, 64, 28, 0, 32}}, {2}},
        {"crossing into the next", {{1, 60, 28, 0, 8}}, {1, 2}},
        {"two records sharing a block", {{1, 64, 12, 0, 12}, {2, 80, 30, 0, 30}}, {2, 3}},
        {"a record with nothing sent", {{1, 64, 0, 0, 0}}, {}},
        {"the area's last byte", {{1, 4064, 32, 0, 32}}, {127}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BlocksToReadBack(c.plan), c.blocks);
    }
}

} // namespace

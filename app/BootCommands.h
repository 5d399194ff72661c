#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/KX_RS232.h"

// The resident bootloader's command set. Every request goes to BootloaderAddress with the full header.
inline constexpr uint8_t BootloaderAddress = 252;

inline constexpr uint8_t cmdIdentify = 1;
inline constexpr uint8_t cmdWriteBlock = 4;
inline constexpr uint8_t cmdReadBlock = 5;
inline constexpr uint8_t cmdFinish = 6;
inline constexpr uint8_t cmdCommitRecord = 7;
inline constexpr uint8_t cmdLoadChunk = 10;
inline constexpr uint8_t cmdBeginRecord = 12;
inline constexpr uint8_t cmdProgramPage = 20;

// Reply timeouts the bootloader needs, in ms. Identify, LoadChunk and BeginRecord set theirs; the other commands
// run under the one in force, which the step names beside them.
inline constexpr uint16_t IdentifyTimeout = 100;
// Settings blocks are read under the connect's limit, still in force when the reads follow it.
inline constexpr uint16_t BlockReadTimeout = IdentifyTimeout;
inline constexpr uint16_t ChunkTimeout = 500;
inline constexpr uint16_t ProgramTimeout = 800;
inline constexpr uint16_t RecordTimeout = 2000;
inline constexpr uint16_t ClosingTimeout = 500;

inline constexpr size_t SettingsBlockSize = 32;

// Texts of a refused cmdProgramPage, in the order the reply is tested.
inline constexpr const char* MsgLowPower1 = "Низкое питание устройства(1).";
inline constexpr const char* MsgEraseFailed = "Ошибка стирания памяти программ.";
inline constexpr const char* MsgAddressing1 = "Ошибка адресации (1).";
inline constexpr const char* MsgAddressing2 = "Ошибка адресации (2).";
inline constexpr const char* MsgWriteFailed = "Сбой при записи.";
inline constexpr const char* MsgLowPower2 = "Низкое питание устройства(2).";

struct IdentifyReply {
    uint8_t DeviceType = 0;
    uint16_t VersionWord = 0;
};

namespace boot {

// Sets the 100 ms connect timeout and probes the bootloader. The reply stays in the link for ReadIdentify.
void Identify(TKX_RS& link);
// Opens the port, probes the bootloader once and closes the port again: whether the device answers now. For a
// wait that watches a device restart on a line that stays.
bool Answers(TKX_RS& link);
// Reads DeviceType and VersionWord from the identify reply the link still holds.
IdentifyReply ReadIdentify(TKX_RS& link);

// Sets the 500 ms chunk timeout and passes chunk `index` (`size` bytes from `data`) of the current page.
void LoadChunk(TKX_RS& link, uint8_t index, const uint8_t* data, size_t size);
// Programs the page passed in chunks at a physical address and evaluates the reply; the timeout is the one in
// force (the caller sets it once per page). Throws KXError with the device's reason when it refuses.
void ProgramPage(TKX_RS& link, uint32_t address);
// The reply evaluation alone, reading from the link's current reply position. The result byte is read only
// when the flags pass.
void EvaluateProgramPageReply(TKXBaseInterface& link);

// Reads settings block `block` and returns its first `count` bytes (at most 32).
std::vector<uint8_t> ReadBlock(TKX_RS& link, uint16_t block, size_t count = SettingsBlockSize);
// Writes `count` (1..32) bytes as block `index` of the open record.
void WriteBlock(TKX_RS& link, uint16_t index, const uint8_t* data, uint16_t count);
// Sets the 2000 ms record timeout and opens the record at `offset` with data length `length`.
void BeginRecord(TKX_RS& link, uint16_t offset, uint16_t length);
void CommitRecord(TKX_RS& link, uint16_t offset, uint16_t length);
void Finish(TKX_RS& link);

} // namespace boot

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

// Reply timeouts the bootloader needs, in ms. Every command below sets its limit before it is sent: Identify,
// LoadChunk, ProgramPage, BeginRecord and Finish their own; a block read, a block write and a commit the one of
// the sequence they belong to, which the caller names.
inline constexpr uint16_t IdentifyTimeout = 100;
// A step's settings blocks are read under the connect's limit.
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

// The reason beside the link's text when an identify reply is too short to carry the device's identity.
inline constexpr const char* ShortIdentifyReason = "ответ на опрос без типа и версии устройства";

struct IdentifyReply {
    uint8_t DeviceType = 0;
    uint16_t VersionWord = 0;
};

namespace boot {

// Sets the 100 ms connect timeout, probes the bootloader and returns the DeviceType and VersionWord it answers
// with. A reply too short to carry them (a stray frame, such as the end of a reply that a killed run left on the
// line) fails as no answer does, with the link's text, so that a connect loop tries again.
IdentifyReply Identify(TKX_RS& link);
// Opens the port, probes the bootloader once and closes the port again: whether the device answers now. For a
// wait that watches a device restart on a line that stays.
bool Answers(TKX_RS& link);

// Sets the 500 ms chunk timeout and passes chunk `index` (`size` bytes from `data`) of the current page.
void LoadChunk(TKX_RS& link, uint8_t index, const uint8_t* data, size_t size);
// Sets the 800 ms programming timeout, programs the page passed in chunks at a physical address and evaluates the
// reply. Throws KXError with the device's reason when it refuses.
void ProgramPage(TKX_RS& link, uint32_t address);
// The reply evaluation alone, reading from the link's current reply position. The result byte is read only
// when the flags pass.
void EvaluateProgramPageReply(TKXBaseInterface& link);

// Reads settings block `block` under `timeout` and returns its first `count` bytes (at most 32).
std::vector<uint8_t> ReadBlock(TKX_RS& link, uint16_t block, size_t count, uint16_t timeout);
// Writes `count` (1..32) bytes as block `index` of the open record, under `timeout`.
void WriteBlock(TKX_RS& link, uint16_t index, const uint8_t* data, uint16_t count, uint16_t timeout);
// Sets the 2000 ms record timeout and opens the record at `offset` with data length `length`.
void BeginRecord(TKX_RS& link, uint16_t offset, uint16_t length);
// Commits the record at `offset` with data length `length`, under `timeout`.
void CommitRecord(TKX_RS& link, uint16_t offset, uint16_t length, uint16_t timeout);
// Sets the 500 ms closing timeout and ends the loading.
void Finish(TKX_RS& link);

} // namespace boot

#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The device as seen from the serial line: the resident bootloader at address 252 and the two generic program
// loaders at 240 and 241. Pure model, no I/O: bytes go in, reply frames come out, and everything the device
// received is kept for inspection.
namespace emu {

constexpr uint8_t BootloaderAddress = 252;
constexpr uint8_t LoaderAddress = 240;   // the loader reached at a clock-derived speed
constexpr uint8_t LoaderExAddress = 241; // the loader reached at 115200 baud

constexpr uint8_t cmdIdentify = 1;
constexpr uint8_t cmdErase = 2; // loaders only
constexpr uint8_t cmdWriteBlock = 4;
constexpr uint8_t cmdReadBlock = 5;
constexpr uint8_t cmdFinish = 6;
constexpr uint8_t cmdCommitRecord = 7;
constexpr uint8_t cmdLoadChunk = 10;
constexpr uint8_t cmdBeginRecord = 12;
constexpr uint8_t cmdProgramPage = 20;

constexpr uint8_t BusyStatus = 255;
constexpr size_t SettingsBlockSize = 32;
constexpr size_t SettingsBlockCount = 128;
constexpr size_t SettingsSize = SettingsBlockSize * SettingsBlockCount;
constexpr size_t PageSize = 4096;
constexpr size_t FatOffset = 32; // the record table starts with settings block 1

// Sum of all bytes of a frame is zero modulo 256; this is the last byte that makes it so.
uint8_t FrameChecksum(const uint8_t* bytes, size_t len);
// A complete frame from a body (everything between the length byte and the checksum).
std::vector<uint8_t> SealFrame(const std::vector<uint8_t>& body);

std::string ToHex(const std::vector<uint8_t>& bytes, bool spaced = true);
// Accepts hex digits with or without spaces; false on an odd digit count or a stray character.
bool FromHex(const std::string& text, std::vector<uint8_t>& out);

struct ProgramResult {
    uint8_t Flags = 0;
    uint8_t Result = 0;
    // What the host treats as a programmed page: neither flag bit 0 nor 1, and no result 1..4.
    bool Succeeded() const { return (Flags & 0x03) == 0 && (Result < 1 || Result > 4); }
};

// Ways to make the device misbehave. Every setting applies to all three addresses.
struct FaultConfig {
    bool Silent = false;                       // hears nothing, answers nothing
    int BusyCount = 0;                         // first N requests answered busy; -1 = every request
    bool BadChecksum = false;                  // replies carry a wrong checksum
    bool CutOff = false;                       // only the first half of each reply is sent
    int StopAfter = -1;                        // after N requests the device goes silent; -1 = never
    std::vector<ProgramResult> ProgramResults; // per cmdProgramPage attempt; past the end: 0/0
    bool NoFinishReply = false;                // cmdFinish is carried out but not answered
    bool Echo = false;                         // the line returns every request before the reply (RS485 with echo)
    uint32_t ReplyDelayMs = 0;                 // how long the device thinks before it answers
};

// A generic loader's identity and its power-on behaviour.
struct LoaderPersonality {
    uint16_t ControllerType = 0;
    uint8_t Revision = 0;                // 0..15, sent in the upper four bits of its byte
    std::array<uint8_t, 6> StartBytes{}; // only the loader at 241 reports them
    int PowerOnAfter = 0;                // identify requests left unanswered before it "switches on"
};

// Page size of a loader by controller type; types no host can load get a nominal 128-byte page.
size_t LoaderPageSize(uint16_t controllerType);

struct RecordEvent {
    enum Kind { Begin, Write, Commit };
    Kind What = Begin;
    uint16_t First = 0;        // Begin/Commit: record offset; Write: block index within the record
    uint16_t Second = 0;       // Begin/Commit: record length; Write: byte count
    bool Implicit = false;     // a Begin the device made itself for a write without an open record
    std::vector<uint8_t> Data; // Write: the bytes as received
};

struct LoaderEvent {
    enum Kind { Erase, Chunk, Page, End };
    uint8_t Address = 0;
    Kind What = Erase;
    uint32_t Value = 0;         // Chunk: index; Page: address (24 bits)
    std::vector<uint8_t> Bytes; // Chunk: chunk bytes; Page: the page buffer as programmed
};

struct RequestLogEntry {
    uint64_t TimeUs = 0;
    std::vector<uint8_t> Request; // the frame as received, length byte and checksum included
    std::optional<std::vector<uint8_t>> Reply;
    std::string Note; // why there was no reply, or what was unusual
};

struct FatEntry {
    uint16_t Offset = 0;
    uint16_t Length = 0;
};

class TEmuDevice {
public:
    TEmuDevice();

    // Identity reported to cmdIdentify.
    uint8_t DeviceType = 5;
    uint16_t VersionWord = 0x1234;
    FaultConfig Faults;
    // A partial frame older than this is dropped when new bytes arrive, as the firmware's receiver does.
    uint32_t FrameGapMs = 100;

    LoaderPersonality& Loader(uint8_t address);

    // One request that completed a frame and what the line carries back for it.
    struct Response {
        std::vector<uint8_t> Request;
        bool Echo = false;          // send Request back at once (the line's echo)
        std::vector<uint8_t> Reply; // empty: no reply
    };
    // Feeds received bytes; returns the responses of the frames they completed, in order.
    std::vector<Response> Feed(const uint8_t* data, size_t len, uint64_t nowUs);

    // Settings area.
    const std::vector<uint8_t>& Settings() const { return settings_; }
    // Loads a raw image of at most SettingsSize bytes at offset 0; the rest of the area is left as it is.
    bool SetSettings(const std::vector<uint8_t>& bytes);
    // Writes the record table (count, then entries for r = 1..) and fills each record's bytes with
    // RecordPatternByte. `count` may differ from entries.size() on purpose.
    void SetFat(int32_t count, const std::vector<FatEntry>& entries);
    static uint8_t RecordPatternByte(int record, size_t index) {
        return static_cast<uint8_t>(0x40 * (record & 3) + 7 * record + index);
    }
    // The new firmware starting after a load. When settings block 0 carries the reset marker, that firmware
    // resets the settings: the whole area is cleared and its own record table written (`count`, `entries`, as
    // SetFat). A new load may follow; what was programmed stays.
    void Restart(int32_t count, const std::vector<FatEntry>& entries);

    // True when settings block 0 carries the reset marker: the next start of the firmware resets the settings.
    bool ResetPending() const;

    // What the device keeps without power: identity, settings area (record table included) and programmed pages,
    // as text. LoadMemory takes such a text back; false, with nothing changed, on a malformed one.
    std::string MemoryText() const;
    bool LoadMemory(const std::string& text);

    // Parses "N:O1,L1;O2,L2;..." (count, then offset,length per record); false on a malformed text.
    static bool ParseFat(const std::string& text, int32_t& count, std::vector<FatEntry>& entries);

    // What the device received.
    const std::map<uint32_t, std::vector<uint8_t>>& Flash() const { return flash_; }
    const std::vector<RecordEvent>& Records() const { return records_; }
    const std::vector<LoaderEvent>& LoaderLog() const { return loaderLog_; }
    const std::vector<RequestLogEntry>& Log() const { return log_; }
    bool Finished() const { return finished_; }
    size_t RequestCount() const { return requestCount_; }

    // One log entry as a line of text; the same format in the request log and the state dump.
    static std::string FormatLogEntry(const RequestLogEntry& e);
    // The final state as text, one item per line; the request log is included.
    std::string DumpState() const;

private:
    std::optional<std::vector<uint8_t>> Execute(const std::vector<uint8_t>& frame, std::string& note);
    std::optional<std::vector<uint8_t>> Bootloader(uint8_t command, const uint8_t* payload, size_t len,
                                                   std::string& note);
    std::optional<std::vector<uint8_t>> GenericLoader(uint8_t address, uint8_t command, const uint8_t* payload,
                                                      size_t len, std::string& note);
    // The bootloader's commands that take a payload, one each.
    std::optional<std::vector<uint8_t>> ReadBlock(const uint8_t* payload, size_t len, std::string& note);
    std::optional<std::vector<uint8_t>> BeginRecord(const uint8_t* payload, size_t len, std::string& note);
    std::optional<std::vector<uint8_t>> WriteBlock(const uint8_t* payload, size_t len, std::string& note);
    std::optional<std::vector<uint8_t>> CommitRecord(const uint8_t* payload, size_t len, std::string& note);
    std::optional<std::vector<uint8_t>> ProgramPage(const uint8_t* payload, size_t len, std::string& note);
    std::vector<uint8_t> LoaderIdentity(uint8_t address);
    std::vector<uint8_t> Reply(uint8_t address, uint8_t status, const std::vector<uint8_t>& data) const;
    void OpenRecord(uint16_t offset, uint16_t length, bool implicit);

    std::vector<uint8_t> settings_;
    std::vector<uint8_t> pageBuffer_;
    std::map<uint32_t, std::vector<uint8_t>> flash_;
    size_t programAttempts_ = 0;

    bool recordOpen_ = false;
    uint16_t recordOffset_ = 0;
    uint16_t recordLength_ = 0;
    std::vector<uint8_t> staging_;
    std::vector<RecordEvent> records_;

    struct LoaderState {
        LoaderPersonality Personality;
        int IdentifySeen = 0;
        bool PoweredOn = false;
        std::vector<uint8_t> PageBuffer;
    };
    std::map<uint8_t, LoaderState> loaders_;
    // Whether a loader answers yet: it stays off until it has seen PowerOnAfter identify requests.
    static bool LoaderAwake(LoaderState& st, uint8_t command, std::string& note);
    std::vector<LoaderEvent> loaderLog_;

    std::vector<uint8_t> pending_; // bytes of a frame not yet complete
    uint64_t lastByteUs_ = 0;
    size_t requestCount_ = 0;
    bool finished_ = false;
    std::vector<RequestLogEntry> log_;
};

} // namespace emu

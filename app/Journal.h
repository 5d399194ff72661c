#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/RestoreCheck.h"

// The service journal: one line of JSON per job, appended to a plain local file that any log collector can pick
// up. A line holds the time, the computer, the program, the job, the device, the files with their size and
// SHA-256, the record report of a restore, the time of each phase and the outcome.

namespace journal {

// Past this size the journal becomes "journal.1.jsonl" (replacing an older one) and a new one starts.
inline constexpr uintmax_t RotateBytes = 10 * 1024 * 1024;

// $XDG_STATE_HOME/kxservice/journal.jsonl (~/.local/state/...) on Linux, %LOCALAPPDATA%\kxservice\journal.jsonl
// on Windows.
std::string DefaultPath();

// A new line with the local time and its offset from UTC (ISO 8601), the computer's name, the program, its version and
// the job.
nlohmann::json NewEntry(const std::string& program, const std::string& version, const std::string& job);

// A file the job read or wrote: its role ("firmware", "settings"), path, size and SHA-256.
nlohmann::json FileFacts(const std::string& role, const std::string& path, const std::vector<uint8_t>& bytes);

// A port as the journal names it: "COM3 /dev/ttyACM0" (or its path alone).
std::string PortText(int number, const std::string& path);

// The facts a job learns as it runs, noted into its line. The port as PortText names it.
void NotePort(nlohmann::json& entry, int number, const std::string& path);
// The device's USB instance where the job knows it ("usb_instance"), which tells two devices on one port apart.
void NoteInstance(nlohmann::json& entry, const std::string& instance);
// The device as a step found it on connecting: the first time its version before the job, each later time (an
// upgrade's return) the version after.
void NoteDevice(nlohmann::json& entry, uint8_t type, uint16_t versionWord);
// A file the job read or wrote, by its whole path, with its size and SHA-256 (read back here when `bytes` is
// null; a file that cannot be read is noted by its role and path alone).
void NoteFile(nlohmann::json& entry, const std::string& role, const std::string& path,
              const std::vector<uint8_t>* bytes = nullptr);

// The journal of a program that keeps its settings in `iniPath`: the INI's "Journal" key of "Common" when it is
// there (empty value: off, and then the result is empty), else DefaultPath(). An INI that cannot be read leaves
// the default: refusing it is the job's, in its own words.
std::string PathFromIni(const std::string& iniPath);

// What became of each record of a restore.
nlohmann::json RecordsJson(const std::vector<RecordOutcome>& report);
// The key of an outcome in the journal ("written", "file_longer", ...): kept stable for readers.
const char* OutcomeKey(RecordOutcome::What what);

// Appends `entry` as one line with one write; a journal past RotateBytes is moved aside first. The folder is
// made when missing. False with the reason (file name and the system's message) in `error`.
bool Append(const std::string& path, const nlohmann::json& entry, std::string& error);

struct Lines {
    std::vector<nlohmann::json> Entries;
    size_t Unreadable = 0; // lines that are not a JSON object
};
// Reads the journal; a missing file is an empty journal. Throws KXError (InputFile) when it cannot be read.
Lines Read(const std::string& path);

// The last `last` entries (0: all) as a table for a terminal, or as CSV for a spreadsheet: one row per job.
std::string FormatTable(const Lines& lines, size_t last);
std::string FormatCsv(const Lines& lines, size_t last);

} // namespace journal

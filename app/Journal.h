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

// A new line with the time (UTC, ISO 8601), the computer's name, the program, its version and the job.
nlohmann::json NewEntry(const std::string& program, const std::string& version, const std::string& job);

// A file the job read or wrote: its role ("firmware", "settings"), path, size and SHA-256.
nlohmann::json FileFacts(const std::string& role, const std::string& path, const std::vector<uint8_t>& bytes);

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

#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/JournalKeys.h"
#include "app/RestoreCheck.h"

// The service journal: one line of JSON per job, appended to a plain local file that any log collector can pick
// up. A line holds the time, the computer, the program, the job, the device, the files with their size and
// SHA-256, the record report of a restore, the time of each phase and the outcome.

struct UpgradeReport;
struct JobFile;
struct StepResult;

namespace journal {

struct DeviceKey;

// Past this size the journal becomes "journal.1.jsonl" (replacing an older one) and a new one starts.
inline constexpr uintmax_t RotateBytes = 10 * 1024 * 1024;

// $XDG_STATE_HOME/kxservice/journal.jsonl (~/.local/state/...) on Linux, %LOCALAPPDATA%\kxservice\journal.jsonl
// on Windows.
std::string DefaultPath();

// A new line with the local time and its offset from UTC (ISO 8601), the computer's name and the user's, the
// program, its version and the job.
nlohmann::json NewEntry(const std::string& program, const std::string& version, const std::string& job);

// A file the job read or wrote as its line holds it: its role ("firmware", "settings"), path, size and SHA-256.
nlohmann::json FileJson(const JobFile& file);

// A port as the journal names it: "COM3 /dev/ttyACM0" (or its path alone).
std::string PortText(int number, const std::string& path);

// For a job that ended early: what the device holds ("untouched", "firmware_incomplete", "settings_reset"; empty
// when unknown) and the next step as the job told it to the user.
void NoteNextStep(nlohmann::json& entry, const std::string& holds, const std::string& next);

// The record of one job, as either front end keeps it while the job runs and appends it as the job's line when it
// ends: the facts learnt on the way (the port, the device), then what the job's result tells. Every key of a line
// is written here.
class JobRecord {
public:
    // A new line as NewEntry makes it.
    JobRecord(const std::string& program, const std::string& version, const std::string& job);

    // The port as PortText names it.
    void Port(int number, const std::string& path);
    // The device as a step found it on connecting: the first time its version before the job, each later time (an
    // upgrade's return) the version after.
    void Device(uint8_t type, uint16_t versionWord);
    // The device's USB instance (its serial number where it gives one), which tells two devices on one port apart;
    // an empty one is not noted.
    void Instance(const std::string& instance);
    // A file the job read or wrote, by its whole path, with its size and SHA-256 (read back here when `bytes` is
    // null; a file that cannot be read is noted by its role and path alone).
    void File(const std::string& role, const std::string& path, const std::vector<uint8_t>* bytes = nullptr);
    // The files a job's result names; each replaces a file of its role noted before.
    void Files(const std::vector<JobFile>& files);
    // The record report of a restore (see RecordsJson).
    void Records(const std::vector<RecordOutcome>& report, bool readBack = false,
                 const std::vector<RecordMismatch>& mismatches = {});
    void Phase(const std::string& name, double seconds);
    // The failure's text as the user was shown it; the first one stays.
    void Message(const std::string& text);
    // See NoteNextStep.
    void NextStep(const std::string& holds, const std::string& next);
    // What a step's result tells: the files it read or wrote and, for a restore that wrote its records, what
    // became of each.
    void Step(const StepResult& result);
    // What an upgrade's end tells its line: the USB instance, the records with their read-back, and for a run that
    // did not finish what the device holds and `next`, the next step as the user was told it.
    void UpgradeEnd(const UpgradeReport& report, const std::string& next);
    // An upgrade's run: its files, its end (UpgradeEnd) and the time of each of its phases.
    void Upgrade(const UpgradeReport& report, const std::string& next);
    // The findings of a look at the computer, each {ok, text, fix}.
    void Checks(const nlohmann::json& checks);
    // How the job ended: "done", "cancelled" or "failed", with the message (replacing one noted before; empty:
    // the one noted stays).
    void End(const std::string& outcome, const std::string& message = {});
    void ExitCode(int code);
    // The job's report, left beside its settings file.
    void Report(const std::string& path);

    // The device the line is of, as LatestSettingsFile looks for its copies.
    DeviceKey Key() const;
    const nlohmann::json& Line() const { return line_; }

private:
    nlohmann::json line_;
};

// The journal of a program that keeps its settings in `iniPath`: the INI's "Journal" key of "Common" when it is
// there (empty value: off, and then the result is empty), else DefaultPath(). An INI that cannot be read leaves
// the default: refusing it is the job's, in its own words.
std::string PathFromIni(const std::string& iniPath);

// What became of each record of a restore; with `readBack`, the verdict of the read-back of each record written
// ("same", or "differs" for a record in `mismatches`).
nlohmann::json RecordsJson(const std::vector<RecordOutcome>& report, bool readBack = false,
                           const std::vector<RecordMismatch>& mismatches = {});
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
// With `keepDamaged`, a line that is not a JSON object (cut off by a crash, a full disk) is kept as an entry with
// what can still be read of it, marked "damaged" with the line's text under "raw"; it is counted as unreadable
// all the same.
Lines Read(const std::string& path, bool keepDamaged = false);
// What a cut-off line still holds: the object up to its last whole field; null when nothing can be read.
nlohmann::json Salvage(const std::string& line);

// Whether the job of `entry` was done on the device that `text` names: a part of its USB instance (letters in
// either case), or, for a job whose instance is not known, its port ("COM7" or the device path).
bool OnDevice(const nlohmann::json& entry, const std::string& text);

// The last `last` entries (0: all) of the device `device` names (empty: every device) as a table for a terminal,
// or as CSV for a spreadsheet: one row per job, led by its number in the journal (1 for the oldest).
std::string FormatTable(const Lines& lines, size_t last, const std::string& device = "");
std::string FormatCsv(const Lines& lines, size_t last, const std::string& device = "");

} // namespace journal

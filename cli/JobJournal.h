#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/Journal.h"

struct UpgradeReport;
struct StepResult;

// The journal record of one kxctl job (journal::JobRecord): the job's code notes the facts as it learns them, and
// the line is appended once when the job ends. The run's options carry it to every part of the job
// (LinkOptions::Journal); each `upgrade --all` worker keeps its own.
class JobJournal {
public:
    // `path` empty: the journal is turned off and nothing is written.
    JobJournal(std::string path, const std::string& job);
    JobJournal(const JobJournal&) = delete;
    JobJournal& operator=(const JobJournal&) = delete;

    // Appends the line with the outcome that `exitCode` stands for, and returns the code. A journal that cannot be
    // written is said once per run on stderr; the job's result stands. With --json the line is the job's result
    // event too.
    int Finish(int exitCode);
    // The line as Finish would write it for `exitCode`.
    nlohmann::json Ended(int exitCode) const;

    // The journal of the run (empty: off), also for the lines of a job's workers and for looking up its copies.
    const std::string& Path() const { return path_; }
    // Writes no line: the job's workers write theirs.
    void Drop() { dropped_ = true; }
    journal::JobRecord& Record() { return record_; }

private:
    std::string path_;
    journal::JobRecord record_;
    bool dropped_ = false;
    bool finished_ = false;
};

// Notes for the journal line of `job`; with no job (null: a command that keeps no line) they go nowhere.
namespace note {
void Port(JobJournal* job, int number, const std::string& path);
// The device's USB instance, where its port's record names one.
void Instance(JobJournal* job, const std::string& instance);
// The device as a step found it on connecting: the first time its version before the job, each later time (an
// upgrade's return) the version after.
void Device(JobJournal* job, uint8_t type, uint16_t versionWord);
// What the device holds after a job that ended early, and the next step as the user was told it.
void NextStep(JobJournal* job, const std::string& holds, const std::string& next);
// An upgrade's run: its files, its end, the time of each phase and, for a run that did not finish, what the
// device holds and `next`, the next step as the user was told it.
void Upgrade(JobJournal* job, const UpgradeReport& report, const std::string& next);
// A file the job read or wrote, with its size and SHA-256 (read back here when `bytes` is null).
void File(JobJournal* job, const std::string& role, const std::string& path,
          const std::vector<uint8_t>* bytes = nullptr);
// What a step's result tells the line: its files and records (journal::JobRecord::Step).
void Step(JobJournal* job, const StepResult& result);
// The failure's text as the user was shown it; the first one stays.
void Message(JobJournal* job, const std::string& text);
} // namespace note

// The journal kxctl writes to: --journal when given (empty: off), else the INI's "Journal" key of "Common" when it
// is there (empty value: off), else the default place.
std::string JournalPathFor(const std::string* option, const std::string& iniPath);

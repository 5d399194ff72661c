#include "cli/JobJournal.h"

#include <atomic>
#include <iostream>

#include "KxVersion.h"
#include "app/Journal.h"
#include "cli/ExitCodes.h"
#include "cli/JsonEvents.h"
#include "platform/Console.h"

namespace {

thread_local JobJournal* current = nullptr;
// Set by the run's first record, before any worker starts.
std::string runPath;
// Said once per run, whichever worker meets it first.
std::atomic<bool> warned{false};

const char* OutcomeOf(int exitCode) {
    switch (exitCode) {
    case ExitDone:
        return "done";
    case ExitCancelled:
    case ExitTerminated:
        return "cancelled";
    default:
        return "failed";
    }
}

} // namespace

int SignalledExit(int exitCode) {
    return exitCode == ExitCancelled && platform::EndRequested() ? ExitTerminated : exitCode;
}

JobJournal::JobJournal(std::string path, const std::string& job)
    : path_(std::move(path)), entry_(journal::NewEntry("kxctl", KX_VERSION, job)), outer_(current) {
    if (!outer_ && runPath.empty())
        runPath = path_;
    current = this;
}

std::string JobJournal::RunPath() { return runPath; }

JobJournal::~JobJournal() { current = outer_; }

JobJournal* JobJournal::Current() { return current; }

int JobJournal::Finish(int exitCode) {
    if (finished_)
        return exitCode;
    finished_ = true;
    exitCode = SignalledExit(exitCode);
    entry_ = Ended(exitCode);
    std::string error;
    if (!path_.empty() && !journal::Append(path_, entry_, error) && !warned.exchange(true))
        std::cerr << error << std::endl;
    events::Result(exitCode, entry_);
    return exitCode;
}

nlohmann::json JobJournal::Ended(int exitCode) const {
    nlohmann::json entry = entry_;
    entry["outcome"] = OutcomeOf(exitCode);
    entry["exit_code"] = exitCode;
    return entry;
}

namespace note {

void Port(int number, const std::string& path) {
    if (JobJournal* job = JobJournal::Current())
        journal::NotePort(job->Entry(), number, path);
}

void Instance(const std::string& instance) {
    if (JobJournal* job = JobJournal::Current())
        journal::NoteInstance(job->Entry(), instance);
}

void Device(uint8_t type, uint16_t versionWord) {
    if (JobJournal* job = JobJournal::Current())
        journal::NoteDevice(job->Entry(), type, versionWord);
}

void NextStep(const std::string& holds, const std::string& next) {
    if (JobJournal* job = JobJournal::Current())
        journal::NoteNextStep(job->Entry(), holds, next);
}

void UpgradeEnd(const UpgradeReport& report, const std::string& next) {
    if (JobJournal* job = JobJournal::Current())
        journal::NoteUpgradeEnd(job->Entry(), report, next);
}

void File(const std::string& role, const std::string& path, const std::vector<uint8_t>* bytes) {
    if (JobJournal* job = JobJournal::Current())
        journal::NoteFile(job->Entry(), role, path, bytes);
}

void Files(const std::vector<JobFile>& files) {
    if (JobJournal* job = JobJournal::Current())
        journal::NoteFiles(job->Entry(), files);
}

void Records(const std::vector<RecordOutcome>& report, bool readBack, const std::vector<RecordMismatch>& mismatches) {
    if (JobJournal* job = JobJournal::Current())
        job->Entry()["records"] = journal::RecordsJson(report, readBack, mismatches);
}

void Phase(const std::string& name, double seconds) {
    if (JobJournal* job = JobJournal::Current())
        job->Entry()["phases"][name] = seconds;
}

void Message(const std::string& text) {
    JobJournal* job = JobJournal::Current();
    if (job && !job->Entry().contains("message"))
        job->Entry()["message"] = text;
}

} // namespace note

std::string JournalPathFor(const std::string* option, const std::string& iniPath) {
    return option ? *option : journal::PathFromIni(iniPath);
}

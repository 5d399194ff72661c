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

} // namespace

int SignalledExit(int exitCode) {
    return exitCode == ExitCancelled && platform::EndRequested() ? ExitTerminated : exitCode;
}

JobJournal::JobJournal(std::string path, const std::string& job)
    : path_(std::move(path)), record_("kxctl", KX_VERSION, job), outer_(current) {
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
    record_.End(JournalOutcome(exitCode));
    record_.ExitCode(exitCode);
    std::string error;
    if (!path_.empty() && !journal::Append(path_, record_.Line(), error) && !warned.exchange(true))
        std::cerr << error << std::endl;
    events::Result(exitCode, record_.Line());
    return exitCode;
}

nlohmann::json JobJournal::Ended(int exitCode) const {
    journal::JobRecord ended = record_;
    ended.End(JournalOutcome(exitCode));
    ended.ExitCode(exitCode);
    return ended.Line();
}

namespace note {

void Port(int number, const std::string& path) {
    if (JobJournal* job = JobJournal::Current())
        job->Record().Port(number, path);
}

void Instance(const std::string& instance) {
    if (JobJournal* job = JobJournal::Current())
        job->Record().Instance(instance);
}

void Device(uint8_t type, uint16_t versionWord) {
    if (JobJournal* job = JobJournal::Current())
        job->Record().Device(type, versionWord);
}

void NextStep(const std::string& holds, const std::string& next) {
    if (JobJournal* job = JobJournal::Current())
        job->Record().NextStep(holds, next);
}

void UpgradeEnd(const UpgradeReport& report, const std::string& next) {
    if (JobJournal* job = JobJournal::Current())
        job->Record().UpgradeEnd(report, next);
}

void Upgrade(const UpgradeReport& report) {
    if (JobJournal* job = JobJournal::Current())
        job->Record().Upgrade(report, "");
}

void File(const std::string& role, const std::string& path, const std::vector<uint8_t>* bytes) {
    if (JobJournal* job = JobJournal::Current())
        job->Record().File(role, path, bytes);
}

void Step(const StepResult& result) {
    if (JobJournal* job = JobJournal::Current())
        job->Record().Step(result);
}

void Records(const std::vector<RecordOutcome>& report, bool readBack, const std::vector<RecordMismatch>& mismatches) {
    if (JobJournal* job = JobJournal::Current())
        job->Record().Records(report, readBack, mismatches);
}

void Message(const std::string& text) {
    if (JobJournal* job = JobJournal::Current())
        job->Record().Message(text);
}

} // namespace note

std::string JournalPathFor(const std::string* option, const std::string& iniPath) {
    return option ? *option : journal::PathFromIni(iniPath);
}

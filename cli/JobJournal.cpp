/*
 * Keeps the journal line of one job from its first fact to its end. The note functions add facts
 * to the record while the job runs; Finish then settles the exit code, appends the line and sends
 * it as the result event. A failed append does not change the job's exit code.
 */
#include "cli/JobJournal.h"

#include <atomic>
#include <iostream>

#include "KxVersion.h"
#include "app/Journal.h"
#include "cli/ExitCodes.h"
#include "cli/JsonEvents.h"
#include "platform/Console.h"

namespace {

// Said once per run, whichever worker meets it first.
std::atomic<bool> warned{false};

} // namespace

// Only 130 is changed: with an end requested it becomes 143, while a link failure stays 1.
int SignalledExit(int exitCode) {
    return exitCode == ExitCancelled && platform::EndRequested() ? ExitTerminated : exitCode;
}

JobJournal::JobJournal(std::string path, const std::string& job)
    : path_(std::move(path)), record_("kxctl", KX_VERSION, job) {}

int JobJournal::Finish(int exitCode) {
    // A second call records nothing and hands its argument back, so the first ending stands.
    if (finished_)
        return exitCode;
    finished_ = true;
    // Mapped first, so that the outcome, the code in the line and the returned code agree.
    exitCode = SignalledExit(exitCode);
    record_.End(JournalOutcome(exitCode));
    record_.ExitCode(exitCode);
    std::string error;
    // The append is tried only with a path and a line not dropped. The exchange comes last, so the
    // flag is set only by a failure, and just one worker prints it.
    if (!dropped_ && !path_.empty() && !journal::Append(path_, record_.Line(), error) && !warned.exchange(true))
        std::cerr << error << std::endl;
    events::Result(exitCode, record_.Line());
    return exitCode;
}

nlohmann::json JobJournal::Ended(int exitCode) const {
    // Works on a copy, so the record itself stays open for more notes.
    journal::JobRecord ended = record_;
    ended.End(JournalOutcome(exitCode));
    ended.ExitCode(exitCode);
    return ended.Line();
}

namespace note {

void Port(JobJournal* job, int number, const std::string& path) {
    if (job)
        job->Record().Port(number, path);
}

void Instance(JobJournal* job, const std::string& instance) {
    if (job)
        job->Record().Instance(instance);
}

void Device(JobJournal* job, uint8_t type, uint16_t versionWord) {
    if (job)
        job->Record().Device(type, versionWord);
}

void NextStep(JobJournal* job, const std::string& holds, const std::string& next) {
    if (job)
        job->Record().NextStep(holds, next);
}

void Upgrade(JobJournal* job, const UpgradeReport& report, const std::string& next) {
    if (job)
        job->Record().Upgrade(report, next);
}

void File(JobJournal* job, const std::string& role, const std::string& path, const std::vector<uint8_t>* bytes) {
    if (job)
        job->Record().File(role, path, bytes);
}

void Step(JobJournal* job, const StepResult& result) {
    if (job)
        job->Record().Step(result);
}

void Message(JobJournal* job, const std::string& text) {
    if (job)
        job->Record().Message(text);
}

} // namespace note

std::string JournalPathFor(const std::string* option, const std::string& iniPath) {
    return option ? *option : journal::PathFromIni(iniPath);
}

#pragma once
#include <string>
#include <vector>

#include "cli/Command.h"

struct StepResult;

// The record report of a restore, a line per record, and a line per record the read-back found differing; the
// report goes into the job's journal line too.
std::vector<std::string> RestoreReportLines(const StepResult& result);
std::vector<std::string> MismatchLines(const StepResult& result);

// kxctl restore: Step 3, a .kest settings file written into the device.
class RestoreCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;

private:
    std::string kestFile_;
    bool noVerify_ = false;
    bool yes_ = false;
};

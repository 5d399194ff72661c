#pragma once
#include <cstddef>
#include <string>

#include "cli/Command.h"

struct ReportOptions {
    size_t Job = 0;     // the job's number in `kxctl journal`'s list; 0: the last job
    std::string Output; // empty: beside the job's settings file, or kxservice-report-<date>.html here
};

// kxctl report: the service report of one job of the journal at `journalPath` as an HTML file; says its path.
int RunReport(const std::string& journalPath, const ReportOptions& options);

// kxctl report: its options and its run.
class ReportCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;

private:
    ReportOptions options_;
};

// The report of `job` (null: none) as it ends with `exitCode`, beside its settings file (a job that wrote
// none leaves no report); its path goes into the job's line and, with `say`, is said as the run's last line.
// Returns the path (empty when none was written). A report that cannot be written is said; the job's result
// stands.
std::string LeaveJobReport(JobJournal* job, int exitCode, bool say = true);

#pragma once
#include <cstddef>
#include <string>

#include "cli/Command.h"

// `kxctl journal`: the last `last` jobs of the journal at `path` (0: all) as a table, or CSV; with `device`, the
// jobs of that device only.
int RunJournal(const std::string& path, size_t last, bool csv, const std::string& device = "");

// kxctl journal: the journal of the jobs, a line per job.
class JournalCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;

private:
    std::string device_;
    size_t last_ = 0;
    bool csv_ = false;
};

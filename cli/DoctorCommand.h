#pragma once
#include <string>

#include "cli/Command.h"
#include "cli/Jobs.h"

// `kxctl doctor`: checks the computer before a job, a line per finding on stdout; 0 when nothing is wrong, 1
// otherwise.
int RunDoctor(const LinkOptions& options, const std::string& journalPath);

// kxctl doctor: no options of its own.
class DoctorCommand : public ICommand {
public:
    void Declare(CLI::App&) override {}
    int Run(const CommandRun& run) override;
};

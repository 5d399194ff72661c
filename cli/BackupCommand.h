#pragma once
#include <string>

#include "cli/Command.h"

// kxctl backup: Step 1, the device's settings into a .kest file.
class BackupCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;

private:
    std::string outputFolder_;
};

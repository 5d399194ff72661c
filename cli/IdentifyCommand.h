#pragma once

#include "cli/Command.h"

// kxctl identify: connects and shows the device's type and version word.
class IdentifyCommand : public ICommand {
public:
    void Declare(CLI::App&) override {}
    int Run(const CommandRun& run) override;
};

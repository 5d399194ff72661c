#pragma once

#include "cli/Command.h"

// kxctl ports: the COM ports of the system, their paths, free or held (without opening them).
class PortsCommand : public ICommand {
public:
    void Declare(CLI::App&) override {}
    int Run(const CommandRun& run) override;
};

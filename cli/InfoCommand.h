#pragma once
#include <string>

#include "cli/Command.h"

struct InfoOptions {
    std::string File;
    std::string DeviceFatFile; // 96 raw bytes of the device's blocks 1..3
    std::string FatSpec;       // "N:O1,L1;O2,L2;..."
};

// kxctl info: what a .rom or .kest file holds.
class InfoCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;

private:
    InfoOptions options_;
};

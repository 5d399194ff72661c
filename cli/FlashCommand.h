#pragma once
#include <string>

#include "cli/Command.h"

// kxctl flash: Step 2, a .rom firmware image.
class FlashCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;

private:
    std::string romFile_;
    bool yes_ = false;
};

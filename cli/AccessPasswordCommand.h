#pragma once
#include "cli/Command.h"

// kxctl access-password: sets the password of the link's access gate, kept in the INI as salt and hash only.
class AccessPasswordCommand : public ICommand {
public:
    void Declare(CLI::App&) override {}
    int Run(const CommandRun& run) override;
};

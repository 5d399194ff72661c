#pragma once
#include <string>

#include "cli/Command.h"
#include "cli/Jobs.h"

// The registration of the commands whose runs are in cli/Jobs.cpp: each one's options and its run.

// kxctl ports: the COM ports of the system, their paths, free or held (without opening them).
class PortsCommand : public ICommand {
public:
    void Declare(CLI::App&) override {}
    int Run(const CommandRun& run) override;
};

// kxctl identify: connects and shows the device's type and version word.
class IdentifyCommand : public ICommand {
public:
    void Declare(CLI::App&) override {}
    int Run(const CommandRun& run) override;
};

// kxctl backup: Step 1, the device's settings into a .kest file.
class BackupCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;

private:
    std::string outputFolder_;
};

// kxctl flash: Step 2, a .rom firmware image.
class FlashCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;

private:
    std::string romFile_;
    bool yes_ = false;
};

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

// kxctl info: what a .rom or .kest file holds.
class InfoCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;

private:
    InfoOptions options_;
};

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "cli/Jobs.h"

struct UpgradeCommandOptions {
    std::string Firmware;
    std::string BackupFolder; // empty: the working folder
    bool AssumeYes = false;
    double ReplugTimeoutSeconds = 120;
    bool All = false; // every attached device of the kind, side by side
    bool Fresh = false;      // back the device up anew, whatever unfinished upgrade of it there is
    std::string ResumeState; // go on from this state file
    bool NoVerify = false;   // the restore is not read back
    // The firmware file as the check of the inputs read it: every device's run loads these bytes.
    std::optional<std::vector<uint8_t>> FirmwareBytes;
};

// kxctl upgrade: backup, firmware, the device's return and restore as one run, on one device or on all.
int RunUpgrade(const LinkOptions& link, const UpgradeCommandOptions& options);

// kxctl upgrade: its options and its run.
class UpgradeCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;
    bool OnEveryDevice() const override { return options_.All; }

private:
    UpgradeCommandOptions options_;
};

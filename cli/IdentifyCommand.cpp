/*
 * Connects to the device and prints its type and version word. The job fills two locals and the
 * second lambda prints them; RunJob calls that one only after a step that ended Done, so the
 * starting zeros are not shown for a failure.
 */
#include "cli/IdentifyCommand.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "app/Maintenance.h"
#include "app/Upgrade.h"
#include "cli/Jobs.h"
#include "util/ProcHelpers.h"

namespace {

int RunIdentify(const LinkOptions& options) {
    uint8_t deviceType = 0;
    uint16_t versionWord = 0;
    return RunJob(
        options, false, [&](TMaintenance& m, TGivenFiles&) { return m.Identify(deviceType, versionWord); },
        [&](const StepResult&) {
            std::cout << "тип МК: " << unsigned{deviceType} << "\n"
                      << "слово версии: " << versionWord << " (" << VersionWordText(versionWord) << ")" << std::endl;
            return static_cast<int>(ExitDone);
        });
}

} // namespace

int IdentifyCommand::Run(const CommandRun& run) {
    return RunIdentify(run.Link);
}

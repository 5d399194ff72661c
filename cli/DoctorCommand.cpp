/*
 * Gathers the port setup, INI path and journal path into DoctorInputs, has CheckComputer examine
 * them, and reports the findings as a JSON record or as text lines. Both forms use the same exit
 * code, derived from the findings before the output is chosen. A failure in PreparePorts ends the
 * run with no findings printed.
 */
#include "cli/DoctorCommand.h"

#include <iostream>

#include "KxVersion.h"
#include "app/Doctor.h"
#include "app/JournalKeys.h"
#include "cli/JobJournal.h"
#include "cli/JsonEvents.h"
#include "cli/LinkRun.h"
#include "util/IniFls.h"

int RunDoctor(const LinkOptions& options, const std::string& journalPath) {
    PortSetup setup;
    if (auto code = PreparePorts(options, setup))
        return *code;
    platform::SystemPortProvider ports(setup.Table);
    DoctorInputs inputs;
    inputs.Records = DeviceRecords(setup.Table);
    // A pointer to a local: `ports` has to stay alive until CheckComputer returns.
    inputs.Ports = &ports;
    inputs.Program = std::string("kxctl ") + KX_VERSION;
    inputs.IniPath = options.Ini.empty() ? WindowIniPath() : options.Ini;
    inputs.JournalPath = journalPath;

    const std::vector<platform::HealthFinding> findings = CheckComputer(inputs);
    const int code = AllInOrder(findings) ? ExitDone : ExitLinkFailure;
    if (events::On()) {
        // The findings go into the result, one object each, in the order of the lines without --json.
        JobJournal result({}, "doctor");
        nlohmann::json checks = nlohmann::json::array();
        for (const platform::HealthFinding& f : findings)
            checks.push_back({{journal::key::check::Ok, f.Ok},
                              {journal::key::check::Text, f.Text},
                              {journal::key::check::Fix, f.Fix}});
        // The checks are put into the record before Finish, whose return value becomes the exit
        // code in this mode.
        result.Record().Checks(checks);
        return result.Finish(code);
    }
    for (const platform::HealthFinding& f : findings) {
        if (f.Ok)
            std::cout << "в порядке: " << f.Text << "\n";
        else
            std::cout << "ПРОБЛЕМА:  " << f.Text << "; что сделать: " << f.Fix << "\n";
    }
    std::cout << std::flush;
    return code;
}

int DoctorCommand::Run(const CommandRun& run) {
    return RunDoctor(run.Link, run.JournalPath);
}

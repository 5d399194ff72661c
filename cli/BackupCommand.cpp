/*
 * Declares the output option and runs a settings backup: the folder is checked first, then RunJob
 * gets one callback that produces the parameters and another that prints the result. Parsing fills
 * outputFolder_, so Declare has to come before Run.
 */
#include "cli/BackupCommand.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "app/Maintenance.h"
#include "cli/Jobs.h"

namespace {

int RunBackup(const LinkOptions& options, const std::string& outputFolder) {
    // A returned code ends the command here, before RunJob is called.
    if (auto code = CheckInput(options.Journal, [&outputFolder] { CheckOutputFolder(outputFolder); }))
        return *code;
    return RunJob(
        options, false,
        [&outputFolder](TMaintenance& m, TGivenFiles&) {
            m.OutputFolder = outputFolder;
            return m.GetParams();
        },
        [](const StepResult& result) {
            // The window's message names the file alone; here the folder matters as much.
            std::cout << "Файл настроек: " << result.SettingsFile << std::endl;
            return static_cast<int>(ExitDone);
        });
}

} // namespace

void BackupCommand::Declare(CLI::App& command) {
    command.add_option("-o,--output", outputFolder_, "Папка для файла настроек (по умолчанию текущая).")
        ->type_name("ПАПКА");
}

int BackupCommand::Run(const CommandRun& run) {
    return RunBackup(run.Link, outputFolder_);
}

/*
 * Declares the options of the job commands and passes the parsed values on to the functions that
 * do the work. CLI11 keeps references to the members and fills them while parsing, so Declare must
 * come before parsing, Run after it, and the command object must outlive both.
 */
#include "cli/JobCommands.h"

#include <CLI/CLI.hpp>

int PortsCommand::Run(const CommandRun& run) {
    return RunPorts(run.Link);
}

int IdentifyCommand::Run(const CommandRun& run) {
    return RunIdentify(run.Link);
}

void BackupCommand::Declare(CLI::App& command) {
    // Not required: when it is left out, RunBackup gets an empty folder name.
    command.add_option("-o,--output", outputFolder_, "Папка для файла настроек (по умолчанию текущая).")
        ->type_name("ПАПКА");
}

int BackupCommand::Run(const CommandRun& run) {
    return RunBackup(run.Link, outputFolder_);
}

void FlashCommand::Declare(CLI::App& command) {
    command.add_option("FILE", romFile_, "Файл прошивки (.rom).")->required();
    command.add_flag("--yes", yes_,
                     "Не спрашивать, загружать ли файл без страниц прошивки (только сброс настроек) и загружать ли "
                     "прошивку, когда в журнале нет копии настроек этого МК за последние сутки.");
}

int FlashCommand::Run(const CommandRun& run) {
    return RunFlash(run.Link, romFile_, yes_);
}

void RestoreCommand::Declare(CLI::App& command) {
    command.add_option("FILE", kestFile_, "Файл настроек (.kest).")->required();
    command.add_flag("--no-verify", noVerify_, "Не читать записанные блоки обратно для проверки.");
    command.add_flag("--yes", yes_, "Не спрашивать о переподключении МК: оно уже сделано.");
}

int RestoreCommand::Run(const CommandRun& run) {
    // The flag is negative and the argument positive, hence the inversion: without --no-verify the
    // last argument is true.
    return RunRestore(run.Link, kestFile_, yes_, !noVerify_);
}

void InfoCommand::Declare(CLI::App& command) {
    command.add_option("FILE", options_.File, "Файл прошивки (.rom) или настроек (.kest).")->required();
    auto* deviceFat = command.add_option("--device-fat", options_.DeviceFatFile,
                                         "96 байт таблицы записей МК (блоки 1..3): примет ли её шаг 3.");
    auto* fat = command.add_option("--fat", options_.FatSpec,
                                   "Таблица записей МК текстом \"N:смещение,длина;...\": примет ли её шаг 3.");
    // CLI11 refuses a command line with both, so RunInfo gets at most one source of the table.
    deviceFat->excludes(fat);
}

int InfoCommand::Run(const CommandRun&) {
    return RunInfo(options_);
}

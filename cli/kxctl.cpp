// kxctl: the maintenance jobs and the inspection of firmware and settings files from a terminal.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <optional>

#include "cli/CliTexts.h"
#include "cli/Jobs.h"
#include "cli/LoaderCommands.h"
#include "cli/PortChoice.h"
#include "cli/UpgradeCommand.h"
#include "platform/Console.h"

namespace {

// The command line as UTF-8 (on Windows too), after the console is made ready for UTF-8 output; an exit code when
// it asked for help or could not be used.
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
    platform::PrepareConsole();
    try {
        std::vector<std::string> args = FileNamesAfterDoubleDash(app, platform::CommandLineArguments(argc, argv));
        // CLI11 takes the arguments last first.
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(e);
        const std::vector<CLI::App*> given = app.get_subcommands();
        std::cerr << ParseFailureText(e, given.empty() ? std::string() : given.front()->get_name(), app.remaining())
                  << std::endl;
        return ExitUsage;
    }
    return std::nullopt;
}

// The options every command shares, before or after the command's name.
void AddGlobalOptions(CLI::App& app, LinkOptions& link) {
    app.add_option("--port", link.Port,
                   "COM-порт: номер 1..32, COMn или путь к устройству; путь, которого нет в таблице портов, "
                   "занимает COM" +
                       std::to_string(BorrowedPortNumber) + " на время запуска. Без --port МК ищется автоматически.")
        ->check(PortName())
        ->type_name("ПОРТ");
    app.add_flag("--trace", link.Trace, "Шестнадцатеричный дамп каждого кадра в stderr.");
    app.add_option("--connect-timeout", link.ConnectTimeoutSeconds,
                   "Сколько секунд ждать ответа МК при подключении (по умолчанию: до Ctrl-C).")
        ->check(PositiveSeconds())
        ->type_name("СЕКУНДЫ");
    app.add_option("--ini", link.Ini, "INI-файл с секцией \"Ports\" (COM7=/dev/...).")->type_name("ФАЙЛ");
}

CLI::App* AddUpgrade(CLI::App& app, UpgradeCommandOptions& upgradeOptions) {
    CLI::App* upgrade = app.add_subcommand(
        "upgrade", "Шаги 1, 2 и 3 подряд: настройки в файл, прошивка, ожидание переподключения МК, настройки обратно.");
    upgrade->add_option("FIRMWARE", upgradeOptions.Firmware, "Файл прошивки (.rom).")->required();
    upgrade->add_option("--backup-dir", upgradeOptions.BackupFolder, "Папка для файла настроек (по умолчанию текущая).")
        ->type_name("ПАПКА");
    upgrade->add_flag("--yes", upgradeOptions.AssumeYes, "Не спрашивать подтверждения в начале.");
    upgrade
        ->add_option("--replug-timeout", upgradeOptions.ReplugTimeoutSeconds,
                     "Сколько секунд ждать возвращения МК после загрузки прошивки (по умолчанию 120).")
        ->check(PositiveSeconds())
        ->type_name("СЕКУНДЫ");
    upgrade->add_flag("--all", upgradeOptions.All, "Все подключённые МК сразу, каждый в своём потоке.");
    return upgrade;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Обслуживание МК через его загрузчик: настройки, прошивка, файлы.", "kxctl"};
    RussianHelp(app);
    app.require_subcommand(1);
    app.allow_windows_style_options(false); // on Windows too "/x" is a path (as Wine passes it), not an option
    app.fallthrough();                      // the global options also after the command's name: kxctl identify --port 7

    LinkOptions link;
    AddGlobalOptions(app, link);

    auto* ports = app.add_subcommand("ports", "Номера COM1..COM32, их пути, свободен ли порт (без открытия).");

    auto* identify = app.add_subcommand("identify", "Подключиться и показать тип МК и слово версии.");

    std::string outputFolder;
    auto* backup = app.add_subcommand("backup", "Шаг 1: считать настройки МК в файл .kest.");
    backup->add_option("-o,--output", outputFolder, "Папка для файла настроек (по умолчанию текущая).")
        ->type_name("ПАПКА");

    std::string romFile;
    auto* flash = app.add_subcommand("flash", "Шаг 2: загрузить прошивку .rom.");
    flash->add_option("FILE", romFile, "Файл прошивки (.rom).")->required();

    std::string kestFile;
    bool assumeYes = false;
    auto* restore = app.add_subcommand("restore", "Шаг 3: записать файл настроек .kest в МК.");
    restore->add_option("FILE", kestFile, "Файл настроек (.kest).")->required();
    restore->add_flag("--yes", assumeYes, "Не спрашивать о переподключении МК: оно уже сделано.");

    InfoOptions info;
    auto* infoCommand = app.add_subcommand("info", "Показать содержимое файла .rom или .kest.");
    infoCommand->add_option("FILE", info.File, "Файл прошивки (.rom) или настроек (.kest).")->required();
    auto* deviceFat = infoCommand->add_option("--device-fat", info.DeviceFatFile,
                                              "96 байт таблицы записей МК (блоки 1..3): примет ли её шаг 3.");
    auto* fat = infoCommand->add_option("--fat", info.FatSpec,
                                        "Таблица записей МК текстом \"N:смещение,длина;...\": примет ли её шаг 3.");
    deviceFat->excludes(fat);

    UpgradeCommandOptions upgradeOptions;
    CLI::App* upgrade = AddUpgrade(app, upgradeOptions);

    LoaderCommands loaderCommands(app, link);
    RussianGroups(app);

    if (auto code = Parse(app, argc, argv))
        return *code;

    // The quick commands keep the system's Ctrl-C; the jobs take it in at their check points.
    if (ports->parsed())
        return RunPorts(link);
    if (infoCommand->parsed())
        return RunInfo(info);
    platform::CatchInterrupts();
    if (identify->parsed())
        return RunIdentify(link);
    if (backup->parsed())
        return RunBackup(link, outputFolder);
    if (flash->parsed())
        return RunFlash(link, romFile);
    if (restore->parsed())
        return RunRestore(link, kestFile, assumeYes);
    if (upgrade->parsed())
        return RunUpgrade(link, upgradeOptions);
    if (auto code = loaderCommands.Run())
        return *code;
    return ExitUsage;
}

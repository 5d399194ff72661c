// kxctl: the maintenance jobs and the inspection of firmware and settings files from a terminal.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <optional>

#include "app/Journal.h"
#include "cli/AccessPasswordCommand.h"
#include "cli/CliTexts.h"
#include "cli/DoctorCommand.h"
#include "cli/JobJournal.h"
#include "cli/Jobs.h"
#include "cli/JournalCommand.h"
#include "cli/JsonEvents.h"
#include "cli/LoaderCommands.h"
#include "cli/PortChoice.h"
#include "cli/ReportCommand.h"
#include "cli/UpgradeCommand.h"
#include "KxVersion.h"
#include "platform/Console.h"
#include "util/IniFls.h"

namespace {

// The command line as UTF-8 (on Windows too), after the console is made ready for UTF-8 output, its words kept in
// `words`; an exit code when it asked for help or could not be used.
std::optional<int> Parse(CLI::App& app, int argc, char** argv, std::vector<std::string>& words) {
    platform::PrepareConsole();
    app.set_version_flag("--version", "kxctl " KX_VERSION, "Показать версию программы и выйти.");
    app.set_help_all_flag("--help-all", "Показать справку по всем командам сразу и выйти.");
    words = platform::CommandLineArguments(argc, argv);
    if (events::Asked(words))
        events::Enable();
    try {
        std::vector<std::string> args = FileNamesAfterDoubleDash(app, words);
        // CLI11 takes the arguments last first.
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(e);
        const std::vector<CLI::App*> given = app.get_subcommands();
        const std::string command = given.empty() ? std::string() : given.front()->get_name();
        events::Start(command);
        const std::string text = ParseFailureText(e, command, app.remaining());
        std::cerr << text << std::endl;
        events::Message("error", text);
        return ExitUsage;
    }
    return std::nullopt;
}

// The options every command shares, before or after the command's name.
void AddGlobalOptions(CLI::App& app, LinkOptions& link) {
    app.add_option("--port", link.Port,
                   "COM-порт: номер 1..256, COMn или путь к устройству; путь, которого нет в таблице портов, "
                   "занимает COM" +
                       std::to_string(BorrowedPortNumber) + " на время запуска. Без --port МК ищется автоматически.")
        ->check(PortName())
        ->type_name("ПОРТ");
    app.add_flag("--trace", link.Trace, "Шестнадцатеричный дамп каждого кадра в stderr.");
    app.add_option("--connect-timeout", link.ConnectTimeoutSeconds,
                   "Сколько секунд ждать ответа МК при подключении (по умолчанию: до Ctrl-C).")
        ->check(PositiveSeconds())
        ->type_name("СЕКУНДЫ");
    app.add_option("--ini", link.Ini,
                   "INI-файл: секция \"Ports\" (COM7=/dev/...), Auto и Port, Journal, пароль. По умолчанию "
                   "kxservice.ini окна, там, где его находит kxservice.")
        ->type_name("ФАЙЛ");
    // Taken from the raw command line before parsing (a refused command line still ends as an event).
    app.add_flag("--json")->description("В stdout только строки JSON, по событию на строку: начало, ход, сообщения, "
                                        "итог; вопросы не задаются (нужен --yes).");
}

CLI::App* AddInfoCommand(CLI::App& app, InfoOptions& info) {
    auto* infoCommand = app.add_subcommand("info", "Показать содержимое файла .rom или .kest.");
    infoCommand->add_option("FILE", info.File, "Файл прошивки (.rom) или настроек (.kest).")->required();
    auto* deviceFat = infoCommand->add_option("--device-fat", info.DeviceFatFile,
                                              "96 байт таблицы записей МК (блоки 1..3): примет ли её шаг 3.");
    auto* fat = infoCommand->add_option("--fat", info.FatSpec,
                                        "Таблица записей МК текстом \"N:смещение,длина;...\": примет ли её шаг 3.");
    deviceFat->excludes(fat);
    return infoCommand;
}

// The journal's option, and the commands that look at the journal (its list, a job's report) and at the computer.
class RecordCommands {
public:
    explicit RecordCommands(CLI::App& app) {
        journalOption_ = app.add_option("--journal", journalFile_,
                                        "Файл журнала работ (строка JSON на работу); \"\" выключает журнал. По "
                                        "умолчанию ключ Journal секции Common INI-файла или "
                                        "$XDG_STATE_HOME/kxservice/journal.jsonl (без XDG_STATE_HOME: "
                                        "~/.local/state/kxservice/journal.jsonl; в Windows: "
                                        "%LOCALAPPDATA%\\kxservice\\journal.jsonl).")
                             ->type_name("ФАЙЛ");
    }
    void AddCommands(CLI::App& app) {
        journal_ = app.add_subcommand("journal", "Показать журнал работ: по строке на работу.");
        journal_->add_option("--last", last_, "Только последние N работ.")->check(JobCount());
        journal_->add_flag("--csv", csv_, "CSV для электронной таблицы.");
        journal_
            ->add_option("--device", device_,
                         "Только работы этого МК: часть его USB-экземпляра (серийного номера) или, когда он не "
                         "известен, его порт (COM7 или путь).")
            ->type_name("ТЕКСТ");
        report_ = AddReportCommand(app, report_options_);
        doctor_ = app.add_subcommand("doctor", "Проверить компьютер перед работой: МК, порты, права, файлы.");
    }
    std::string JournalPath(const LinkOptions& link) const {
        return JournalPathFor(journalOption_->count() ? &journalFile_ : nullptr,
                              link.Ini.empty() ? WindowIniPath() : link.Ini);
    }
    std::optional<int> Run(const LinkOptions& link, const std::string& journalPath) const {
        if (journal_->parsed())
            return RunJournal(journalPath, last_, csv_, device_);
        if (report_->parsed())
            return RunReport(journalPath, report_options_);
        if (doctor_->parsed())
            return RunDoctor(link, journalPath);
        return std::nullopt;
    }

private:
    std::string journalFile_;
    CLI::Option* journalOption_ = nullptr;
    CLI::App* journal_ = nullptr;
    CLI::App* doctor_ = nullptr;
    CLI::App* report_ = nullptr;
    ReportOptions report_options_;
    std::string device_;
    size_t last_ = 0;
    bool csv_ = false;
};

} // namespace

namespace {

CLI::App* AddFlashCommand(CLI::App& app, std::string& romFile, bool& yes) {
    auto* flash = app.add_subcommand("flash", "Шаг 2: загрузить прошивку .rom.");
    flash->add_option("FILE", romFile, "Файл прошивки (.rom).")->required();
    flash->add_flag("--yes", yes,
                    "Не спрашивать, загружать ли файл без страниц прошивки (только сброс настроек) и загружать ли "
                    "прошивку, когда в журнале нет копии настроек этого МК за последние сутки.");
    return flash;
}

int Main(int argc, char** argv) {
    CLI::App app{"Обслуживание МК через его загрузчик: настройки, прошивка, файлы.", "kxctl"};
    RussianHelp(app);
    app.require_subcommand(1);
    app.allow_windows_style_options(false); // on Windows too "/x" is a path (as Wine passes it), not an option
    app.fallthrough();                      // the global options also after the command's name: kxctl identify --port 7

    LinkOptions link;
    AddGlobalOptions(app, link);
    RecordCommands records(app);

    auto* ports =
        app.add_subcommand("ports", "COM-порты, которые есть в системе, их пути, свободен ли порт (без открытия).");
    auto* identify = app.add_subcommand("identify", "Подключиться и показать тип МК и слово версии.");
    std::string outputFolder;
    auto* backup = app.add_subcommand("backup", "Шаг 1: считать настройки МК в файл .kest.");
    backup->add_option("-o,--output", outputFolder, "Папка для файла настроек (по умолчанию текущая).")
        ->type_name("ПАПКА");

    std::string romFile;
    bool flashYes = false;
    CLI::App* flash = AddFlashCommand(app, romFile, flashYes);

    std::string kestFile;
    bool assumeYes = false;
    auto* restore = app.add_subcommand("restore", "Шаг 3: записать файл настроек .kest в МК.");
    restore->add_option("FILE", kestFile, "Файл настроек (.kest).")->required();
    bool noVerify = false;
    restore->add_flag("--no-verify", noVerify, "Не читать записанные блоки обратно для проверки.");
    restore->add_flag("--yes", assumeYes, "Не спрашивать о переподключении МК: оно уже сделано.");

    InfoOptions info;
    CLI::App* infoCommand = AddInfoCommand(app, info);

    UpgradeCommandOptions upgradeOptions;
    CLI::App* upgrade = AddUpgradeCommand(app, upgradeOptions);
    records.AddCommands(app);

    LoaderCommands loaderCommands(app, link);
    AccessPasswordCommand accessPassword(app, link);
    RussianGroups(app);

    if (auto code = Parse(app, argc, argv, link.Given))
        return *code;
    FollowWindowSettings(link, upgrade->parsed() && upgradeOptions.All);
    events::Start(app.get_subcommands().front()->get_name());

    const std::string journalPath = records.JournalPath(link);
    if (auto code = records.Run(link, journalPath))
        return *code;
    // Every job that changes a device or a file leaves its line in the journal; a look (ports, info, identify)
    // returns without one.
    JobJournal record(journalPath, app.get_subcommands().front()->get_name());

    // The quick commands keep the system's Ctrl-C; the jobs take it in at their check points.
    if (ports->parsed())
        return RunPorts(link);
    if (infoCommand->parsed())
        return RunInfo(info);
    platform::CatchInterrupts();
    if (identify->parsed()) {
        record.Drop(); // a look: with --json its result names the device all the same
        return record.Finish(RunIdentify(link));
    }
    if (backup->parsed())
        return record.Finish(RunBackup(link, outputFolder));
    if (flash->parsed())
        return record.Finish(RunFlash(link, romFile, flashYes));
    if (restore->parsed())
        return record.Finish(RunRestore(link, kestFile, assumeYes, !noVerify));
    if (upgrade->parsed()) {
        if (upgradeOptions.All)
            record.Drop(); // each device's worker writes its own line
        return record.Finish(RunUpgrade(link, upgradeOptions));
    }
    if (auto code = loaderCommands.Run())
        return record.Finish(*code);
    if (auto code = accessPassword.Run())
        return record.Finish(*code);
    return ExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    platform::AdoptStandardStreams();
    return events::Close(SignalledExit(Main(argc, argv)));
}

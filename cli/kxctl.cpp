// kxctl: the maintenance jobs and the inspection of firmware and settings files from a terminal.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "KxVersion.h"
#include "app/Journal.h"
#include "cli/AccessPasswordCommand.h"
#include "cli/BackupCommand.h"
#include "cli/CliTexts.h"
#include "cli/Command.h"
#include "cli/DoctorCommand.h"
#include "cli/FlashCommand.h"
#include "cli/IdentifyCommand.h"
#include "cli/InfoCommand.h"
#include "cli/JobJournal.h"
#include "cli/JournalCommand.h"
#include "cli/JsonEvents.h"
#include "cli/LoaderCommand.h"
#include "cli/PortChoice.h"
#include "cli/PortsCommand.h"
#include "cli/ReportCommand.h"
#include "cli/RestoreCommand.h"
#include "cli/UpgradeCommand.h"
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
struct GlobalOptions {
    LinkOptions Link;
    std::string JournalFile;
    CLI::Option* Journal = nullptr;

    // The journal of the run: --journal when given, else the INI's, else the default place.
    std::string JournalPath() const {
        return JournalPathFor(Journal->count() ? &JournalFile : nullptr, Link.Ini.empty() ? WindowIniPath() : Link.Ini);
    }
};

void AddGlobalOptions(CLI::App& app, GlobalOptions& global) {
    LinkOptions& link = global.Link;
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
    global.Journal = app.add_option("--journal", global.JournalFile,
                                    "Файл журнала работ (строка JSON на работу); \"\" выключает журнал. По "
                                    "умолчанию ключ Journal секции Common INI-файла или "
                                    "$XDG_STATE_HOME/kxservice/journal.jsonl (без XDG_STATE_HOME: "
                                    "~/.local/state/kxservice/journal.jsonl; в Windows: "
                                    "%LOCALAPPDATA%\\kxservice\\journal.jsonl).")
                         ->type_name("ФАЙЛ");
}

// How a command's run meets the journal of the jobs.
enum class Journaled {
    Reader, // reads the journal or looks at the computer: runs before any job's line is begun
    Look,   // a quick look: no line, and the system's Ctrl-C
    Result, // a look over the link: no line, but with --json its result event all the same
    Job,    // changes a device or a file: its line is written when it ends
};

template <class T> std::unique_ptr<ICommand> Make() {
    return std::make_unique<T>();
}

// kxctl's commands, in the order of its help. Each command's file holds its options and its run.
struct CommandRow {
    const char* Name;
    const char* Summary;
    Journaled Journal;
    std::unique_ptr<ICommand> (*Create)();
};
const CommandRow Commands[] = {
    {"ports", "COM-порты, которые есть в системе, их пути, свободен ли порт (без открытия).", Journaled::Look,
     Make<PortsCommand>},
    {"identify", "Подключиться и показать тип МК и слово версии.", Journaled::Result, Make<IdentifyCommand>},
    {"backup", "Шаг 1: считать настройки МК в файл .kest.", Journaled::Job, Make<BackupCommand>},
    {"flash", "Шаг 2: загрузить прошивку .rom.", Journaled::Job, Make<FlashCommand>},
    {"restore", "Шаг 3: записать файл настроек .kest в МК.", Journaled::Job, Make<RestoreCommand>},
    {"info", "Показать содержимое файла .rom или .kest.", Journaled::Look, Make<InfoCommand>},
    {"upgrade", "Шаги 1, 2 и 3 подряд: настройки в файл, прошивка, ожидание переподключения МК, настройки обратно.",
     Journaled::Job, Make<UpgradeCommand>},
    {"journal", "Показать журнал работ: по строке на работу.", Journaled::Reader, Make<JournalCommand>},
    {"report", "Отчёт о работе из журнала: файл HTML для печати или передачи.", Journaled::Reader, Make<ReportCommand>},
    {"doctor", "Проверить компьютер перед работой: МК, порты, права, файлы.", Journaled::Reader, Make<DoctorCommand>},
    {"loader", "Загрузить программу в устройство через его загрузчик (адрес 240 или 241); порт задаётся ключом --port.",
     Journaled::Job, Make<LoaderCommand>},
    {"access-password",
     "Задать пароль доступа к настройкам порта: дважды спрашивается без эха и хранится в INI (--ini, по умолчанию "
     "kxservice.ini рядом с kxctl) только в виде соли и хеша.",
     Journaled::Job, Make<AccessPasswordCommand>},
};

// Runs the command `row` names, with its journal line as the table says.
int RunCommand(const CommandRow& row, ICommand& command, GlobalOptions& global) {
    LinkOptions& link = global.Link;
    FollowWindowSettings(link, command.OnEveryDevice());
    events::Start(row.Name);
    const std::string journalPath = global.JournalPath();
    const CommandRun run{link, journalPath};
    // The quick commands keep the system's Ctrl-C; the jobs take it in at their check points.
    if (row.Journal == Journaled::Reader || row.Journal == Journaled::Look)
        return command.Run(run);
    JobJournal record(journalPath, row.Name);
    link.Journal = &record;
    platform::CatchInterrupts();
    // A look over the link names the device in its --json result all the same; on every device, each device's
    // worker writes its own line.
    if (row.Journal == Journaled::Result || command.OnEveryDevice())
        record.Drop();
    return record.Finish(command.Run(run));
}

int Main(int argc, char** argv) {
    CLI::App app{"Обслуживание МК через его загрузчик: настройки, прошивка, файлы.", "kxctl"};
    RussianHelp(app);
    app.require_subcommand(1);
    app.allow_windows_style_options(false); // on Windows too "/x" is a path (as Wine passes it), not an option
    app.fallthrough();                      // the global options also after the command's name: kxctl identify --port 7

    GlobalOptions global;
    AddGlobalOptions(app, global);
    std::vector<std::pair<CLI::App*, std::unique_ptr<ICommand>>> commands;
    for (const CommandRow& row : Commands) {
        CLI::App* sub = app.add_subcommand(row.Name, row.Summary);
        commands.emplace_back(sub, row.Create());
        commands.back().second->Declare(*sub);
    }
    RussianGroups(app);

    if (auto code = Parse(app, argc, argv, global.Link.Given))
        return *code;
    for (size_t i = 0; i < commands.size(); ++i)
        if (commands[i].first->parsed())
            return RunCommand(Commands[i], *commands[i].second, global);
    return ExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    platform::AdoptStandardStreams();
    return events::Close(SignalledExit(Main(argc, argv)));
}

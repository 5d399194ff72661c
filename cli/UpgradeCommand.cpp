#include "cli/UpgradeCommand.h"
#include "cli/CliTexts.h"
#include "cli/JobJournal.h"
#include "cli/JsonEvents.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/BootCommands.h"
#include "app/JobLink.h"
#include "app/Journal.h"
#include "app/Upgrade.h"
#include "cli/LinkRun.h"
#include "cli/ReportCommand.h"
#include "cli/RestoreCommand.h"
#include "cli/TerminalUI.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "util/FileIO.h"
#include "util/IniPorts.h"
#include "util/ProcHelpers.h"

namespace {

namespace fs = std::filesystem;

// The device as the user knows it: its port and, where known, its USB instance.
std::string DeviceText(TKX_RS& link, const std::string& instance) {
    return "COM" + std::to_string(link.PortNumber) + " (" + link.Ports().PathOf(link.PortNumber) +
           (instance.empty() ? "" : ", USB " + instance) + ")";
}

std::string SummaryText(const UpgradeReport& r, const std::string& device) {
    return "Готово: тип " + std::to_string(r.DeviceType) + ", слово версии " + VersionWordText(r.OldVersion) + " -> " +
           VersionWordText(r.NewVersion) + "; записей " + std::to_string(r.Records) + ", байт " +
           std::to_string(r.Bytes) + "; настройки " + SecondsText(r.Seconds[UpgradeReport::Backup]) + ", прошивка " +
           SecondsText(r.Seconds[UpgradeReport::Firmware]) + ", ожидание " +
           SecondsText(r.Seconds[UpgradeReport::Wait]) + ", запись " + SecondsText(r.Seconds[UpgradeReport::Restore]) +
           "; файл " + r.Result.SettingsFile + "; МК " + device;
}

// A failure the run found itself, in kxctl's words: an unfinished run that does not fit, or that may or may not be
// this device's, comes with the options that settle it.
std::string FailureText(const StepResult& r) {
    switch (r.Why) {
    case StepResult::StateMismatch:
        return r.Message + " Обновить МК, прочитав его настройки заново: --fresh.";
    case StepResult::UnknownRuns: {
        std::string resume;
        for (const std::string& path : r.States)
            resume += (resume.empty() ? "--resume " : " или --resume ") + path;
        return r.Message + " Если это тот МК: " + resume +
               "; если другой: --fresh (его настройки будут прочитаны заново).";
    }
    case StepResult::SeveralRuns:
        return r.Message + "; укажите одно ключом --resume или начните заново ключом --fresh.";
    default:
        return r.Message;
    }
}

// How a run ended: the steps' ending, or the failure the run found itself (a state that does not fit, the backup
// not as read), which nobody has said yet.
JobEnding EndingOf(const UpgradeReport& r, const LinkOptions& link) {
    JobEnding end = EndingOf(r.Result, link);
    if (r.Result.Result == StepResult::Failed && !r.Result.Shown)
        end.Text = FailureText(r.Result);
    return end;
}

// What the device holds after a run that ended early, and the exact command that goes on (with the options the
// user gave). Empty when there is nothing to go on with: no device, or a refused input with the device untouched.
std::string NextStep(const UpgradeReport& r, const LinkOptions& link, const UpgradeCommandOptions& options) {
    const std::string& settings = r.Result.SettingsFile;
    const std::string resume = r.StateFile.empty()
                                   ? ""
                                   : "; или продолжите обновление: " +
                                         CommandText(link, {"upgrade", options.Firmware, "--resume", r.StateFile});
    const StepResult::NextStep next = r.Result.Next();
    if ((next == StepResult::Nothing || next == StepResult::Again) && r.Result.Holds == StepResult::Untouched &&
        !r.StateFile.empty())
        return "МК не изменён: прошивка и настройки прежние, настройки сохранены в " + settings +
               "; продолжите обновление: " + CommandText(link, {"upgrade", options.Firmware, "--resume", r.StateFile});
    switch (next) {
    case StepResult::Nothing:
        break;
    case StepResult::Again: {
        std::vector<std::string> again{"upgrade", options.Firmware};
        if (!options.BackupFolder.empty())
            again.insert(again.end(), {"--backup-dir", options.BackupFolder});
        return "МК не изменён: прошивка и настройки прежние; повторите: " + CommandText(link, again);
    }
    case StepResult::FlashAgain:
        return "прошивка не загружена до конца: МК остаётся в загрузчике; загрузите прошивку снова: " +
               CommandText(link, {"flash", options.Firmware}) + ", затем " + CommandText(link, {"restore", settings}) +
               resume;
    case StepResult::RestoreSettings:
        return "прошивка загружена, настройки МК сброшены (или записаны не полностью); запишите их: " +
               CommandText(link, {"restore", settings}) + resume;
    }
    return "";
}

UpgradeOptions OptionsOf(const UpgradeCommandOptions& options, const std::string& backupFolder,
                         const std::string& instance) {
    UpgradeOptions o;
    o.Firmware = options.Firmware;
    o.FirmwareBytes = options.FirmwareBytes;
    o.BackupFolder = backupFolder;
    o.ReplugTimeoutSeconds = options.ReplugTimeoutSeconds;
    o.Instance = instance;
    o.Fresh = options.Fresh;
    o.ResumeState = options.ResumeState;
    // An --all run writes into a folder of its own per device; earlier runs' states are in the folder given, or in
    // a folder the window's Step 1 writes into.
    o.StateFolder = options.BackupFolder;
    o.MoreStateFolders = StepOneFolders();
    return o;
}

// A device path given by hand is watched itself: gone and back, or, on a line that stays, silent and answering.
std::unique_ptr<IReturnWatch> PathWatch(TKX_RS& link) {
    const std::string path = link.Ports().PathOf(link.PortNumber);
    return std::make_unique<PathReturnWatch>(
        path, [&link] { return boot::Answers(link); }, [&link] { return link.Ports().Exists(link.PortNumber); },
        [&link] { return link.Ports().NodeOf(link.PortNumber); });
}

// How one device's run went, for its lines and for the summary of an --all run.
struct DeviceOutcome {
    int Code = ExitLinkFailure;
    std::string Reason; // why it ended early (empty when a step's own line said it, or it finished)
    std::string Next;   // what the device holds and what to run next
    std::string Summary;
};

// One device's run over a link that RunOnLink prepared. `say` gets its lines of failure; the summary of a
// finished run is left to the caller.
DeviceOutcome UpgradeOnLink(TKX_RS& link, int portNumber, const LinkOptions& linkOptions,
                            const UpgradeCommandOptions& command, const UpgradeOptions& upgradeOptions, TerminalUI* ui,
                            const std::function<void(const std::string&)>& say) {
    TGivenFiles files;
    TMaintenance jobs(link, files);
    PrepareJobs(jobs, link, portNumber, linkOptions);
    jobs.VerifyRestore = !command.NoVerify;
    TUpgrade upgrade(link, jobs, files);
    if (portNumber != 0)
        upgrade.MakeWatch = [&link] { return PathWatch(link); };
    UpgradeReport report;
    try {
        report = upgrade.Run(upgradeOptions);
    } catch (const OperationAborted&) {
        UpgradeReport stopped = upgrade.Report();
        stopped.Result.Result = StepResult::Cancelled; // at once, wherever the run was
        const std::string next = NextStep(stopped, linkOptions, command);
        if (!next.empty())
            say(next);
        note::Upgrade(linkOptions.Journal, stopped, next);
        throw;
    }
    for (const std::string& line : MismatchLines(report.Result))
        say(line);
    for (const std::string& line : RestoreReportLines(report.Result)) {
        if (ui)
            std::cout << line << std::endl;
        else
            say(line);
    }
    const JobEnding end = EndingOf(report, linkOptions);
    DeviceOutcome outcome;
    outcome.Code = end.Code;
    if (!report.StateProblem.empty())
        say(report.StateProblem);
    if (end.Code == ExitDone) {
        outcome.Summary = SummaryText(report, DeviceText(link, report.Instance));
        note::Upgrade(linkOptions.Journal, report, "");
        return outcome;
    }
    outcome.Reason = end.Text.empty() ? report.Result.Message : end.Text;
    if (!end.Text.empty())
        say(end.Text);
    if (report.Result.Why == StepResult::ImageMismatch)
        say(DeviceBesideImageText(report.DeviceType, report.OldVersion, command.Firmware, report.ImageType,
                                  report.ImageVersion));
    outcome.Next = NextStep(report, linkOptions, command);
    note::Upgrade(linkOptions.Journal, report, outcome.Next);
    if (!outcome.Next.empty())
        say(outcome.Next);
    return outcome;
}

// Input problems end the run before any port is opened. The firmware's bytes checked are kept for the runs.
std::optional<int> CheckInputs(JobJournal* job, UpgradeCommandOptions& options) {
    try {
        options.FirmwareBytes = CheckUpgradeInputs(OptionsOf(options, options.BackupFolder, "")).Bytes();
    } catch (const KXError& e) {
        return Fail(job, e.what(), ExitCodeOf(e.Kind()));
    }
    return std::nullopt;
}

// The one device the run is for, named before the question: the port given, or the one device of the kind
// attached. Its instance (empty when no record names it) keeps the run to it.
std::optional<int> ChooseDevice(const LinkOptions& link, std::string& text, std::string& instance) {
    PortSetup ports;
    if (auto code = PreparePorts(link, ports))
        return *code;
    if (auto code = RefuseSeveralDevices(link, ports, ", или обновите все сразу: kxctl upgrade --all"))
        return *code;
    if (ports.Number != 0) {
        platform::SystemPortProvider provider(ports.Table);
        instance = InstanceOnPort(DeviceRecords(ports.Table), ports.Number);
        text = AttachedDevice{ports.Number, provider.PathOf(ports.Number), instance}.Text();
        return std::nullopt;
    }
    const std::vector<AttachedDevice> devices = AttachedDevices(ports);
    if (devices.empty())
        return NoDeviceFound(link, ports);
    text = devices[0].Text();
    instance = devices[0].Instance;
    return std::nullopt;
}

int UpgradeOne(const LinkOptions& link, const UpgradeCommandOptions& options) {
    std::string device, instance;
    if (auto code = ChooseDevice(link, device, instance))
        return *code;
    if (auto code = Confirm(link.Journal,
                            "Прошивка МК " + device + " будет обновлена из " + options.Firmware +
                                "; настройки сохраняются в файл и после перезапуска МК записываются обратно",
                            options.AssumeYes))
        return *code;
    TerminalUI ui(TerminalSettingsOf(true));
    auto say = [](const std::string& text) { std::cerr << text << std::endl; };
    const int code = RunOnLink(link, ui, ui, [&](TKX_RS& rs, int portNumber) {
        const DeviceOutcome outcome =
            UpgradeOnLink(rs, portNumber, link, options, OptionsOf(options, options.BackupFolder, instance), &ui, say);
        if (outcome.Code == ExitDone)
            std::cout << outcome.Summary << std::endl;
        return outcome.Code;
    });
    LeaveJobReport(link.Journal, code);
    return code;
}

// One device of an --all run: its own lines on stderr, each prefixed with its port, and no questions.
class DeviceLines : public IUserInterface {
public:
    DeviceLines(std::string name, std::mutex& out) : name_(std::move(name)), out_(out) {}

    void Say(const std::string& text) {
        std::lock_guard<std::mutex> lock(out_);
        std::cerr << "[" << name_ << "] " << text << std::endl;
    }
    void ShowError(const std::string& text) override {
        LastError = text;
        Say(text);
        events::Message("error", text);
    }
    void ShowInfo(const std::string& text) override {
        Say(text);
        events::Message("info", text);
    }
    bool AskYesNo(const std::string&) override { return true; }
    void ProcessMessages() override {
        if (platform::Interrupts() >= 2)
            throw OperationAborted{};
    }
    std::unique_ptr<IProgressView> CreateProgressForm() override {
        if (events::On())
            return events::Reporting(std::make_unique<View>(*this), [this] { return LineBytes; });
        return std::make_unique<View>(*this);
    }

    std::string LastError;  // the last error a step showed itself
    uint64_t LineBytes = 0; // the bytes of every frame on this device's line

private:
    // Label changes and every tenth of the gauge, as lines.
    class View : public IProgressView {
    public:
        explicit View(DeviceLines& owner) : owner_(owner) {}
        void Show() override {}
        void SetLabel(const std::string& text) override {
            if (!text.empty() && text != label_)
                owner_.Say(text);
            label_ = text;
        }
        void SetGaugeVisible(bool) override {}
        void SetGauge(int percent) override {
            if (percent / 10 != shown_ / 10)
                owner_.Say(label_ + " " + std::to_string(percent) + "%");
            shown_ = percent;
        }
        void SetCancelVisible(bool) override {}
        bool Cancelled() const override { return platform::Interrupts() >= 1; }

    private:
        DeviceLines& owner_;
        std::string label_;
        int shown_ = 0;
    };

    std::string name_;
    std::mutex& out_;
};

struct DeviceRun {
    std::string Port;     // "COM3"
    std::string Instance; // its USB instance
    int Code = ExitLinkFailure;
    std::string Last; // the summary line's text after the port
};

// Each device gets a folder of its own, named after its port and the start time.
std::string DeviceFolder(const UpgradeCommandOptions& options, const std::string& port, const std::tm& now) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &now);
    const fs::path folder =
        Utf8Path(options.BackupFolder.empty() ? "." : options.BackupFolder) / Utf8Path(port + "_" + stamp);
    fs::create_directories(folder);
    return Utf8Text(folder);
}

// "ОШИБКА: <why>; <what the device holds and what to run>" for the summary of a device that did not finish.
std::string FailedLine(const DeviceOutcome& outcome, const std::string& lastError) {
    std::string reason = outcome.Reason.empty() ? lastError : outcome.Reason;
    if (reason.empty())
        reason = outcome.Code == ExitCancelled ? "прервано" : "не закончено";
    return "ОШИБКА: " + reason + (outcome.Next.empty() ? "" : "; " + outcome.Next);
}

void UpgradeDevice(const LinkOptions& link, const UpgradeCommandOptions& options, const platform::PortTable& table,
                   DeviceRun& run, const std::string& folder, std::mutex& out) {
    DeviceLines lines(run.Port, out);
    SetUserInterface(&lines);
    const int number = PortNumberOf(run.Port);
    const events::PortScope port(journal::PortText(number, platform::SystemPortProvider(table).PathOf(number)));
    events::Start("upgrade");
    JobJournal record(link.Journal ? link.Journal->Path() : std::string(), "upgrade");
    auto say = [&](const std::string& text) { lines.Say(text); };
    // The next commands name this device's port: the others are not to be touched by them.
    LinkOptions own = link;
    own.Port = run.Port;
    own.Journal = &record;
    // The workers share nothing but the terminal: each has its own port provider, link, steps and folder.
    try {
        platform::SystemPortProvider provider(table);
        const std::unique_ptr<TKX_RS> rs = NewJobLink(provider);
        rs->OnFrame = [&lines](bool, const uint8_t*, size_t len) { lines.LineBytes += len; };
        const DeviceOutcome outcome =
            UpgradeOnLink(*rs, 0, own, options, OptionsOf(options, folder, run.Instance), nullptr, say);
        run.Code = outcome.Code;
        run.Last = outcome.Code == ExitDone ? outcome.Summary : FailedLine(outcome, lines.LastError);
    } catch (const OperationAborted&) {
        say("Прервано.");
        run.Code = ExitCancelled;
        run.Last = "ОШИБКА: прервано";
    } catch (const std::exception& e) {
        say(e.what());
        run.Code = ExitLinkFailure;
        run.Last = std::string("ОШИБКА: ") + e.what();
    }
    if (const std::string report = LeaveJobReport(&record, run.Code, false); !report.empty())
        run.Last += "; отчёт " + report;
    record.Finish(run.Code);
    SetUserInterface(nullptr);
}

int UpgradeAll(const LinkOptions& link, const UpgradeCommandOptions& options) {
    PortSetup ports;
    if (auto code = PreparePorts(link, ports))
        return *code;
    std::vector<DeviceRun> runs;
    // The same rule as the search of a single device picks the devices.
    for (const DeviceOnPort& device : SearchableDevices(DeviceRecords(ports.Table)))
        runs.push_back({"COM" + std::to_string(device.Port), device.Record.InstanceName, ExitLinkFailure, {}});
    if (runs.empty())
        return NoDeviceFound(link, ports);
    if (auto code = Confirm(link.Journal,
                            "Прошивка будет обновлена в " + std::to_string(runs.size()) + " МК из " + options.Firmware +
                                "; настройки каждого сохраняются в свой файл",
                            options.AssumeYes))
        return *code;

    const std::tm now = platform::LocalTimeNow();
    std::mutex out;
    std::vector<std::thread> workers;
    for (DeviceRun& run : runs) {
        std::string folder;
        try {
            folder = DeviceFolder(options, run.Port, now);
        } catch (const fs::filesystem_error& e) {
            run.Last = std::string("ОШИБКА: ") + e.what();
            continue;
        }
        workers.emplace_back([&, folder] { UpgradeDevice(link, options, ports.Table, run, folder, out); });
    }
    for (std::thread& w : workers)
        w.join();

    int failed = 0;
    for (const DeviceRun& run : runs) {
        std::cout << run.Port << " (" << run.Instance << "): " << run.Last << std::endl;
        failed += run.Code == ExitDone ? 0 : 1;
    }
    return failed == 0 ? ExitDone : ExitLinkFailure;
}

} // namespace

void UpgradeCommand::Declare(CLI::App& command) {
    UpgradeCommandOptions& options = options_;
    CLI::App* upgrade = &command;
    upgrade->add_option("FIRMWARE", options.Firmware, "Файл прошивки (.rom).")->required();
    upgrade->add_option("--backup-dir", options.BackupFolder, "Папка для файла настроек (по умолчанию текущая).")
        ->type_name("ПАПКА");
    upgrade->add_flag("--yes", options.AssumeYes, "Не спрашивать подтверждения в начале.");
    upgrade
        ->add_option("--replug-timeout", options.ReplugTimeoutSeconds,
                     "Сколько секунд ждать возвращения МК после загрузки прошивки (по умолчанию 120).")
        ->check(PositiveSeconds())
        ->type_name("СЕКУНДЫ");
    upgrade->add_flag("--all", options.All, "Все подключённые МК сразу, каждый в своём потоке.");
    auto* fresh = upgrade->add_flag("--fresh", options.Fresh,
                                    "Не продолжать незаконченное обновление этого МК: прочитать настройки заново.");
    upgrade
        ->add_option("--resume", options.ResumeState,
                     "Продолжить незаконченное обновление по его файлу состояния (.upgrade).")
        ->excludes(fresh);
    upgrade->add_flag("--no-verify", options.NoVerify, "Не читать записанные настройки обратно для проверки.");
}

int UpgradeCommand::Run(const CommandRun& run) {
    return RunUpgrade(run.Link, options_);
}

int RunUpgrade(const LinkOptions& link, const UpgradeCommandOptions& options) {
    if (options.All && !link.Port.empty())
        return Fail(link.Journal, "upgrade: --all и --port вместе не задаются.", ExitUsage);
    if (options.All && !options.ResumeState.empty())
        return Fail(link.Journal,
                    "upgrade: --all и --resume вместе не задаются: --all сам находит незаконченные обновления.",
                    ExitUsage);
    UpgradeCommandOptions checked = options;
    if (auto code = CheckInputs(link.Journal, checked))
        return *code;
    return checked.All ? UpgradeAll(link, checked) : UpgradeOne(link, checked);
}

#include "cli/UpgradeCommand.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/BootCommands.h"
#include "app/Upgrade.h"
#include "cli/LinkRun.h"
#include "cli/TerminalUI.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "util/FileIO.h"
#include "util/IniPorts.h"

namespace {

namespace fs = std::filesystem;

// Device records from a file instead of the system ("<instance>|<friendly name>" per line, read at every look):
// lets a bench or a test stand in for USB devices that come and go.
constexpr const char* RecordsFileVariable = "KXCTL_USB_RECORDS";

std::function<std::vector<platform::UsbDeviceRecord>()> DeviceRecords(const platform::PortTable& table) {
    if (const char* file = std::getenv(RecordsFileVariable); file && *file) {
        const std::string path = file;
        return [path] {
            std::vector<platform::UsbDeviceRecord> records;
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);) {
                const auto bar = line.find('|');
                if (bar != std::string::npos)
                    records.push_back({line.substr(0, bar), line.substr(bar + 1)});
            }
            return records;
        };
    }
    return [table] { return SystemDeviceRecords(table); };
}

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string Seconds(double s) {
    std::ostringstream text;
    text.precision(2);
    text << std::fixed << s << " с";
    return text.str();
}

// How to finish the job by hand once the settings are safe in their file.
std::string ResumeText(const std::string& settingsFile) {
    return "Настройки МК сохранены в " + settingsFile + "; записать их в МК: kxctl restore " + settingsFile;
}

std::string SummaryText(const UpgradeReport& r) {
    return "Готово: тип " + std::to_string(r.DeviceType) + ", слово версии " + Hex4(r.OldVersion) + " -> " +
           Hex4(r.NewVersion) + "; записей " + std::to_string(r.Records) + ", байт " + std::to_string(r.Bytes) +
           "; настройки " + Seconds(r.Seconds[UpgradeReport::Backup]) + ", прошивка " +
           Seconds(r.Seconds[UpgradeReport::Firmware]) + ", ожидание " + Seconds(r.Seconds[UpgradeReport::Wait]) +
           ", запись " + Seconds(r.Seconds[UpgradeReport::Restore]) + "; файл " + r.SettingsFile;
}

// The line that ends a run that did not finish, and its exit code. The settings file, once written, is named
// with the command that finishes the job.
struct Ending {
    int Code = ExitDone;
    std::string Text; // empty: nothing more to say (the step said it)
};

Ending EndingOf(const UpgradeReport& r, const TerminalUI* ui, const LinkOptions& link, const std::string& lastFailure) {
    Ending end;
    switch (r.Result.Result) {
    case StepResult::Done:
        return end;
    case StepResult::NotStarted:
        end.Code = ExitNoDevice;
        break;
    case StepResult::Cancelled:
        end.Code = ExitCancelled;
        if (ui && ui->PortRefused().Kind != platform::OpenFailure::None) {
            end.Code = ExitLinkFailure;
            end.Text = PortRefusalText(ui->PortRefused());
        } else if (ui && ui->ConnectTimedOut()) {
            end.Code = ExitLinkFailure;
            end.Text = ConnectTimeoutText(link, lastFailure);
        }
        break;
    case StepResult::Failed:
        end.Code = ExitCodeOf(r.Error.empty() ? r.Result.Kind : r.Kind);
        end.Text = r.Error;
        break;
    }
    return end;
}

UpgradeOptions OptionsOf(const UpgradeCommandOptions& options, const std::string& backupFolder,
                         const std::string& instance) {
    UpgradeOptions o;
    o.Firmware = options.Firmware;
    o.BackupFolder = backupFolder;
    o.ReplugTimeoutSeconds = options.ReplugTimeoutSeconds;
    o.Instance = instance;
    return o;
}

// A device path given by hand is watched itself: gone and back, or, on a line that stays, silent and answering.
std::unique_ptr<IReturnWatch> PathWatch(TKX_RS& link) {
    const std::string path = link.Ports().PathOf(link.PortNumber);
    return std::make_unique<PathReturnWatch>(
        path,
        [&link] {
            link.SetActive(true);
            bool answered = false;
            try {
                boot::Identify(link);
                answered = true;
            } catch (const KXError&) {
            }
            link.SetActive(false);
            return answered;
        },
        [&link] { return link.Ports().Exists(link.PortNumber); });
}

// One device's run over a link that RunOnLink prepared; prints its own ending.
int UpgradeOnLink(TKX_RS& link, int portNumber, const LinkOptions& linkOptions, const UpgradeOptions& upgradeOptions,
                  TerminalUI* ui, const std::function<void(const std::string&)>& say) {
    TGivenFiles files;
    TMaintenance jobs(link, files);
    const platform::PortTable* table = link.Ports().Table();
    jobs.ListDevices = DeviceRecords(table ? *table : platform::PortTable());
    TUpgrade upgrade(link, jobs, files);
    if (portNumber != 0) {
        jobs.AutoSearch = false;
        upgrade.MakeWatch = [&link] { return PathWatch(link); };
    }
    if (ui)
        ui->PortRefusal = [&link] { return link.Active() ? platform::OpenError{} : link.LastOpenError; };
    UpgradeReport report;
    try {
        report = upgrade.Run(upgradeOptions);
    } catch (const OperationAborted&) {
        if (!upgrade.Report().SettingsFile.empty())
            say(ResumeText(upgrade.Report().SettingsFile));
        throw;
    }
    const Ending end = EndingOf(report, ui, linkOptions, jobs.LastConnectFailure);
    if (end.Code == ExitDone) {
        say(SummaryText(report));
        return ExitDone;
    }
    if (!end.Text.empty())
        say(end.Text);
    if (!report.SettingsFile.empty())
        say(ResumeText(report.SettingsFile));
    return end.Code;
}

bool Confirmed(const UpgradeCommandOptions& options, const std::string& what) {
    if (options.AssumeYes)
        return true;
    if (!platform::IsTerminal(platform::StandardStream::Input)) {
        std::cerr << "upgrade: подтвердите заранее ключом --yes (stdin не терминал)." << std::endl;
        return false;
    }
    TerminalUI ui(TerminalUI::Settings{});
    return ui.AskYesNo(what + " Продолжить?");
}

// Input problems end the run before any port is opened.
std::optional<int> CheckInputs(const UpgradeCommandOptions& options) {
    try {
        CheckUpgradeInputs(OptionsOf(options, options.BackupFolder, ""));
    } catch (const KXError& e) {
        return Fail(e.what(), ExitCodeOf(e.Kind()));
    }
    return std::nullopt;
}

int UpgradeOne(const LinkOptions& link, const UpgradeCommandOptions& options) {
    if (!Confirmed(options, "Прошивка МК будет обновлена из " + options.Firmware +
                                "; настройки сохраняются в файл и после перезапуска МК записываются обратно."))
        return ExitCancelled;
    TerminalUI ui(TerminalSettingsOf(link, true));
    auto say = [](const std::string& text) { std::cout << text << std::endl; };
    return RunOnLink(link, ui, ui, [&](TKX_RS& rs, int portNumber) {
        return UpgradeOnLink(rs, portNumber, link, OptionsOf(options, options.BackupFolder, ""), &ui, say);
    });
}

// One device of an --all run: its own lines on stderr, each prefixed with its port, and no questions.
class DeviceLines : public IUserInterface {
public:
    DeviceLines(std::string name, std::mutex& out) : name_(std::move(name)), out_(out) {}

    void Say(const std::string& text) {
        std::lock_guard<std::mutex> lock(out_);
        std::cerr << "[" << name_ << "] " << text << std::endl;
    }
    void ShowError(const std::string& text) override { Say(text); }
    void ShowInfo(const std::string& text) override { Say(text); }
    bool AskYesNo(const std::string&) override { return true; }
    void ProcessMessages() override {
        if (platform::Interrupts() >= 2)
            throw OperationAborted{};
    }
    std::unique_ptr<IProgressView> CreateProgressForm() override { return std::make_unique<View>(*this); }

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
    std::string Last; // the line that ended its run
};

// Each device gets a folder of its own, named after its port and the start time, so that two settings files
// written in the same minute never collide.
std::string DeviceFolder(const UpgradeCommandOptions& options, const std::string& port, const std::tm& now) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &now);
    const fs::path folder =
        Utf8Path(options.BackupFolder.empty() ? "." : options.BackupFolder) / Utf8Path(port + "_" + stamp);
    fs::create_directories(folder);
    return Utf8Text(folder);
}

void UpgradeDevice(const LinkOptions& link, const UpgradeCommandOptions& options, const platform::PortTable& table,
                   DeviceRun& run, const std::string& folder, std::mutex& out) {
    DeviceLines lines(run.Port, out);
    SetUserInterface(&lines);
    auto say = [&](const std::string& text) {
        run.Last = text;
        lines.Say(text);
    };
    // The workers share nothing but the terminal: each has its own port provider, link, steps and folder.
    try {
        platform::SystemPortProvider provider(table);
        TKX_RS rs(nullptr, nullptr, TLinkPlatform{&provider, nullptr});
        rs.SetLineMode(0);
        run.Code = UpgradeOnLink(rs, 0, link, OptionsOf(options, folder, run.Instance), nullptr, say);
    } catch (const OperationAborted&) {
        say("Прервано.");
        run.Code = ExitCancelled;
    } catch (const std::exception& e) {
        say(e.what());
        run.Code = ExitLinkFailure;
    }
    SetUserInterface(nullptr);
}

int UpgradeAll(const LinkOptions& link, const UpgradeCommandOptions& options) {
    PortSetup ports;
    if (auto code = PreparePorts(link, ports))
        return *code;
    std::vector<DeviceRun> runs;
    // The same rule as the search of a single device picks the devices; a record whose port number is damaged
    // has no port to run on.
    for (const DeviceOnPort& device : DevicesOnPorts(DeviceRecords(ports.Table)()))
        if (device.Port > 0)
            runs.push_back({"COM" + std::to_string(device.Port), device.Record.InstanceName, ExitLinkFailure, {}});
    if (runs.empty())
        return Fail("Не вижу МК.", ExitNoDevice);
    if (!Confirmed(options, "Прошивка будет обновлена в " + std::to_string(runs.size()) + " МК из " + options.Firmware +
                                "; настройки каждого сохраняются в свой файл."))
        return ExitCancelled;

    const std::tm now = platform::LocalTimeNow();
    std::mutex out;
    std::vector<std::thread> workers;
    for (DeviceRun& run : runs) {
        const std::string folder = DeviceFolder(options, run.Port, now);
        workers.emplace_back([&, folder] { UpgradeDevice(link, options, ports.Table, run, folder, out); });
    }
    for (std::thread& w : workers)
        w.join();

    int failed = 0;
    for (const DeviceRun& run : runs) {
        std::cout << run.Port << " (" << run.Instance << "): " << (run.Code == ExitDone ? "" : "ОШИБКА: ") << run.Last
                  << std::endl;
        failed += run.Code == ExitDone ? 0 : 1;
    }
    return failed == 0 ? ExitDone : ExitLinkFailure;
}

} // namespace

int RunUpgrade(const LinkOptions& link, const UpgradeCommandOptions& options) {
    if (auto code = CheckInputs(options))
        return *code;
    if (options.All) {
        if (!link.Port.empty())
            return Fail("upgrade: --all и --port вместе не задаются.", ExitUsage);
        return UpgradeAll(link, options);
    }
    return UpgradeOne(link, options);
}

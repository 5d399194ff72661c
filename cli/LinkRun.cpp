#include "cli/LinkRun.h"

#include "cli/JobJournal.h"
#include "cli/JsonEvents.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/JobLink.h"
#include "app/Maintenance.h"
#include "app/Upgrade.h"
#include "cli/PortChoice.h"
#include "link/KX_RS232.h"
#include "platform/Console.h"
#include "util/FileIO.h"
#include "util/IniFls.h"
#include "util/UserIO.h"

int Fail(JobJournal* job, const std::string& text, int code) {
    note::Message(job, text);
    return Fail(text, code);
}

int Fail(const std::string& text, int code) {
    std::cerr << text << std::endl;
    events::Message("error", text);
    return code;
}

int ExitCodeOf(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::InputFile:
        return ExitBadInput;
    case ErrorKind::Link:
    case ErrorKind::Range:
    case ErrorKind::System:
        break;
    }
    return ExitLinkFailure;
}

namespace {

bool IsUserTerminalRefusal(const platform::OpenError& refusal) {
    const std::string tail = std::string(": ") + platform::UserTerminalRefusal;
    return refusal.Kind == platform::OpenFailure::NotSerial && refusal.Text.size() > tail.size() &&
           refusal.Text.compare(refusal.Text.size() - tail.size(), tail.size(), tail) == 0;
}

// What kxctl says when the port could not be opened for a reason that waiting does not mend, with what to do.
std::string PortRefusalText(const platform::OpenError& refusal) {
    if (refusal.Kind == platform::OpenFailure::PermissionDenied)
        return "Нет прав на порт (" + refusal.Text +
               "): установите правило udev из пакета (README, раздел \"Installing\") или добавьте пользователя в "
               "группу dialout и войдите заново.";
    if (IsUserTerminalRefusal(refusal))
        return refusal.Text;
    if (refusal.Kind == platform::OpenFailure::NotSerial)
        return "Не последовательный порт (" + refusal.Text + ").";
    if (!refusal.Holder.empty())
        return "Порт занят программой " + refusal.Holder + " (" + refusal.Text + "): закройте её.";
    return "Порт занят другой программой (" + refusal.Text + "): закройте её.";
}

// What kxctl says when the connect time-out ran out: the time, and the last failure the link saw. A program
// loader's wait for the device to be switched on has no failure to tell.
std::string ConnectTimeoutText(const LinkOptions& options, Awaited awaited, const std::string& lastFailure) {
    std::ostringstream text;
    if (awaited == Awaited::ProgramLoader) {
        text << "Устройство не ответило за " << options.ConnectTimeoutSeconds << " с.";
        return text.str();
    }
    text << "МК не ответил за " << options.ConnectTimeoutSeconds << " с";
    if (!lastFailure.empty())
        text << ": " << lastFailure;
    else
        text << ".";
    return text.str();
}

} // namespace

JobEnding EndingOf(const StepResult& result, const LinkOptions& options, Awaited awaited) {
    switch (result.Result) {
    case StepResult::Done:
        return {};
    case StepResult::NotStarted:
        return {ExitNoDevice, {}};
    case StepResult::Declined:
    case StepResult::Cancelled:
        return {ExitCancelled, {}};
    case StepResult::TimedOut:
        return {ExitLinkFailure, ConnectTimeoutText(options, awaited, result.LastLinkFailure)};
    case StepResult::PortRefused:
        return {ExitLinkFailure, PortRefusalText(result.Refusal)};
    case StepResult::Failed:
        // A failure the job showed itself has its line already.
        return {ExitCodeOf(result.Kind), result.Shown ? std::string() : result.Message};
    }
    return {ExitLinkFailure, {}};
}

uint32_t ConnectTimeoutMs(const LinkOptions& options) {
    // A deadline beyond a few weeks is none at all; the millisecond counter it is measured with wraps later.
    constexpr double LongestMs = 0x7FFFFFFF;
    const double ms = std::ceil(options.ConnectTimeoutSeconds * 1000.0);
    return ms <= 0 ? 0 : static_cast<uint32_t>(std::min(ms, LongestMs));
}

ConnectLimits ConnectLimitsOf(const LinkOptions& options) {
    return {ConnectTimeoutMs(options), true};
}

std::optional<int> PreparePorts(const LinkOptions& options, PortSetup& setup) {
    try {
        if (!options.Ini.empty())
            ApplyIniPorts(options.Ini, setup.Table);
    } catch (const KXError& e) {
        return Fail(options.Journal, e.what(), ExitCodeOf(e.Kind()));
    }
    if (!options.Port.empty()) {
        setup.Number = ResolvePort(options.Port, setup.Table);
        if (setup.Number == 0)
            return Fail(options.Journal, "--port: номер COM-порта должен быть от 1 до 256: " + options.Port, ExitUsage);
    }
    return std::nullopt;
}

std::function<std::vector<platform::UsbDeviceRecord>()> RecordsFromFile() {
    const char* file = std::getenv("KXCTL_USB_RECORDS");
    if (!file || !*file)
        return nullptr;
    const std::string path = file;
    return [path] {
        std::vector<platform::UsbDeviceRecord> records;
        std::ifstream in(Utf8Path(path));
        for (std::string line; std::getline(in, line);) {
            const auto bar = line.find('|');
            if (bar != std::string::npos)
                records.push_back({line.substr(0, bar), line.substr(bar + 1)});
        }
        return records;
    };
}

std::vector<platform::UsbDeviceRecord> DeviceRecords(const platform::PortTable& table) {
    if (auto fromFile = RecordsFromFile())
        return fromFile();
    return SystemDeviceRecords(table);
}

void PrepareJobs(TMaintenance& jobs, TKX_RS& link, int portNumber, const LinkOptions& options) {
    if (auto fromFile = RecordsFromFile())
        jobs.ListDevices = fromFile;
    if (portNumber != 0)
        jobs.AutoSearch = false;
    jobs.ConnectLimit = ConnectLimitsOf(options);
    jobs.OnConnected = [&link, &jobs, job = options.Journal](const IdentifyReply& device) {
        note::Port(job, link.PortNumber, link.Ports().PathOf(link.PortNumber));
        note::Device(job, device.DeviceType, device.VersionWord);
        if (jobs.ListDevices)
            note::Instance(job, InstanceOnPort(jobs.ListDevices(), link.PortNumber));
    };
}

std::string AttachedDevice::Text() const {
    return "COM" + std::to_string(Port) + " (" + Path + (Instance.empty() ? "" : ", USB " + Instance) + ")";
}

std::vector<AttachedDevice> AttachedDevices(const PortSetup& ports) {
    platform::SystemPortProvider provider(ports.Table);
    std::vector<AttachedDevice> devices;
    // A record outlives its device on some systems: only a port that is there now counts.
    for (const DeviceOnPort& d : SearchableDevices(DeviceRecords(ports.Table)))
        if (d.Record.Present && d.Port > 0 && d.Port <= platform::MaxPortNumber && provider.Exists(d.Port))
            devices.push_back({d.Port, provider.PathOf(d.Port), d.Record.InstanceName});
    return devices;
}

namespace {

// A word as a shell takes it: bare when it holds nothing a shell reads specially, in double quotes where that
// is enough (also for cmd.exe, and for Windows paths with spaces), in single quotes otherwise.
std::string Quoted(const std::string& word) {
    const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./:=@%+,";
    bool bare = !word.empty();
    for (unsigned char c : word)
        bare = bare && (c >= 0x80 || plain.find(static_cast<char>(c)) != std::string::npos);
    if (bare)
        return word;
    if (word.find_first_of("\"$`!") == std::string::npos)
        return "\"" + word + "\"";
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

std::string CommandText(const LinkOptions& options, const std::vector<std::string>& args) {
    std::vector<std::string> words{"kxctl"};
    if (!options.Port.empty())
        words.insert(words.end(), {"--port", options.Port});
    if (!options.Ini.empty() && !options.IniOfWindow)
        words.insert(words.end(), {"--ini", options.Ini});
    if (options.ConnectTimeoutSeconds > 0) {
        std::ostringstream seconds;
        seconds << options.ConnectTimeoutSeconds;
        words.insert(words.end(), {"--connect-timeout", seconds.str()});
    }
    words.insert(words.end(), args.begin(), args.end());
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + Quoted(w);
    return text;
}

std::string WindowIniPath() {
    return TMIniFile::DefaultPathFor("kxservice.ini");
}

void FollowWindowSettings(LinkOptions& options, bool all) {
    if (options.Ini.empty()) {
        const std::string window = WindowIniPath();
        std::error_code ec;
        if (!std::filesystem::is_regular_file(Utf8Path(window), ec))
            return;
        options.Ini = window;
        options.IniOfWindow = true;
    }
    if (!options.Port.empty() || all)
        return;
    try {
        ReadWholeFile(options.Ini, FileKind::Ini); // the INI store would create a missing file
        const TMIniFile ini(options.Ini);
        const int32_t port = ini.ReadInteger("RS232", "Port", 0);
        if (!ini.ReadBool("Common", "Auto", true) && port > 0)
            options.Port = std::to_string(port);
    } catch (const KXError&) {
        // Refusing an INI that cannot be read is the job's, in its own words (PreparePorts).
    }
}

void SayNameless(const LinkOptions& options, const std::vector<DeviceOnPort>& nameless) {
    // Without --port (else there was no search), and --all runs on found devices only.
    std::vector<std::string> given;
    for (const std::string& word : options.Given)
        if (word != "--all")
            given.push_back(word);
    if (given.empty())
        given.push_back("...");
    for (const DeviceOnPort& device : nameless) {
        LinkOptions onPort;
        onPort.Port = std::to_string(device.Port);
        std::cerr << NamelessDeviceText(device, CommandText(onPort, given)) << std::endl;
    }
}

int NoDeviceFound(const LinkOptions& options, const PortSetup& ports) {
    const int code = Fail(options.Journal, MsgNoDevice, ExitNoDevice);
    SayNameless(options, NamelessDevicesOnPorts(DeviceRecords(ports.Table)));
    return code;
}

std::optional<int> RefuseSeveralDevices(const LinkOptions& options, const PortSetup& ports, const std::string& hint) {
    if (ports.Number != 0)
        return std::nullopt;
    const std::vector<AttachedDevice> devices = AttachedDevices(ports);
    if (devices.size() < 2)
        return std::nullopt;
    std::string list;
    for (const AttachedDevice& d : devices)
        list += (list.empty() ? "" : ", ") + d.Text();
    return Fail(options.Journal, "Подключено несколько МК: " + list + ". Укажите нужный ключом --port" + hint + ".",
                ExitUsage);
}

TerminalUI::Settings TerminalSettingsOf(bool assumeYes) {
    TerminalUI::Settings settings;
    settings.AssumeYes = assumeYes;
    // The bar moves the cursor back over its line: only on a terminal that can (not TERM=dumb, an editor's shell
    // buffer), and never under --json, whose reader takes stderr line by line as well.
    const char* term = std::getenv("TERM");
    settings.StderrTerminal = platform::IsTerminal(platform::StandardStream::Error) &&
                              !(term && std::string(term) == "dumb") && !events::On();
    return settings;
}

namespace {

// The link would fall back to another free port; a port named by hand must be the one used, or a job meant
// for one device could reach another. Returns the exit code of a port that cannot be used.
std::optional<int> RefuseUnavailable(JobJournal* job, const TKX_RS& link, const platform::IPortProvider& provider,
                                     int number) {
    if (link.PortAvailable[static_cast<size_t>(number)])
        return std::nullopt;
    const std::string path = provider.PathOf(number);
    const std::string name = "COM" + std::to_string(number) + " (" + path + "): ";
    if (!provider.Exists(number))
        return Fail(job, name + "порт не найден.", ExitNoDevice);
    if (const platform::OpenError what = provider.NotSerial(number); IsUserTerminalRefusal(what))
        return Fail(job, what.Text, ExitLinkFailure);
    if (const platform::OpenError what = provider.NotSerial(number); what.Kind == platform::OpenFailure::NotSerial)
        return Fail(job, path + ": не последовательный порт (" + what.Text + ")", ExitLinkFailure);
    const std::string holder = provider.HolderOf(number);
    return Fail(job, name + (holder.empty() ? "порт занят." : "порт занят программой " + holder + "."),
                ExitLinkFailure);
}

} // namespace

int RunOnLink(const LinkOptions& options, TerminalUI& terminal, IUserInterface& ui, const LinkWork& work,
              const std::string& severalHint) {
    PortSetup ports;
    if (auto code = PreparePorts(options, ports))
        return *code;
    if (auto code = RefuseSeveralDevices(options, ports, severalHint))
        return *code;

    terminal.Tracing = options.Trace;
    SetUserInterface(&ui);
    struct Restore {
        ~Restore() { SetUserInterface(nullptr); }
    } restore;

    try {
        platform::SystemPortProvider provider(ports.Table);
        const std::unique_ptr<TKX_RS> owned = NewJobLink(provider);
        TKX_RS& link = *owned;
        link.OnFrame = [&terminal](bool sent, const uint8_t* data, size_t len) { terminal.Frame(sent, data, len); };
        terminal.ConnectingTo = [&link, &provider] {
            return "COM" + std::to_string(link.PortNumber) + " (" + provider.PathOf(link.PortNumber) + ")";
        };
        struct Unset {
            TerminalUI& Terminal;
            ~Unset() { Terminal.ConnectingTo = nullptr; } // before the link it points to goes
        } unset{terminal};
        if (ports.Number != 0) {
            if (auto code = RefuseUnavailable(options.Journal, link, provider, ports.Number))
                return *code;
            link.PortNumber = ports.Number;
        }
        return work(link, ports.Number);
    } catch (const OperationAborted&) {
        return Fail(options.Journal, "Прервано.", ExitCancelled);
    } catch (const KXError& e) {
        return Fail(options.Journal, FailureReportText(e.what()), ExitCodeOf(e.Kind()));
    } catch (const std::exception& e) {
        return Fail(options.Journal, FailureReportText(e.what()), ExitLinkFailure);
    }
}

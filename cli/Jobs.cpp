#include "cli/Jobs.h"
#include "cli/JobJournal.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include "app/BootCommands.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "app/RomImage.h"
#include "app/SettingsCopies.h"
#include "app/Upgrade.h"
#include "cli/JsonEvents.h"
#include "cli/LinkRun.h"
#include "cli/TerminalUI.h"
#include "link/KX_RS232.h"
#include "platform/Console.h"
#include "util/FileIO.h"
#include "util/KXError.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"

namespace {

using Job = std::function<StepResult(TMaintenance&, TGivenFiles&)>;

// Runs one job of the step frame over a fresh link, with the terminal as the user seam. A job that ran to its end
// has printed its lines (nothing on Cancel); its ending adds the one line that says why where it did not.
int RunJob(const LinkOptions& options, bool assumeYes, const Job& job,
           const std::function<int(const StepResult&)>& onDone = nullptr) {
    TerminalUI ui(TerminalSettingsOf(assumeYes));
    return RunOnLink(options, ui, ui, [&](TKX_RS& link, int portNumber) {
        TGivenFiles host;
        TMaintenance maintenance(link, host);
        PrepareJobs(maintenance, link, portNumber, options);
        const StepResult result = job(maintenance, host);
        if (result.Result == StepResult::Done && onDone)
            return onDone(result);
        const JobEnding end = EndingOf(result, options);
        if (result.Result == StepResult::NotStarted)
            SayNameless(options, maintenance.NamelessSeen);
        return end.Text.empty() ? end.Code : Fail(end.Text, end.Code);
    });
}

// Reads an input file up front, so that a file that cannot be used is refused before any port is opened.
std::optional<int> CheckInput(const std::function<void()>& check) {
    try {
        check();
    } catch (const KXError& e) {
        return Fail(e.what(), ExitCodeOf(e.Kind()));
    }
    return std::nullopt;
}

// "N:O1,L1;O2,L2;..." as the 96 bytes of a device's blocks 1..3. False on a malformed text or too many
// entries for the table.
bool FatFromSpec(const std::string& spec, std::vector<uint8_t>& table) {
    table.assign(DeviceFatSize, 0);
    const auto colon = spec.find(':');
    if (colon == std::string::npos)
        return false;
    auto put = [&table](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            table[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    };
    try {
        size_t used = 0;
        const long long count = std::stoll(spec.substr(0, colon), &used);
        if (used != colon || count < INT32_MIN || count > INT32_MAX)
            return false;
        put(0, static_cast<uint32_t>(count), 4);
        std::istringstream entries(spec.substr(colon + 1));
        std::string entry;
        size_t at = 4;
        while (std::getline(entries, entry, ';')) {
            if (entry.empty())
                continue;
            const auto comma = entry.find(',');
            if (comma == std::string::npos || at + 4 > DeviceFatSize)
                return false;
            size_t a = 0, b = 0;
            const unsigned long offset = std::stoul(entry.substr(0, comma), &a, 0);
            const unsigned long length = std::stoul(entry.substr(comma + 1), &b, 0);
            if (a != comma || b != entry.size() - comma - 1 || offset > 0xFFFF || length > 0xFFFF)
                return false;
            put(at, static_cast<uint32_t>(offset), 2);
            put(at + 2, static_cast<uint32_t>(length), 2);
            at += 4;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) != suffix[i])
            return false;
    return true;
}

int InfoRom(const std::string& path) {
    const TRomImage rom = TRomImage::Load(path);
    CheckRomLayout(rom, path);
    const RomTrailer& t = rom.Trailer();
    std::cout << "файл: " << path << "\n"
              << "размер: " << rom.Size() << " байт\n"
              << "страниц: " << rom.PageCount() << "\n"
              << "тип МК: " << unsigned{t.DeviceType} << "\n"
              << "слово версии: " << t.VersionWord << " (" << VersionWordText(t.VersionWord) << ")\n"
              << "базовый адрес: " << HexText(t.BaseAddress, 8) << "\n"
              << "размер порции: " << rom.ChunkSize() << "\n";
    if (rom.PageCount() == 0)
        std::cout << "адреса страниц: нет\n";
    else
        std::cout << "адрес первой страницы: " << HexText(rom.PageAddress(0), 8) << "\n"
                  << "адрес последней страницы: " << HexText(rom.PageAddress(rom.PageCount() - 1), 8) << "\n";
    std::cout << std::flush;
    return ExitDone;
}

int InfoKest(const InfoOptions& options) {
    const std::vector<uint8_t> file = ReadWholeFile(options.File, FileKind::Settings);
    try {
        CheckSettingsFileSize(file.size());
    } catch (const KXError& e) {
        throw NamingSettingsFile(e, options.File);
    }
    const std::vector<uint8_t> image = Scramble(file);
    try {
        CheckSettingsImage(image);
    } catch (const KXError& e) {
        throw NamingSettingsFile(e, options.File);
    }
    RefuseEmptySettings(image, options.File);
    const int32_t count = FatCount(image);
    std::cout << "файл: " << options.File << "\n"
              << "размер: " << image.size() << " байт\n"
              << "записей: " << count << "\n";
    const int32_t listed = static_cast<int32_t>(std::min<size_t>((image.size() - 4) / 4, INT32_MAX));
    for (int32_t r = 1; r <= std::min(count, listed); ++r) {
        const FatEntry e = ReadFatEntry(image, r);
        std::cout << "запись " << r << ": смещение " << e.Offset << ", длина " << e.Length
                  << (r > MaxFatRecords ? " (за пределами таблицы МК)" : "") << "\n";
    }

    std::vector<uint8_t> deviceFat;
    if (!options.DeviceFatFile.empty()) {
        deviceFat = ReadWholeFile(options.DeviceFatFile, FileKind::Settings);
        if (deviceFat.size() != DeviceFatSize)
            throw KXError(options.DeviceFatFile + ": ожидается " + std::to_string(DeviceFatSize) + " байт, а не " +
                              std::to_string(deviceFat.size()) + ".",
                          ErrorKind::InputFile);
    } else if (!options.FatSpec.empty()) {
        if (!FatFromSpec(options.FatSpec, deviceFat))
            return Fail("--fat: ожидается N:смещение,длина;... не более чем для " + std::to_string(MaxFatRecords) +
                            " записей: " + options.FatSpec,
                        ExitUsage);
    } else {
        std::cout << std::flush;
        return ExitDone;
    }

    std::vector<RecordWrite> plan;
    try {
        plan = PlanRestore(image, deviceFat);
    } catch (const KXError& e) {
        std::cout << "запись в МК: отказ" << std::endl;
        // Here the device's table is a file the user gave as well: whichever side is refused, it is bad input.
        throw KXError(NamingSettingsFile(e, options.File).what(), ErrorKind::InputFile);
    }
    std::cout << "запись в МК: принят, записей " << plan.size() << "\n";
    for (const RecordWrite& w : plan)
        std::cout << "запись " << w.Record << ": смещение в МК " << w.DeviceOffset << ", заявленная длина "
                  << w.AnnouncedLength << ", байт " << w.Length << " со смещения в файле " << w.SourceOffset + ImageDeviceOffset
                  << "\n";
    std::cout << std::flush;
    return ExitDone;
}


// The folder a job writes into must be there before the device is touched.
void CheckOutputFolder(const std::string& folder) {
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(Utf8Path(folder), ec))
        throw KXError(folder + ": папки для файла настроек нет.", ErrorKind::InputFile);
}

// A file of the other kind given by mistake, named for what it is.
void RefuseOtherKind(const std::string& path, const std::string& extension, const std::string& what) {
    if (EndsWith(path, extension))
        throw KXError(path + ": это " + what, ErrorKind::InputFile);
}

// The device's type and version word beside the image's, under the mismatch message.
std::string DeviceBesideImage(uint8_t deviceType, uint16_t versionWord, const std::string& romFile,
                              const RomTrailer& image) {
    return "МК: тип " + std::to_string(deviceType) + ", слово версии " + VersionWordText(versionWord) + "; файл " + romFile +
           ": тип " + std::to_string(image.DeviceType) + ", слово версии " + VersionWordText(image.VersionWord) + ".";
}

} // namespace

std::optional<int> Confirm(const std::string& text, bool assumeYes) {
    if (assumeYes) {
        std::cerr << text << "." << std::endl;
        return std::nullopt;
    }
    if (events::On())
        return Fail(text + "; с --json вопросы не задаются: подтвердите заранее ключом --yes.", ExitUsage);
    if (!platform::IsTerminal(platform::StandardStream::Input))
        return Fail(text + "; спросить, продолжать ли, некого (stdin не терминал): подтвердите заранее ключом --yes.",
                    ExitUsage);
    TerminalUI ui(TerminalUI::Settings{});
    if (!ui.AskYesNo(text + ". Продолжить?"))
        return ExitCancelled;
    return std::nullopt;
}

namespace {

// Before the firmware resets the settings: asked, unless the journal holds a copy of this device's settings from
// the last day. Nothing returned: go on.
std::optional<int> ConfirmWithoutCopy(bool assumeYes) {
    JobJournal* job = JobJournal::Current();
    const std::string path = JobJournal::RunPath();
    if (job && !path.empty()) {
        journal::DeviceKey device;
        const nlohmann::json& entry = job->Entry();
        device.Port = entry.value("port", "");
        device.Instance = entry.contains("device") ? entry["device"].value("instance", "") : "";
        try {
            if (!journal::LatestSettingsFile(journal::Read(path), device, journal::FreshCopyAge).empty())
                return std::nullopt;
        } catch (const KXError&) {
        }
    }
    if (assumeYes)
        return std::nullopt;
    const std::string said = "Настройки МК будут сброшены, а копии его настроек за последние сутки нет";
    if (events::On())
        return Fail(said + "; с --json вопросы не задаются: сначала backup, или подтвердите ключом --yes.", ExitUsage);
    if (!platform::IsTerminal(platform::StandardStream::Input))
        return Fail(said + "; спросить некого (stdin не терминал): сначала backup, или подтвердите ключом --yes.",
                    ExitUsage);
    if (!AskYesNo(journal::MsgNoFreshCopy))
        return ExitCancelled;
    return std::nullopt;
}

} // namespace

std::string DeviceBesideImageText(uint8_t deviceType, uint16_t versionWord, const std::string& romFile,
                                  uint8_t imageType, uint16_t imageVersion) {
    RomTrailer trailer;
    trailer.DeviceType = imageType;
    trailer.VersionWord = imageVersion;
    return DeviceBesideImage(deviceType, versionWord, romFile, trailer);
}

int RunPorts(const LinkOptions& options) {
    PortSetup ports;
    if (auto code = PreparePorts(options, ports))
        return *code;
    platform::SystemPortProvider provider(ports.Table);
    const std::vector<AttachedDevice> devices = AttachedDevices(ports);
    const std::vector<DeviceOnPort> nameless = NamelessDevicesOnPorts(DeviceRecords(ports.Table));
    // The ports that are there (Windows' own list of them), or those the table names.
    for (int n : provider.Listed()) {
        const std::string path = provider.PathOf(n);
        const char* state = !provider.Exists(n) ? "нет" : provider.Probe(n) ? "свободен" : "занят";
        char line[512];
        std::snprintf(line, sizeof line, "COM%-3d %-40s %s", n, path.c_str(), state);
        std::cout << line;
        for (const AttachedDevice& d : devices)
            if (d.Port == n)
                std::cout << "  МК" << (d.Instance.empty() ? "" : " (USB " + d.Instance + ")");
        // The system's own driver names the device without its maker: the user decides by the name.
        for (const DeviceOnPort& d : nameless)
            if (d.Port == n)
                std::cout << "  USB 04D8:000A без имени изготовителя: \"" << d.Record.FriendlyName << "\"";
        std::cout << "\n";
    }
    std::cout << std::flush;
    return ExitDone;
}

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

int RunBackup(const LinkOptions& options, const std::string& outputFolder) {
    if (auto code = CheckInput([&outputFolder] { CheckOutputFolder(outputFolder); }))
        return *code;
    return RunJob(
        options, false,
        [&outputFolder](TMaintenance& m, TGivenFiles&) {
            m.OutputFolder = outputFolder;
            StepResult result = m.GetParams();
            note::Files(result.Files);
            return result;
        },
        [](const StepResult& result) {
            // The window's message names the file alone; here the folder matters as much.
            std::cout << "Файл настроек: " << result.SettingsFile << std::endl;
            return static_cast<int>(ExitDone);
        });
}

namespace {

// What the device holds after a job that ended early and the command that goes on: on stderr, and in the journal
// line (its message when nothing was said there before: a terminal that went away with SIGHUP never shows it).
void SayUnfinished(const std::string& holds, const std::string& text) {
    std::cerr << text << std::endl;
    note::Message(text);
    note::NextStep(holds, text);
}

} // namespace

int RunFlash(const LinkOptions& options, const std::string& romFile, bool assumeYes) {
    std::optional<TRomImage> rom;
    if (auto code = CheckInput([&] {
            RefuseOtherKind(romFile, ".kest", "файл настроек (.kest), а не прошивки; записать его в МК: " +
                                                  CommandText(options, {"restore", romFile}));
            rom.emplace(TRomImage::Load(romFile));
            CheckRomLayout(*rom, romFile);
        }))
        return *code;
    if (rom->PageCount() == 0) {
        const std::string text = romFile + ": в файле нет ни одной страницы прошивки: МК получит только сброс настроек";
        if (auto code = Confirm(text, assumeYes))
            return *code;
    }
    // What the device holds after a load that did not finish, and how to finish it.
    const std::string unfinished =
        "прошивка не загружена до конца: МК остаётся в загрузчике; загрузите прошивку снова: " +
        CommandText(options, {"flash", romFile}) + ", затем " + CommandText(options, {"restore", "ФАЙЛ.kest"});
    note::File("firmware", romFile);
    std::optional<int> refused;
    const int code = RunJob(options, assumeYes, [&](TMaintenance& m, TGivenFiles& host) {
        host.FirmwareFile = romFile;
        m.ConfirmLoad = [&] {
            refused = ConfirmWithoutCopy(assumeYes);
            return !refused;
        };
        StepResult result;
        try {
            result = m.LoadProg();
        } catch (const OperationAborted&) {
            if (m.DeviceWritten)
                SayUnfinished("firmware_incomplete", unfinished);
            throw;
        }
        if (result.Result == StepResult::Failed && result.Why == StepResult::ImageMismatch)
            std::cerr << DeviceBesideImage(result.DeviceType, result.VersionWord, romFile, rom->Trailer()) << std::endl;
        else if (result.Next() == StepResult::FlashAgain)
            SayUnfinished("firmware_incomplete", unfinished);
        return result;
    });
    return refused ? *refused : code;
}

std::vector<std::string> RestoreReportLines(const StepResult& result) {
    std::vector<std::string> lines;
    for (const RecordOutcome& r : result.RecordReport)
        lines.push_back("запись " + std::to_string(r.Record) + ": смещение " + std::to_string(r.DeviceOffset) +
                        ", длина " + std::to_string(r.DeviceLength) + ", записано байт " +
                        std::to_string(r.BytesWritten) + ": " + OutcomeText(r.Outcome));
    note::Records(result.RecordReport, result.ReadBack, result.Mismatches);
    return lines;
}

std::vector<std::string> MismatchLines(const StepResult& result) {
    std::vector<std::string> lines;
    for (const RecordMismatch& m : result.Mismatches)
        lines.push_back("запись " + std::to_string(m.Record) + " (смещение " + std::to_string(m.DeviceOffset) +
                        "): в МК другие байты с смещения " + std::to_string(m.FirstDifference) + ": записано " +
                        HexText(m.Sent, 2) + ", прочитано " + HexText(m.Found, 2));
    return lines;
}

void ReportRestore(const StepResult& result) {
    for (const std::string& line : MismatchLines(result))
        std::cerr << line << std::endl;
    for (const std::string& line : RestoreReportLines(result))
        std::cout << line << "\n";
    std::cout << std::flush;
}

int RunRestore(const LinkOptions& options, const std::string& kestFile, bool assumeYes, bool verify) {
    if (auto code = CheckInput([&] {
            RefuseOtherKind(kestFile, ".rom", "файл прошивки (.rom), а не настроек; загрузить его в МК: " +
                                                 CommandText(options, {"flash", kestFile}));
            try {
                const std::vector<uint8_t> file = ReadWholeFile(kestFile, FileKind::Settings);
                CheckSettingsFileSize(file.size());
                const std::vector<uint8_t> image = Scramble(file);
                CheckSettingsImage(image);
                RefuseEmptySettings(image, kestFile);
            } catch (const KXError& e) {
                throw NamingSettingsFile(e, kestFile);
            }
        }))
        return *code;
    if (!assumeYes && events::On())
        return Fail("restore: МК нужно переподключить, а с --json вопросы не задаются; подтвердите заранее ключом "
                    "--yes.",
                    ExitUsage);
    if (!assumeYes && !platform::IsTerminal(platform::StandardStream::Input))
        return Fail("restore: МК нужно переподключить, а спросить об этом некого (stdin не терминал); "
                    "подтвердите заранее ключом --yes.",
                    ExitUsage);
    const std::string unfinished = "настройки записаны в МК не полностью; запишите их снова: " +
                                   CommandText(options, {"restore", kestFile});
    note::File("settings", kestFile);
    return RunJob(options, assumeYes, [&](TMaintenance& m, TGivenFiles& host) {
        host.SettingsFile = kestFile;
        m.VerifyRestore = verify;
        m.CancelBetweenRecords = true;
        try {
            const StepResult result = m.SetParams();
            ReportRestore(result);
            if (result.Next() == StepResult::RestoreSettings)
                SayUnfinished("settings_incomplete", unfinished);
            return result;
        } catch (const OperationAborted&) {
            if (m.DeviceWritten)
                SayUnfinished("settings_incomplete", unfinished);
            throw;
        } catch (const KXError& e) {
            if (!m.DeviceWritten)
                throw;
            // The failure's line first, then what is left to do.
            Fail(FailureReportText(e.what()), ExitLinkFailure);
            SayUnfinished("settings_incomplete", unfinished);
            StepResult failed;
            failed.Result = StepResult::Failed;
            failed.Kind = e.Kind();
            failed.Message = e.what();
            return failed;
        }
    });
}

int RunInfo(const InfoOptions& options) {
    try {
        if (EndsWith(options.File, ".rom"))
            return InfoRom(options.File);
        if (EndsWith(options.File, ".kest"))
            return InfoKest(options);
        return Fail(options.File + ": ожидается файл прошивки (.rom) или файл настроек (.kest).", ExitBadInput);
    } catch (const KXError& e) {
        return Fail(e.what(), ExitCodeOf(e.Kind()));
    }
}

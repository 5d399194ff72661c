#include "app/Upgrade.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/RomImage.h"
#include "platform/KeepAwake.h"
#include "platform/Files.h"
#include "util/FileIO.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"

namespace {

namespace fs = std::filesystem;

// How often the wait looks at the device: the return is seen within a small part of one connect attempt.
constexpr uint32_t WatchIntervalMs = 20;

// Windows keeps the record of an unplugged device: what counts is whether the device is there.
bool Listed(const std::vector<platform::UsbDeviceRecord>& records, const std::string& instance) {
    return std::any_of(records.begin(), records.end(), [&instance](const platform::UsbDeviceRecord& r) {
        return r.InstanceName == instance && r.Present;
    });
}

} // namespace

std::string VersionWordText(uint16_t value) {
    return HexText(value, 4);
}

std::string SecondsText(double seconds) {
    std::ostringstream text;
    text.precision(2);
    text << std::fixed << seconds << " с";
    return text.str();
}

std::string InstanceOnPort(const std::vector<platform::UsbDeviceRecord>& records, int port) {
    for (const DeviceOnPort& device : DevicesOnPorts(records))
        if (device.Port == port)
            return device.Record.InstanceName;
    return {};
}

UsbReturnWatch::UsbReturnWatch(std::function<std::vector<platform::UsbDeviceRecord>()> list, std::string instance)
    : list_(std::move(list)), instance_(std::move(instance)) {}

std::string UsbReturnWatch::Describe() const {
    return "USB-устройство " + instance_ + " должно отключиться и подключиться снова";
}

bool UsbReturnWatch::Returned() {
    const bool listed = Listed(list_(), instance_);
    if (!listed)
        gone_ = true;
    return gone_ && listed;
}

PathReturnWatch::PathReturnWatch(std::string path, std::function<bool()> answers, std::function<bool()> exists)
    : path_(std::move(path)), answers_(std::move(answers)), exists_(std::move(exists)) {}

std::string PathReturnWatch::Describe() const {
    return path_ + " должен исчезнуть и появиться снова (или МК замолчать и ответить снова)";
}

bool PathReturnWatch::Returned() {
    std::error_code ec;
    if (exists_ ? !exists_() : !fs::exists(Utf8Path(path_), ec)) {
        gone_ = true;
        return false;
    }
    if (!gone_) {
        // The path stays: only the device itself can tell that it restarted. Asking it opens the port and
        // sends a request, so it is asked at every ProbeEveryLooks-th look only, not at every look at the path.
        if (answers_ && looks_++ % ProbeEveryLooks == 0 && !answers_())
            gone_ = true;
        return false;
    }
    return true;
}

TUpgrade::TUpgrade(TKX_RS& link, TMaintenance& jobs, TGivenFiles& files) : link_(link), jobs_(jobs), files_(files) {
    Seconds = [this] { return link_.Clock().TickCount() / 1000.0; };
}

void TUpgrade::Phase(UpgradeReport::Phase phase, double started) {
    report_.Seconds[phase] = Seconds() - started;
}

void CheckUpgradeInputs(const UpgradeOptions& options) {
    // Reading the image refuses a missing, unreadable or short file before the port is touched.
    const TRomImage rom = TRomImage::Load(options.Firmware);
    CheckRomLayout(rom, options.Firmware);
    if (rom.PageCount() == 0)
        throw KXError("Файл прошивки " + options.Firmware +
                          ": в файле нет ни одной страницы прошивки: МК получил бы только сброс настроек.",
                      ErrorKind::InputFile);
    const std::string folder = options.BackupFolder.empty() ? "." : options.BackupFolder;
    std::error_code ec;
    if (!fs::is_directory(Utf8Path(folder), ec))
        throw KXError(folder + ": папки для файла настроек нет.", ErrorKind::InputFile);
    if (!options.ResumeState.empty()) {
        const UpgradeState state = ReadUpgradeState(options.ResumeState);
        if (state.FirmwareSha256 != Sha256Hex(rom.Bytes()))
            throw KXError("Состояние " + options.ResumeState + " записано при обновлении из другого файла прошивки: " +
                              state.Firmware + " (SHA-256 " + state.FirmwareSha256.substr(0, 16) + "...), а задан " +
                              options.Firmware + " (SHA-256 " + Sha256Hex(rom.Bytes()).substr(0, 16) + "...).",
                          ErrorKind::InputFile);
    }
}

void TUpgrade::TakeState(const std::string& path, const UpgradeState& state) {
    report_.Resumed = true;
    report_.StateFile = path;
    report_.SettingsFile = SettingsFileOf(path, state);
    files_.SettingsFile = report_.SettingsFile;
    report_.Holds = state.Reached == UpgradeState::FirmwareLoaded ? UpgradeReport::SettingsReset
                                                                   : UpgradeReport::FirmwareIncomplete;
    ShowInfo("Обновление этого МК не было закончено (" + path + "): настройки не читаются снова, берутся из " +
             report_.SettingsFile +
             (state.Reached == UpgradeState::FirmwareLoaded ? "; прошивка уже загружена, остаётся записать настройки."
                                                            : "; прошивка загружается снова."));
}

// A state left by an earlier run on this device decides where the run goes on. One that is damaged, or that
// names this device with another type, version or firmware, stops the run: nothing but identify has been sent.
bool TUpgrade::FindState() {
    auto differ = [](const std::string& path, const std::vector<std::string>& what) {
        std::string text = "Состояние обновления " + path + " не подходит (в файле / здесь): ";
        for (size_t i = 0; i < what.size(); ++i)
            text += (i ? "; " : "") + what[i];
        throw KXError(text + ". Ничего не отправлено. Обновить МК, прочитав его настройки заново: --fresh.",
                      ErrorKind::InputFile);
    };
    if (!options_.ResumeState.empty()) {
        const UpgradeState state = ReadUpgradeState(options_.ResumeState);
        const auto what = DeviceDifferences(state, instance_, port_, report_.DeviceType, report_.OldVersion);
        if (!what.empty())
            differ(options_.ResumeState, what);
        TakeState(options_.ResumeState, state);
        return true;
    }
    std::vector<std::pair<std::string, UpgradeState>> mine;
    const std::string folder = options_.StateFolder.empty() ? options_.BackupFolder : options_.StateFolder;
    for (const std::string& path : UpgradeStatesIn(folder)) {
        if (options_.Fresh) {
            try {
                if (SameDevice(ReadUpgradeState(path, false), instance_, port_))
                    passedOver_.push_back(path);
            } catch (const KXError&) {
            }
            continue;
        }
        // Another device's settings file is none of this run's business; a state that cannot be read may be this
        // device's, and stops the run.
        const UpgradeState state = ReadUpgradeState(path, false);
        if (!SameDevice(state, instance_, port_))
            continue;
        (void)ReadUpgradeState(path);
        // Known by its port alone, another device of the same kind on the same port would pass for this one and
        // get its settings: the user says which it is.
        if (state.Instance.empty() || instance_.empty())
            throw KXError("Найдено незаконченное обновление МК на этом же порту (" + path +
                              "), но USB-устройство не известно, и тот ли это МК, проверить нельзя. Ничего не "
                              "отправлено. Если тот: --resume " +
                              path + "; если другой: --fresh (его настройки будут прочитаны).",
                          ErrorKind::InputFile);
        std::vector<std::string> what = DeviceDifferences(state, instance_, port_, report_.DeviceType, report_.OldVersion);
        if (state.FirmwareSha256 != firmwareSha256_)
            what.push_back("файл прошивки: " + state.Firmware + " / " + options_.Firmware);
        if (!what.empty())
            differ(path, what);
        mine.emplace_back(path, state);
    }
    if (mine.size() > 1)
        throw KXError("Для этого МК найдено несколько незаконченных обновлений: " + mine[0].first + ", " +
                          mine[1].first + "; укажите одно ключом --resume или начните заново ключом --fresh.",
                      ErrorKind::InputFile);
    if (mine.empty())
        return false;
    TakeState(mine[0].first, mine[0].second);
    return true;
}

void TUpgrade::SaveState(UpgradeState::Phase reached) {
    UpgradeState state;
    state.Instance = instance_;
    state.Port = port_;
    state.DeviceType = report_.DeviceType;
    state.VersionWord = report_.OldVersion;
    state.SettingsFile = Utf8Text(Utf8Path(report_.SettingsFile).filename());
    std::error_code ec;
    const fs::path firmware = fs::absolute(Utf8Path(options_.Firmware), ec);
    state.Firmware = ec ? options_.Firmware : Utf8Text(firmware);
    state.FirmwareSha256 = firmwareSha256_;
    state.Reached = reached;
    const std::string path = UpgradeStatePath(report_.SettingsFile);
    WriteUpgradeState(path, state);
    report_.StateFile = path;
}

bool TUpgrade::Backup() {
    jobs_.OutputFolder = options_.BackupFolder;
    const StepResult backup = jobs_.GetParams();
    if (backup.Result != StepResult::Done) {
        report_.Result = backup;
        return false;
    }
    const std::string file =
        Utf8Text(Utf8Path(options_.BackupFolder.empty() ? "." : options_.BackupFolder) / Utf8Path(backup.FileName));
    // The firmware resets the settings: the file is the only copy from here on, so it is read back from the disk
    // before the firmware is touched.
    if (ReadWholeFile(file, FileKind::Settings) != backup.FileBytes)
        throw KXError(std::string(MsgBackupMismatch) + ": " + file, ErrorKind::System);
    report_.SettingsFile = file;
    files_.SettingsFile = report_.SettingsFile;
    ShowInfo("Файл настроек: " + report_.SettingsFile);
    // Written before the firmware is touched, so that a run ended any way at all (a power cut included) can be
    // gone on with.
    SaveState(UpgradeState::SettingsSaved);
    return true;
}

bool TUpgrade::WaitForReturn(IReturnWatch& watch, double timeoutSeconds) {
    std::unique_ptr<IProgressView> progress = CreateProgressForm();
    progress->Show();
    progress->SetCancelVisible(true);
    progress->SetGaugeVisible(false);
    progress->SetLabel(std::string(MsgWaitingForReturn) + ": " + watch.Describe() + "...");
    const double started = Seconds();
    for (;;) {
        ProcessMessages();
        if (progress->Cancelled()) {
            report_.Result.Result = StepResult::Cancelled;
            return false;
        }
        if (watch.Returned())
            return true;
        if (Seconds() - started >= timeoutSeconds) {
            report_.TimedOut = true;
            report_.Result.Result = StepResult::Failed;
            report_.Kind = ErrorKind::Link;
            std::ostringstream text;
            text << "МК не вернулся за " << timeoutSeconds << " с.";
            report_.Error = text.str();
            return false;
        }
        link_.Clock().Sleep(WatchIntervalMs);
    }
}

// The device that came back must be the kind that was backed up before anything is written to it.
bool TUpgrade::IdentifyReturned() {
    uint8_t type = 0;
    const StepResult identify = jobs_.Identify(type, report_.NewVersion);
    if (identify.Result != StepResult::Done) {
        report_.Result = identify;
        return false;
    }
    if (type != report_.DeviceType)
        throw KXError("Вернулось устройство другого типа (" + std::to_string(type) + " вместо " +
                          std::to_string(report_.DeviceType) + "); настройки в него не записаны.",
                      ErrorKind::Link);
    return true;
}

// From here on the search sees only this instance: after its restart the device may come back on another port,
// and no other device of the kind may take its place.
void TUpgrade::KeepToInstance(const std::string& instance) {
    instance_ = instance;
    report_.Instance = instance;
    auto list = jobs_.ListDevices;
    jobs_.ListDevices = [list, instance] {
        std::vector<platform::UsbDeviceRecord> records = list();
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [&](const platform::UsbDeviceRecord& r) { return r.InstanceName != instance; }),
                      records.end());
        return records;
    };
}

std::unique_ptr<IReturnWatch> TUpgrade::Watch() {
    if (MakeWatch)
        return MakeWatch();
    if (!instance_.empty())
        return std::make_unique<UsbReturnWatch>(jobs_.ListDevices, instance_);
    return nullptr;
}

// Finds the device and checks the image against it; false when the device was not found or not connected.
bool TUpgrade::Start(const TRomImage& rom) {
    const bool searched = jobs_.AutoSearch && jobs_.ListDevices;
    if (searched && !options_.Instance.empty())
        KeepToInstance(options_.Instance);
    const StepResult identify = jobs_.Identify(report_.DeviceType, report_.OldVersion);
    if (identify.Result != StepResult::Done) {
        report_.Result = identify;
        return false;
    }
    if (!rom.Matches(report_.DeviceType, report_.OldVersion)) {
        report_.Result.Result = StepResult::Failed;
        report_.Error = MsgTypeMismatch;
        report_.Kind = ErrorKind::InputFile;
        return false;
    }
    if (searched && instance_.empty())
        KeepToInstance(InstanceOnPort(jobs_.ListDevices(), link_.PortNumber));
    else if (!searched && jobs_.ListDevices)
        report_.Instance = instance_ = InstanceOnPort(jobs_.ListDevices(), link_.PortNumber);
    port_ = link_.Ports().PathOf(link_.PortNumber);
    return true;
}

bool TUpgrade::LoadFirmware(IReturnWatch* watch) {
    const double started = Seconds();
    StepResult firmware;
    jobs_.TellUnplug = false; // the wait that follows asks for the re-plug in its own words
    try {
        firmware = jobs_.LoadProg();
    } catch (const OperationAborted&) {
        // Stopped at once: the report must still say what the device was left with.
        if (jobs_.DeviceWritten)
            report_.Holds = UpgradeReport::FirmwareIncomplete;
        throw;
    }
    Phase(UpgradeReport::Firmware, started);
    if (jobs_.DeviceWritten)
        report_.Holds = UpgradeReport::FirmwareIncomplete;
    if (firmware.Result != StepResult::Done) {
        report_.Result = firmware;
        return false;
    }
    report_.Holds = UpgradeReport::SettingsReset;
    SaveState(UpgradeState::FirmwareLoaded);

    const double waitStarted = Seconds();
    if (watch && !WaitForReturn(*watch, options_.ReplugTimeoutSeconds))
        return false;
    Phase(UpgradeReport::Wait, waitStarted);
    return true;
}

bool TUpgrade::Restore() {
    const double started = Seconds();
    jobs_.AskReconnect = false;
    const StepResult restore = jobs_.SetParams();
    Phase(UpgradeReport::Restore, started);
    report_.Result = restore;
    report_.Records = restore.Records;
    report_.Bytes = restore.Bytes;
    if (restore.Result != StepResult::Done)
        return false;
    report_.Holds = UpgradeReport::Finished;
    // Done: the state has served its purpose, and so have those a fresh run passed over.
    std::error_code ec;
    fs::remove(Utf8Path(report_.StateFile), ec);
    for (const std::string& path : passedOver_)
        fs::remove(Utf8Path(path), ec);
    report_.StateFile.clear();
    return true;
}

UpgradeReport TUpgrade::Run(const UpgradeOptions& options) {
    options_ = options;
    report_ = UpgradeReport();
    report_.Result.Result = StepResult::NotStarted;
    instance_.clear();
    passedOver_.clear();
    files_.FirmwareFile = options.Firmware;
    CheckUpgradeInputs(options);
    const TRomImage rom = TRomImage::Load(options.Firmware);
    firmwareSha256_ = Sha256Hex(rom.Bytes());
    report_.ImageType = rom.Trailer().DeviceType;
    report_.ImageVersion = rom.Trailer().VersionWord;
    // From the first request to the last: the wait between the steps as well, when the device holds new firmware
    // with its settings reset.
    const platform::TKeepAwake awake(MsgKeepAwake);
    if (!Start(rom))
        return report_;

    try {
        const bool resumed = FindState();
        std::unique_ptr<IReturnWatch> watch = Watch();
        if (!resumed) {
            const double started = Seconds();
            if (!Backup())
                return report_;
            Phase(UpgradeReport::Backup, started);
        }
        if (report_.Holds != UpgradeReport::SettingsReset) {
            if (!LoadFirmware(watch.get()) || !IdentifyReturned())
                return report_;
        }
        Restore();
    } catch (const KXError& e) {
        report_.Result.Result = StepResult::Failed;
        report_.Error = e.what();
        report_.Kind = e.Kind();
    }
    return report_;
}

#include "app/Upgrade.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "app/RomImage.h"
#include "platform/Files.h"
#include "util/FileIO.h"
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

std::string InstanceOnPort(const std::vector<platform::UsbDeviceRecord>& records, int port) {
    const std::string name = "(COM" + std::to_string(port) + ")";
    for (const platform::UsbDeviceRecord& r : records)
        if (r.FriendlyName.size() >= name.size() &&
            r.FriendlyName.compare(r.FriendlyName.size() - name.size(), name.size(), name) == 0)
            return r.InstanceName;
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
    (void)TRomImage::Load(options.Firmware);
    const std::string folder = options.BackupFolder.empty() ? "." : options.BackupFolder;
    std::error_code ec;
    if (!fs::is_directory(Utf8Path(folder), ec))
        throw KXError(folder + ": папки для файла настроек нет.", ErrorKind::InputFile);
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
    if (ReadWholeFile(file) != backup.FileBytes)
        throw KXError(std::string(MsgBackupMismatch) + ": " + file, ErrorKind::System);
    report_.SettingsFile = file;
    files_.SettingsFile = report_.SettingsFile;
    ShowInfo("Файл настроек: " + report_.SettingsFile);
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

UpgradeReport TUpgrade::Run(const UpgradeOptions& options) {
    options_ = options;
    report_ = UpgradeReport();
    report_.Result.Result = StepResult::NotStarted;
    instance_.clear();
    files_.FirmwareFile = options.Firmware;
    CheckUpgradeInputs(options);
    const TRomImage rom = TRomImage::Load(options.Firmware);

    const bool searched = jobs_.AutoSearch && jobs_.ListDevices;
    if (searched && !options.Instance.empty())
        KeepToInstance(options.Instance);
    const StepResult identify = jobs_.Identify(report_.DeviceType, report_.OldVersion);
    if (identify.Result != StepResult::Done) {
        report_.Result = identify;
        return report_;
    }
    if (!rom.Matches(report_.DeviceType, report_.OldVersion))
        throw KXError(MsgTypeMismatch, ErrorKind::InputFile);
    if (searched && instance_.empty())
        KeepToInstance(InstanceOnPort(jobs_.ListDevices(), link_.PortNumber));
    std::unique_ptr<IReturnWatch> watch = Watch();

    double started = Seconds();
    if (!Backup())
        return report_;
    Phase(UpgradeReport::Backup, started);

    try {
        started = Seconds();
        const StepResult firmware = jobs_.LoadProg();
        Phase(UpgradeReport::Firmware, started);
        if (firmware.Result != StepResult::Done) {
            report_.Result = firmware;
            return report_;
        }

        started = Seconds();
        if (watch && !WaitForReturn(*watch, options.ReplugTimeoutSeconds))
            return report_;
        Phase(UpgradeReport::Wait, started);

        started = Seconds();
        if (!IdentifyReturned())
            return report_;
        jobs_.AskReconnect = false;
        const StepResult restore = jobs_.SetParams();
        Phase(UpgradeReport::Restore, started);
        report_.Result = restore;
        report_.Records = restore.Records;
        report_.Bytes = restore.Bytes;
    } catch (const KXError& e) {
        report_.Result.Result = StepResult::Failed;
        report_.Error = e.what();
        report_.Kind = e.Kind();
    }
    return report_;
}

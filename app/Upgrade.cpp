#include "app/Upgrade.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/KestFile.h"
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
    // The record of an unplugged device may name the port another one has now.
    for (const DeviceOnPort& device : DevicesOnPorts(records))
        if (device.Port == port && device.Record.Present)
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

PathReturnWatch::PathReturnWatch(std::string path, std::function<bool()> answers, std::function<bool()> exists,
                                 std::function<std::string()> node)
    : path_(std::move(path)), answers_(std::move(answers)), exists_(std::move(exists)), node_(std::move(node)) {
    if (node_)
        firstNode_ = node_();
}

std::string PathReturnWatch::Describe() const {
    return path_ + " должен исчезнуть и появиться снова (или МК замолчать и ответить снова)";
}

bool PathReturnWatch::Returned() {
    std::error_code ec;
    if (exists_ ? !exists_() : !fs::exists(Utf8Path(path_), ec)) {
        gone_ = true;
        silent_ = false;
        return false;
    }
    if (!firstNode_.empty()) {
        const std::string node = node_();
        if (!node.empty() && node != firstNode_)
            return true; // gone and back while nobody looked
    }
    if (gone_ && !silent_)
        return true;
    // The path stays: only the device itself can tell that it restarted, by falling silent and then answering
    // again. Asking it opens the port and sends a request, so it is asked at every ProbeEveryLooks-th look only,
    // not at every look at the path.
    if (!answers_ || looks_++ % ProbeEveryLooks != 0)
        return false;
    const bool answered = answers_();
    if (!gone_) {
        gone_ = silent_ = !answered;
        return false;
    }
    return answered;
}

void PathReturnWatch::LineLost() {
    // Without a question to ask, the port's next appearance is the return.
    gone_ = true;
    silent_ = static_cast<bool>(answers_);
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

namespace {

// Where a state names the device as of a firmware that is in (or may be), its version word may be the new one's.
bool FirmwareMayBeIn(UpgradeState::Phase reached) {
    return reached != UpgradeState::SettingsSaved;
}

std::string PathList(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths)
        text += (text.empty() ? "" : ", ") + path;
    return text;
}

} // namespace

// Goes on from `state`: checks that the device at hand is its device and decides what is left to do. `named`: the
// user gave the state (a device known by its port alone may have come back on another port). A state that does not
// fit stops the run: nothing but identify has been sent.
bool TUpgrade::UseState(const std::string& path, UpgradeState state, bool named) {
    const uint16_t now = report_.OldVersion;
    // The firmware's closing sequence was under way: a changed word says that the new firmware has started.
    const bool loaded = state.Reached == UpgradeState::FirmwareLoaded ||
                        (state.Reached == UpgradeState::FirmwareWritten && now != state.VersionWord);
    if (named && (state.Instance.empty() || instance_.empty()))
        state.Port = port_;
    std::vector<std::string> what = DeviceDifferences(state, instance_, port_, report_.DeviceType,
                                                      FirmwareMayBeIn(state.Reached) ? state.VersionWord : now);
    if (state.FirmwareSha256 != firmwareSha256_)
        what.push_back("файл прошивки: " + state.Firmware + " / " + options_.Firmware);
    if (!what.empty()) {
        std::string text = "Состояние обновления " + path + " не подходит (в файле / здесь): ";
        for (size_t i = 0; i < what.size(); ++i)
            text += (i ? "; " : "") + what[i];
        throw KXError(text + ". Ничего не отправлено. Обновить МК, прочитав его настройки заново: --fresh.",
                      ErrorKind::InputFile);
    }
    report_.Resumed = true;
    report_.StateFile = path;
    report_.SettingsFile = SettingsFileOf(path, state);
    settingsBytes_ = ReadWholeFile(report_.SettingsFile, FileKind::Settings);
    files_.SettingsFile = report_.SettingsFile;
    std::string words;
    if (loaded) {
        report_.Holds = UpgradeReport::SettingsReset;
        report_.OldVersion = state.VersionWord;
        report_.NewVersion = now;
        words = " (слово версии до прошивки " + VersionWordText(state.VersionWord) + ", теперь " +
                VersionWordText(now) + ")";
    } else {
        report_.Holds = UpgradeReport::FirmwareIncomplete;
    }
    ShowInfo("Обновление этого МК не было закончено (" + path + "): настройки не читаются снова, берутся из " +
             report_.SettingsFile +
             (loaded ? "; прошивка уже загружена" + words + ", остаётся записать настройки."
                     : "; прошивка загружается снова."));
    return true;
}

// Known by its port alone, the device may have come back on another port, and another device of the kind may
// stand where it stood: the user says which state is this device's.
void TUpgrade::RefuseUnknownStates(const std::vector<std::string>& paths) {
    report_.UnknownStates = paths;
    std::string resume;
    for (const std::string& path : paths)
        resume += (resume.empty() ? "--resume " : " или --resume ") + path;
    throw KXError("Найдено незаконченное обновление МК того же типа с тем же файлом прошивки (" + PathList(paths) +
                      "), но USB-устройство не известно, и тот ли это МК, проверить нельзя. Настройки не прочитаны, "
                      "ничего не отправлено. Если это тот МК: " +
                      resume + "; если другой: --fresh (его настройки будут прочитаны заново).",
                  ErrorKind::InputFile);
}

// A fresh run leaves the states of this device behind (and removes them once it has finished), and says that the
// settings it reads now may be the new firmware's reset ones.
void TUpgrade::PassOverStates() {
    std::vector<std::string> seen;
    for (const std::string& path : StatesToLookAt()) {
        try {
            const UpgradeState state = ReadUpgradeState(path, false);
            if (!state.Instance.empty() && !instance_.empty()) {
                if (state.Instance == instance_) {
                    passedOver_.push_back(path);
                    seen.push_back(path);
                }
            } else if (state.DeviceType == report_.DeviceType &&
                       (state.FirmwareSha256 == firmwareSha256_ || state.Port == port_)) {
                seen.push_back(path); // perhaps another device's: kept
            }
        } catch (const KXError&) {
        }
    }
    if (!options_.DroppedState.empty() &&
        std::find(passedOver_.begin(), passedOver_.end(), options_.DroppedState) == passedOver_.end())
        passedOver_.push_back(options_.DroppedState);
    if (!seen.empty())
        ShowInfo("Незаконченное обновление (" + PathList(seen) +
                 ") не продолжается: настройки МК читаются заново, но если прошивка уже была загружена, они могут "
                 "быть уже сброшены. Прежний файл настроек остаётся на месте.");
}

// A state left by an earlier run on this device decides where the run goes on. One that is damaged, or that
// names this device with another type, version or firmware, stops the run: nothing but identify has been sent.
bool TUpgrade::FindState() {
    if (!options_.ResumeState.empty())
        return UseState(options_.ResumeState, ReadUpgradeState(options_.ResumeState), true);
    if (options_.Fresh) {
        PassOverStates();
        return false;
    }
    std::vector<std::pair<std::string, UpgradeState>> mine;
    std::vector<std::string> unknown;
    for (const std::string& path : StatesToLookAt()) {
        // Another device's settings file is none of this run's business; a state that cannot be read may be this
        // device's, and stops the run.
        const UpgradeState state = ReadUpgradeState(path, false);
        if (!state.Instance.empty() && !instance_.empty()) {
            if (state.Instance == instance_)
                mine.emplace_back(path, ReadUpgradeState(path));
        } else if (state.DeviceType == report_.DeviceType &&
                   (state.FirmwareSha256 == firmwareSha256_ || state.Port == port_)) {
            unknown.push_back(path);
        }
    }
    if (mine.size() > 1)
        throw KXError("Для этого МК найдено несколько незаконченных обновлений: " + mine[0].first + ", " +
                          mine[1].first + "; укажите одно ключом --resume или начните заново ключом --fresh.",
                      ErrorKind::InputFile);
    if (mine.size() == 1)
        return UseState(mine[0].first, mine[0].second, false);
    if (!unknown.empty())
        RefuseUnknownStates(unknown);
    return false;
}

// Each state file once, however many of the folders name the same one.
std::vector<std::string> TUpgrade::StatesToLookAt() const {
    std::vector<std::string> folders{options_.StateFolder.empty() ? options_.BackupFolder : options_.StateFolder};
    folders.insert(folders.end(), options_.MoreStateFolders.begin(), options_.MoreStateFolders.end());
    std::vector<std::string> paths;
    std::vector<fs::path> seen;
    for (const std::string& folder : folders) {
        std::error_code ec;
        if (folder != folders.front() && !fs::is_directory(Utf8Path(folder), ec))
            continue;
        for (const std::string& path : UpgradeStatesIn(folder)) {
            const fs::path real = fs::weakly_canonical(Utf8Path(path), ec);
            if (std::find(seen.begin(), seen.end(), real) != seen.end())
                continue;
            seen.push_back(real);
            paths.push_back(path);
        }
    }
    return paths;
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

// Once the firmware is being closed the settings may be reset: the run goes on with the settings it holds, also
// when the state cannot be updated (a full disk, a memory stick pulled). The state on disk then no longer tells
// where the run is, so no command names it.
void TUpgrade::UpdateState(UpgradeState::Phase reached) {
    if (!report_.StateProblem.empty())
        return;
    try {
        SaveState(reached);
    } catch (const KXError& e) {
        report_.StateProblem = std::string("Состояние обновления не удалось обновить: ") + e.what();
        staleState_ = report_.StateFile;
        report_.StateFile.clear();
    }
}

// The restore reads the settings file: one that went with its folder is written again where the steps write
// their files, from the bytes the run holds.
void TUpgrade::KeepSettingsFile() {
    std::error_code ec;
    if (settingsBytes_.empty() || fs::exists(Utf8Path(report_.SettingsFile), ec))
        return;
    const std::string name = WriteNewSettingsFile("", jobs_.Now(), settingsBytes_);
    fs::path written = fs::absolute(Utf8Path(name), ec);
    const std::string lost = report_.SettingsFile;
    report_.SettingsFile = ec ? name : Utf8Text(written);
    files_.SettingsFile = report_.SettingsFile;
    ShowInfo("Файла настроек " + lost + " больше нет: настройки записаны снова в " + report_.SettingsFile);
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
    settingsBytes_ = backup.FileBytes;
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

// Finds the device and learns its type, version word, instance and port; false when the device was not found or
// not connected.
bool TUpgrade::Start() {
    const bool searched = jobs_.AutoSearch && jobs_.ListDevices;
    if (searched && !options_.Instance.empty())
        KeepToInstance(options_.Instance);
    const StepResult identify = jobs_.Identify(report_.DeviceType, report_.OldVersion);
    if (identify.Result != StepResult::Done) {
        report_.Result = identify;
        return false;
    }
    if (searched && instance_.empty())
        KeepToInstance(InstanceOnPort(jobs_.ListDevices(), link_.PortNumber));
    else if (!searched && jobs_.ListDevices)
        report_.Instance = instance_ = InstanceOnPort(jobs_.ListDevices(), link_.PortNumber);
    port_ = link_.Ports().PathOf(link_.PortNumber);
    return true;
}

// The image must have been made for the device before any of it is sent; false, with the report's error, when not.
// Once the firmware is in, the device's version word is the new firmware's and no longer the image's to match.
bool TUpgrade::CheckImage(const TRomImage& rom) {
    if (rom.Matches(report_.DeviceType, report_.OldVersion))
        return true;
    report_.Result.Result = StepResult::Failed;
    report_.Error = MsgTypeMismatch;
    report_.Kind = ErrorKind::InputFile;
    return false;
}

bool TUpgrade::LoadFirmware(IReturnWatch* watch) {
    const double started = Seconds();
    StepResult firmware;
    jobs_.TellUnplug = false; // the wait that follows asks for the re-plug in its own words
    jobs_.BeforeReset = [this] { UpdateState(UpgradeState::FirmwareWritten); };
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
    UpdateState(UpgradeState::FirmwareLoaded);

    // A device that restarts at once may be back before the wait's first look: its line going is the sign it went.
    if (watch && jobs_.LineLostAtFinish)
        watch->LineLost();
    const double waitStarted = Seconds();
    if (watch && !WaitForReturn(*watch, options_.ReplugTimeoutSeconds))
        return false;
    Phase(UpgradeReport::Wait, waitStarted);
    return true;
}

bool TUpgrade::Restore() {
    const double started = Seconds();
    jobs_.AskReconnect = false;
    // A new firmware whose table takes no record of the file leaves the settings reset: that is no success.
    jobs_.RequireRecords = true;
    KeepSettingsFile();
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
    fs::remove(Utf8Path(staleState_), ec); // the one that could not be updated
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
    settingsBytes_.clear();
    staleState_.clear();
    files_.FirmwareFile = options.Firmware;
    CheckUpgradeInputs(options);
    const TRomImage rom = TRomImage::Load(options.Firmware);
    firmwareSha256_ = Sha256Hex(rom.Bytes());
    report_.ImageType = rom.Trailer().DeviceType;
    report_.ImageVersion = rom.Trailer().VersionWord;
    // From the first request to the last: the wait between the steps as well, when the device holds new firmware
    // with its settings reset.
    const platform::TKeepAwake awake(MsgKeepAwake);
    if (!Start())
        return report_;

    try {
        const bool resumed = FindState();
        std::unique_ptr<IReturnWatch> watch = Watch();
        // Only firmware that is still to be loaded is matched against the device.
        if (report_.Holds != UpgradeReport::SettingsReset && !CheckImage(rom))
            return report_;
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
    // A run that ends early names its settings file for the restore: it must be there.
    if (report_.Holds == UpgradeReport::SettingsReset || report_.Holds == UpgradeReport::FirmwareIncomplete) {
        try {
            KeepSettingsFile();
        } catch (const KXError& e) {
            report_.StateProblem += (report_.StateProblem.empty() ? "" : " ") + std::string(e.what());
        }
    }
    return report_;
}

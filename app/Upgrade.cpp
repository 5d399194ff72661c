#include "app/Upgrade.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/KestFile.h"
#include "app/RomImage.h"
#include "platform/Files.h"
#include "platform/KeepAwake.h"
#include "util/FileIO.h"
#include "util/Hex.h"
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

TRomImage CheckUpgradeInputs(const UpgradeOptions& options) {
    // Reading the image refuses a missing, unreadable or short file before the port is touched.
    TRomImage rom =
        options.FirmwareBytes ? TRomImage(*options.FirmwareBytes, options.Firmware) : TRomImage::Load(options.Firmware);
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
    return rom;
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

namespace {

// The state files of `folders` (the first one always, the others where they are), each once however many of the
// folders name it.
std::vector<std::string> StatesIn(const std::vector<std::string>& folders) {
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

// The list `run` belongs in for the device at hand; null for another device's.
std::vector<UnfinishedRun>* ListOf(UnfinishedRuns& runs, const UpgradeState& state, const std::string& instance,
                                   const std::string& port, uint8_t deviceType, const std::string& firmwareSha256) {
    if (!state.Instance.empty() && !instance.empty())
        return state.Instance == instance ? &runs.Mine : nullptr;
    if (deviceType != 0 && state.DeviceType != deviceType)
        return nullptr;
    if (state.Port == port)
        return &runs.SamePort;
    return state.FirmwareSha256 == firmwareSha256 ? &runs.Elsewhere : nullptr;
}

// The state files of the runs that may be this device's or another's (its USB instance not known), sorted.
std::vector<std::string> StatesOfUnknownDevices(const UnfinishedRuns& runs) {
    std::vector<std::string> paths;
    for (const auto* list : {&runs.SamePort, &runs.Elsewhere})
        for (const UnfinishedRun& run : *list)
            paths.push_back(run.StatePath);
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace

UnfinishedRuns FindUnfinishedRuns(const UpgradeOptions& options, const std::string& instance, const std::string& port,
                                  uint8_t deviceType, const std::string& firmwareSha256) {
    std::vector<std::string> folders{options.StateFolder.empty() ? options.BackupFolder : options.StateFolder};
    folders.insert(folders.end(), options.MoreStateFolders.begin(), options.MoreStateFolders.end());
    UnfinishedRuns runs;
    for (const std::string& path : StatesIn(folders)) {
        UnfinishedRun run;
        try {
            run.State = ReadUpgradeState(path, false);
        } catch (const KXError& e) {
            // It may be this device's.
            runs.Damaged = runs.Damaged.empty() ? e.what() : runs.Damaged;
            continue;
        }
        run.StatePath = path;
        run.SettingsFile = SettingsFileOf(path, run.State);
        if (auto* list = ListOf(runs, run.State, instance, port, deviceType, firmwareSha256))
            list->push_back(std::move(run));
    }
    return runs;
}

const UnfinishedRun* NewestUnfinishedRun(const UnfinishedRuns& runs, bool& thisDevice) {
    // The states are named after the time of their settings file.
    auto newest = [](const std::vector<UnfinishedRun>& list) {
        const UnfinishedRun* found = nullptr;
        for (const UnfinishedRun& run : list)
            if (!found || Utf8Path(run.StatePath).filename() >= Utf8Path(found->StatePath).filename())
                found = &run;
        return found;
    };
    thisDevice = true;
    if (const UnfinishedRun* run = newest(runs.Mine))
        return run;
    if (const UnfinishedRun* run = newest(runs.SamePort))
        return run;
    thisDevice = false;
    return newest(runs.Elsewhere);
}

// Ends the run with a failure that nobody has shown yet, for the front end to word: an unfinished run that does
// not fit or that is not known to be this device's (nothing but identify sent), an image for another device, a
// device that did not come back, a failure that left the run as KXError.
void TUpgrade::Fail(StepResult::Failure why, const std::string& text, std::vector<std::string> states) {
    StepResult& result = report_.Result;
    result.Result = StepResult::Failed;
    result.Kind = ErrorKind::InputFile;
    result.Why = why;
    result.Message = text;
    result.Shown = false;
    result.States = std::move(states);
}

// Goes on from `state`: checks that the device at hand is its device and decides what is left to do. `named`: the
// user gave the state (a device known by its port alone may have come back on another port). A state that does not
// fit stops the run: nothing but identify has been sent.
TUpgrade::StateChoice TUpgrade::UseState(const std::string& path, UpgradeState state, bool named) {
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
        Fail(StepResult::StateMismatch, text + ". Ничего не отправлено.", {path});
        report_.Result.Differences = std::move(what);
        return StateChoice::Refused;
    }
    report_.Resumed = true;
    report_.StateFile = path;
    const std::string settings = SettingsFileOf(path, state);
    SettingsFileIs(settings, ReadWholeFile(settings, FileKind::Settings));
    std::string words;
    if (loaded) {
        report_.Result.Holds = StepResult::SettingsReset;
        report_.OldVersion = state.VersionWord;
        report_.NewVersion = now;
        words = " (слово версии до прошивки " + VersionWordText(state.VersionWord) + ", теперь " +
                VersionWordText(now) + ")";
    } else {
        report_.Result.Holds = StepResult::FirmwareIncomplete;
    }
    ShowInfo("Обновление этого МК не было закончено (" + path + "): настройки не читаются снова, берутся из " +
             report_.Result.SettingsFile +
             (loaded ? "; прошивка уже загружена" + words + ", остаётся записать настройки."
                     : "; прошивка загружается снова."));
    return StateChoice::Resumed;
}

// A fresh run leaves the states of this device behind (and removes them once it has finished), and says that the
// settings it reads now may be the new firmware's reset ones.
void TUpgrade::PassOverStates() {
    const UnfinishedRuns runs = FindUnfinishedRuns(options_, instance_, port_, report_.DeviceType, firmwareSha256_);
    std::vector<std::string> seen;
    for (const UnfinishedRun& run : runs.Mine) {
        passedOver_.push_back(run.StatePath);
        seen.push_back(run.StatePath);
    }
    // Perhaps another device's: kept.
    for (const std::string& path : StatesOfUnknownDevices(runs))
        seen.push_back(path);
    std::sort(seen.begin(), seen.end());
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
// Known by its port alone, the device may have come back on another port, and another device of the kind may
// stand where it stood: the user says which state is this device's.
TUpgrade::StateChoice TUpgrade::FindState() {
    if (!options_.ResumeState.empty())
        return UseState(options_.ResumeState, ReadUpgradeState(options_.ResumeState), true);
    if (options_.Fresh) {
        PassOverStates();
        return StateChoice::Fresh;
    }
    const UnfinishedRuns runs = FindUnfinishedRuns(options_, instance_, port_, report_.DeviceType, firmwareSha256_);
    if (!runs.Damaged.empty())
        throw KXError(runs.Damaged, ErrorKind::InputFile);
    if (runs.Mine.size() > 1) {
        Fail(StepResult::SeveralRuns,
             "Для этого МК найдено несколько незаконченных обновлений: " + runs.Mine[0].StatePath + ", " +
                 runs.Mine[1].StatePath,
             {runs.Mine[0].StatePath, runs.Mine[1].StatePath});
        return StateChoice::Refused;
    }
    if (runs.Mine.size() == 1)
        return UseState(runs.Mine[0].StatePath, ReadUpgradeState(runs.Mine[0].StatePath), false);
    const std::vector<std::string> unknown = StatesOfUnknownDevices(runs);
    if (unknown.empty())
        return StateChoice::Fresh;
    Fail(StepResult::UnknownRuns,
         "Найдено незаконченное обновление МК того же типа с тем же файлом прошивки (" + PathList(unknown) +
             "), но USB-устройство не известно, и тот ли это МК, проверить нельзя. Настройки не прочитаны, "
             "ничего не отправлено.",
         unknown);
    return StateChoice::Refused;
}

void TUpgrade::SaveState(UpgradeState::Phase reached) {
    UpgradeState state;
    state.Instance = instance_;
    state.Port = port_;
    state.DeviceType = report_.DeviceType;
    state.VersionWord = report_.OldVersion;
    state.SettingsFile = Utf8Text(Utf8Path(report_.Result.SettingsFile).filename());
    std::error_code ec;
    const fs::path firmware = fs::absolute(Utf8Path(options_.Firmware), ec);
    state.Firmware = ec ? options_.Firmware : Utf8Text(firmware);
    state.FirmwareSha256 = firmwareSha256_;
    state.Reached = reached;
    const std::string path = UpgradeStatePath(report_.Result.SettingsFile);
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
    if (settingsBytes_.empty() || fs::exists(Utf8Path(report_.Result.SettingsFile), ec))
        return;
    const std::string name = WriteNewSettingsFile("", jobs_.Now(), settingsBytes_);
    const std::string lost = report_.Result.SettingsFile;
    SettingsFileIs(name, settingsBytes_);
    ShowInfo("Файла настроек " + lost + " больше нет: настройки записаны снова в " + report_.Result.SettingsFile);
}

// The settings file the run goes on with, by its whole path, and the bytes it holds.
void TUpgrade::SettingsFileIs(const std::string& path, const std::vector<uint8_t>& bytes) {
    report_.Result.NoteFile(journal::role::Settings, path, bytes);
    report_.Result.SettingsFile = report_.Result.Files.back().Path;
    files_.SettingsFile = report_.Result.SettingsFile;
    files_.SettingsBytes = bytes; // the restore writes these: the file is not read again
    settingsBytes_ = bytes;
}

// How a step of the run ended becomes the run's ending; what the device holds and the files are the run's.
void TUpgrade::TakeStep(const StepResult& step) {
    StepResult& result = report_.Result;
    result.Result = step.Result;
    result.Kind = step.Kind;
    result.Why = step.Why;
    result.Message = step.Message;
    result.Shown = step.Shown;
    result.LastLinkFailure = step.LastLinkFailure;
    result.Refusal = step.Refusal;
    result.DeviceType = step.DeviceType;
    result.VersionWord = step.VersionWord;
    result.RecordReport = step.RecordReport;
    result.Mismatches = step.Mismatches;
    result.ReadBack = step.ReadBack;
    result.Records = step.Records;
    result.Bytes = step.Bytes;
}

bool TUpgrade::Backup() {
    jobs_.OutputFolder = options_.BackupFolder;
    const StepResult backup = jobs_.GetParams();
    if (backup.Result != StepResult::Done) {
        TakeStep(backup);
        return false;
    }
    const std::string& file = backup.SettingsFile;
    // The firmware resets the settings: the file is the only copy from here on, so it is read back from the disk
    // before the firmware is touched.
    if (ReadWholeFile(file, FileKind::Settings) != backup.FileBytes)
        throw KXError(std::string(MsgBackupMismatch) + ": " + file, ErrorKind::System);
    SettingsFileIs(file, backup.FileBytes);
    ShowInfo("Файл настроек: " + report_.Result.SettingsFile);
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
    progress->ShowReturnWait(std::string(MsgWaitingForReturn) + ": " + watch.Describe() + "...");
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
            std::ostringstream text;
            text << "МК не вернулся за " << timeoutSeconds << " с.";
            Fail(StepResult::NoReturn, text.str(), {});
            report_.Result.Kind = ErrorKind::Link;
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
        TakeStep(identify);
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
        TakeStep(identify);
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
    Fail(StepResult::ImageMismatch, MsgTypeMismatch, {});
    report_.Result.DeviceType = report_.DeviceType;
    report_.Result.VersionWord = report_.OldVersion;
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
            report_.Result.Holds = StepResult::FirmwareIncomplete;
        throw;
    }
    Phase(UpgradeReport::Firmware, started);
    if (jobs_.DeviceWritten)
        report_.Result.Holds = StepResult::FirmwareIncomplete;
    if (firmware.Result != StepResult::Done) {
        TakeStep(firmware);
        return false;
    }
    report_.Result.Holds = StepResult::SettingsReset;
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
    TakeStep(restore);
    report_.Records = restore.Records;
    report_.Bytes = restore.Bytes;
    if (restore.Result != StepResult::Done)
        return false;
    report_.Result.Holds = StepResult::Finished;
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
    files_.SettingsBytes.reset();
    staleState_.clear();
    // The firmware is read once: the image checked is the one loaded.
    const TRomImage rom = CheckUpgradeInputs(options);
    files_.FirmwareFile = options.Firmware;
    files_.FirmwareBytes = rom.Bytes();
    firmwareSha256_ = Sha256Hex(rom.Bytes());
    report_.Result.NoteFile(journal::role::Firmware, options.Firmware, rom.Bytes());
    report_.ImageType = rom.Trailer().DeviceType;
    report_.ImageVersion = rom.Trailer().VersionWord;
    // From the first request to the last: the wait between the steps as well, when the device holds new firmware
    // with its settings reset.
    const platform::TKeepAwake awake(MsgKeepAwake);
    if (!Start())
        return report_;

    try {
        const StateChoice state = FindState();
        if (state == StateChoice::Refused)
            return report_;
        std::unique_ptr<IReturnWatch> watch = Watch();
        // Only firmware that is still to be loaded is matched against the device.
        if (report_.Result.Holds != StepResult::SettingsReset && !CheckImage(rom))
            return report_;
        if (state != StateChoice::Resumed) {
            const double started = Seconds();
            if (!Backup())
                return report_;
            Phase(UpgradeReport::Backup, started);
        }
        if (report_.Result.Holds != StepResult::SettingsReset) {
            if (!LoadFirmware(watch.get()) || !IdentifyReturned())
                return report_;
        }
        Restore();
    } catch (const KXError& e) {
        Fail(StepResult::Other, e.what(), {});
        report_.Result.Kind = e.Kind();
    }
    // A run that ends early names its settings file for the restore: it must be there.
    if (report_.Result.Holds == StepResult::SettingsReset || report_.Result.Holds == StepResult::FirmwareIncomplete) {
        try {
            KeepSettingsFile();
        } catch (const KXError& e) {
            report_.StateProblem += (report_.StateProblem.empty() ? "" : " ") + std::string(e.what());
        }
    }
    return report_;
}

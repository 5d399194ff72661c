#include "app/Maintenance.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/BootCommands.h"
#include "app/KestFile.h"
#include "app/RomImage.h"
#include "app/UpgradeState.h"
#include "platform/Clock.h"
#include "platform/KeepAwake.h"
#include "util/FileIO.h"
#include "util/Hex.h"
#include "util/UserIO.h"

namespace {

constexpr uint32_t LineSpeed = 115200;
constexpr const char* MakerName = "Kestravionyx";
constexpr uint16_t ProgramAttempts = 3;
constexpr uint32_t ProgramRetryPauseMs = 50;
// Bytes of settings block 0 that the closing sequence reads back and rewrites around ResetMarker.
constexpr uint16_t ClosingBlockBytes = 20;
constexpr size_t ResetMarkerAt = 16;

StepResult Ended(StepResult::Outcome outcome) {
    StepResult result;
    result.Result = outcome;
    return result;
}

// A failure the step shows itself: heard by the front end first (`hear`, may be unset), then shown.
StepResult ShownFailure(const KXError& error, const std::function<void(const StepResult&)>& hear,
                        StepResult result = StepResult()) {
    result.Result = StepResult::Failed;
    result.Kind = error.Kind();
    result.Message = error.what();
    result.Shown = true;
    if (hear)
        hear(result);
    ShowError(result.Message);
    return result;
}

// The restore plan of a settings file; a refusal names the file.
std::vector<RecordWrite> PlanNamingFile(const std::vector<uint8_t>& image, const std::vector<uint8_t>& deviceFat,
                                        const std::string& path) {
    try {
        return PlanRestore(image, deviceFat);
    } catch (const KXError& e) {
        throw NamingSettingsFile(e, path);
    }
}

// A restore that would write nothing: the tables' counts say why. Shown, and the step ends as Failed.
StepResult NoRecordToWrite(const std::vector<uint8_t>& image, const std::vector<uint8_t>& deviceFat,
                           const std::function<void(const StepResult&)>& hear, StepResult result) {
    auto count = [](const std::vector<uint8_t>& table, size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4 && at + i < table.size(); ++i)
            value |= static_cast<uint32_t>(table[at + i]) << (8 * i);
        return static_cast<int32_t>(value);
    };
    const int32_t inDevice = count(deviceFat, 0);
    const int32_t inFile = count(image, 0);
    std::string why;
    if (inDevice <= 0)
        why = "МК сообщает число записей " + std::to_string(inDevice);
    else if (inFile <= 0)
        why = "в файле настроек число записей " + std::to_string(inFile);
    else
        why = "в таблице МК (" + std::to_string(inDevice) + ") и файла (" + std::to_string(inFile) +
              ") нет ни одной общей записи";
    return ShownFailure(KXError("Ни одна настройка не записана: " + why + ".", ErrorKind::Link), hear,
                        std::move(result));
}

// The port number in a friendly name: every digit after "COM", -1 when there is none. A run that is too long for
// any port saturates, so the link refuses it as out of range rather than some wrapped-around number being opened.
int32_t PortNumberAfter(const std::string& friendlyName, size_t start) {
    size_t end = start;
    while (end < friendlyName.size() && friendlyName[end] >= '0' && friendlyName[end] <= '9')
        ++end;
    if (end == start)
        return -1;
    int32_t n = 0;
    for (size_t i = start; i < end; ++i)
        n = std::min<int32_t>(n * 10 + (friendlyName[i] - '0'), 1000000);
    return n;
}

// A port the system refuses for one of these reasons stays refused however long the loop waits.
bool RefusedForGood(const platform::OpenError& refusal) {
    return refusal.Kind == platform::OpenFailure::PermissionDenied || refusal.Kind == platform::OpenFailure::Busy ||
           refusal.Kind == platform::OpenFailure::NotSerial;
}

// The discipline every step runs in: the computer kept awake, the port open at 115200 baud and the progress view
// on screen for the step's life, all released on every way out -- the view first, then the port, then the
// computer. Buffers a step declares after its frame go before either.
class TStepFrame {
public:
    TStepFrame(TKX_RS& link, const ConnectLimits& limits,
               const std::function<void(const IdentifyReply&)>& onConnected = {})
        : port_(link), limits_(limits), onConnected_(onConnected) {
        link.SetActive(true);
        link.SetBaudRate(LineSpeed);
        progress_ = CreateProgressForm();
        progress_->Show();
        progress_->SetCancelVisible(true);
        progress_->ShowConnecting(MsgConnecting);
        progress_->SetGaugeVisible(false);
    }
    ~TStepFrame() { progress_.reset(); }
    TStepFrame(const TStepFrame&) = delete;
    TStepFrame& operator=(const TStepFrame&) = delete;

    IProgressView& Progress() { return *progress_; }
    // What the device answered to the connect loop's probe.
    const IdentifyReply& Device() const { return device_; }

    // Probes the bootloader until it answers (nothing returned: the step goes on) or the loop gives up: the
    // user pressed Cancel, the port was refused for good, or the deadline passed, each within the limits. A device
    // that is still starting up answers nothing for a while, so every failure just means "try again" (on a line
    // opened anew when the old one is lost); only a front end's demand to stop at once gets through.
    std::optional<StepResult> Connect() {
        TKX_RS& link = port_.Link;
        const uint32_t started = link.Clock().TickCount();
        std::string lastFailure;
        for (;;) {
            try {
                device_ = boot::Identify(link);
                if (onConnected_)
                    onConnected_(device_);
                return std::nullopt;
            } catch (const OperationAborted&) {
                throw;
            } catch (const KXError& e) {
                lastFailure =
                    e.SystemReason().empty() ? e.what() : std::string(e.what()) + " (" + e.SystemReason() + ")";
            } catch (...) {
            }
            ProcessMessages();
            if (limits_.StopOnRefusedPort && !link.Active() && RefusedForGood(link.LastOpenError)) {
                StepResult refused = Ended(StepResult::PortRefused);
                refused.Refusal = link.LastOpenError;
                return refused;
            }
            if (progress_->Cancelled())
                return Ended(StepResult::Cancelled);
            // A device that answered as the time ran out is connected: the deadline is looked at between attempts.
            if (limits_.TimeoutMs != 0 && link.Clock().TickCount() - started >= limits_.TimeoutMs) {
                StepResult timedOut = Ended(StepResult::TimedOut);
                timedOut.LastLinkFailure = lastFailure;
                return timedOut;
            }
            // A port that could not be opened, or whose line hung up or vanished, is opened again for the next
            // pass: a device plugged in late, or one that restarted behind the same name, is on a new line
            // that the old handle never reaches.
            if (link.LineLost())
                link.ReopenPort();
        }
    }

    // A new phase: its text, the gauge from 0, and a chance for the front end to show it. `timed`: a long phase,
    // whose share done tells the time left.
    void StartPhase(const std::string& label, bool timed = false) {
        if (timed)
            progress_->ShowTimedPhase(label);
        else
            progress_->SetLabel(label);
        progress_->SetGauge(0);
        progress_->SetGaugeVisible(true);
        ProcessMessages();
    }

private:
    platform::TKeepAwake awake_{MsgKeepAwake};
    // Declared before the view so the port is closed after it, also when opening it or creating the view fails.
    struct PortCloser {
        explicit PortCloser(TKX_RS& link) : Link(link) {}
        ~PortCloser() { Link.SetActive(false); }
        TKX_RS& Link;
    } port_;
    const ConnectLimits limits_;
    const std::function<void(const IdentifyReply&)> onConnected_;
    IdentifyReply device_;
    std::unique_ptr<IProgressView> progress_;
};

// A file of `folder` (empty: the current one) as the user finds it.
std::string WholePathIn(const std::string& folder, const std::string& name) {
    return WholePath(Utf8Text(Utf8Path(folder.empty() ? "." : folder) / Utf8Path(name)));
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// The device keeps the page in its buffer, so a failed programming is retried without the chunks.
void ProgramPageWithRetries(TKX_RS& link, uint32_t address) {
    for (uint16_t attempt = 1;; ++attempt) {
        try {
            boot::ProgramPage(link, address);
            return;
        } catch (const KXError&) {
            if (attempt == ProgramAttempts)
                throw;
            link.Clock().Sleep(ProgramRetryPauseMs);
        }
    }
}

// Every page of the image, chunk by chunk, each programmed at its address. False when the user cancelled
// (noticed between pages). `written` is set once the first chunk goes out.
bool WritePages(TKX_RS& link, const TRomImage& rom, size_t chunkSize, IProgressView& progress, bool& written) {
    progress.ShowTimedPhase(MsgLoadingFirmware);
    progress.SetGauge(0);
    progress.SetGaugeVisible(true);
    const size_t pages = rom.PageCount();
    for (size_t p = 0; p < pages; ++p) {
        if (progress.Cancelled())
            return false;
        const uint8_t* page = rom.Page(p);
        written = true;
        for (size_t k = 0; k < PageSize / chunkSize; ++k)
            boot::LoadChunk(link, static_cast<uint8_t>(k), page + k * chunkSize, chunkSize);
        ProgramPageWithRetries(link, rom.PageAddress(p));
        progress.SetGauge(GaugePercent(static_cast<long long>(p) + 1, static_cast<long long>(pages)));
    }
    return true;
}

// Tells the new firmware to reset the settings: the marker goes into settings block 0, around which the
// block's other bytes are written back as they were.
void MarkSettingsForReset(TKX_RS& link) {
    std::vector<uint8_t> block0 = boot::ReadBlock(link, 0, ClosingBlockBytes, ClosingTimeout);
    std::copy(std::begin(ResetMarker), std::end(ResetMarker), block0.begin() + ResetMarkerAt);
    boot::WriteBlock(link, 0, block0.data(), ClosingBlockBytes, ClosingTimeout);
    boot::CommitRecord(link, 0, ClosingBlockBytes, ClosingTimeout);
}

// Whether the open line has hung up or failed: the exchanges found it so, or a look that does not wait does (what
// has arrived is of no use by now).
bool LineGone(TKX_RS& link) {
    if (!link.Handle)
        return false;
    if (link.LineLost())
        return true;
    uint8_t byte = 0;
    return link.Handle->Read(&byte, 1) == -1;
}

// The device may restart before it answers the finish request; the loading is complete either way. True when
// its line has gone by the end: the device went away for its restart while the port was still open.
bool FinishLoading(TKX_RS& link) {
    try {
        boot::Finish(link);
    } catch (const OperationAborted&) {
        throw;
    } catch (...) {
    }
    return LineGone(link);
}

} // namespace

JobFile FileFacts(const std::string& role, const std::string& path, const std::vector<uint8_t>& bytes) {
    JobFile file;
    file.Role = role;
    file.Path = WholePath(path);
    file.Size = bytes.size();
    try {
        file.Sha256 = Sha256Hex(bytes);
    } catch (const KXError&) {
    }
    return file;
}

void StepResult::NoteFile(const std::string& role, const std::string& path, const std::vector<uint8_t>& bytes) {
    Files.erase(std::remove_if(Files.begin(), Files.end(), [&role](const JobFile& f) { return f.Role == role; }),
                Files.end());
    Files.push_back(FileFacts(role, path, bytes));
}

StepResult::NextStep StepResult::Next() const {
    switch (Holds) {
    case FirmwareIncomplete:
        return FlashAgain;
    case SettingsReset:
        return RestoreSettings;
    case Finished:
        return Nothing;
    case Untouched:
        break;
    }
    // Nothing to repeat where no device was found or an input was refused: the cause is mended first.
    if (Result == Done || Result == NotStarted || (Result == Failed && Kind == ErrorKind::InputFile))
        return Nothing;
    return Again;
}

std::vector<DeviceOnPort> DevicesOnPorts(const std::vector<platform::UsbDeviceRecord>& records) {
    std::vector<DeviceOnPort> devices;
    for (const auto& record : records) {
        const std::string& name = record.FriendlyName;
        const size_t com = name.find("COM");
        if (name.find(MakerName) == std::string::npos || com == std::string::npos)
            continue;
        const int32_t n = PortNumberAfter(name, com + 3);
        // "COM0" names no port: opening it would change nothing and could pass for a success.
        if (n != 0)
            devices.push_back({n, record});
    }
    return devices;
}

std::string RecordBeyondPortsText(const std::string& friendlyName) {
    return "Устройство \"" + friendlyName + "\" пропущено: его порт не из COM1..COM" +
           std::to_string(platform::MaxPortNumber) + ".";
}

std::vector<DeviceOnPort> SearchableDevices(const std::vector<platform::UsbDeviceRecord>& records) {
    std::vector<DeviceOnPort> devices = DevicesOnPorts(records);
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [](const DeviceOnPort& d) {
                                     return d.Port < 0 || d.Port > platform::MaxPortNumber || !d.Record.Present;
                                 }),
                  devices.end());
    return devices;
}

namespace {

// The port a friendly name ends with, "(COMn)"; 0 when it names none or one beyond the link's ports.
int32_t PortAtEnd(const std::string& name) {
    const size_t at = name.rfind("(COM");
    if (at == std::string::npos)
        return 0;
    const int32_t n = PortNumberAfter(name, at + 4);
    return n > 0 && n <= platform::MaxPortNumber ? n : 0;
}

} // namespace

std::vector<DeviceOnPort> NamelessDevicesOnPorts(const std::vector<platform::UsbDeviceRecord>& records) {
    std::vector<DeviceOnPort> devices;
    for (const auto& record : records) {
        const int32_t n = PortAtEnd(record.FriendlyName);
        if (record.Present && n > 0 && record.FriendlyName.find(MakerName) == std::string::npos)
            devices.push_back({n, record});
    }
    return devices;
}

std::string NamelessDeviceText(const DeviceOnPort& device, const std::string& command) {
    const std::string cause = platform::NamelessRecordCause();
    return "на COM" + std::to_string(device.Port) + " есть устройство USB 04D8:000A без имени изготовителя" +
           (cause.empty() ? "" : " (" + cause + ")") + "; если это МК: " + command;
}

std::vector<platform::UsbDeviceRecord> SystemDeviceRecords(const platform::PortTable& table) {
    return platform::ListUsbSerialDevices("04d8", "000a", table);
}

TMaintenance::TMaintenance(TKX_RS& link, IStepHost& host) : link_(link), host_(host) {
    ListDevices = [this] {
        const platform::PortTable* table = link_.Ports().Table();
        return SystemDeviceRecords(table ? *table : platform::PortTable());
    };
    Now = platform::LocalTimeNow;
}

bool TMaintenance::FindDevice() {
    NamelessSeen.clear();
    if (!AutoSearch)
        return true;
    link_.ScanPorts();
    std::vector<platform::UsbDeviceRecord> records;
    if (ListDevices)
        records = ListDevices();
    std::string passedOver; // the records naming a port the link cannot take, named at the end
    for (const DeviceOnPort& device : DevicesOnPorts(records)) {
        if (device.Port < 0)
            throw KXError("Неверный номер COM-порта в имени устройства \"" + device.Record.FriendlyName + "\".");
        // Windows keeps the record of a device that has gone, with the port it had, which may be another
        // device's by now: only an attached device is a candidate, and nothing is opened for the others.
        if (!device.Record.Present)
            continue;
        if (device.Port > platform::MaxPortNumber) {
            passedOver += "\n" + RecordBeyondPortsText(device.Record.FriendlyName);
            continue;
        }
        // A port that was not free at the scan is passed over: the link would open another in its place and
        // raise DTR there. With no port free at all the link says so.
        if (!link_.PortAvailable[static_cast<size_t>(device.Port)] && link_.PortCount > 0)
            continue;
        link_.OpenPort(device.Port);
        link_.SetBaudRate(LineSpeed);
        if (link_.PortNumber == device.Port)
            return true;
    }
    NamelessSeen = NamelessDevicesOnPorts(records);
    if (OnFailure) {
        StepResult none = Ended(StepResult::NotStarted);
        none.Message = MsgNoDevice + passedOver;
        OnFailure(none);
    }
    ShowError(MsgNoDevice + passedOver);
    return false;
}

StepResult TMaintenance::GetParams() {
    if (!FindDevice())
        return Ended(StepResult::NotStarted);
    TStepFrame frame(link_, ConnectLimit, OnConnected);
    std::vector<uint8_t> image;
    std::vector<uint8_t> output;
    if (auto ended = frame.Connect())
        return *ended;

    frame.StartPhase(MsgReadingSettings);
    image.reserve(SettingsImageSize);
    for (uint16_t b = FirstImageBlock; b <= LastImageBlock; ++b) {
        Append(image, boot::ReadBlock(link_, b, SettingsBlockSize, BlockReadTimeout));
        frame.Progress().SetGauge(GaugePercent(b, LastImageBlock));
    }

    // An existing file is never replaced: it may be the only copy of another device's settings, or of this
    // device's settings from before its firmware reset them.
    output = Scramble(image);
    const std::string name = WriteNewSettingsFile(OutputFolder, Now(), output);
    ShowInfo(MsgSettingsSaved + (NameWholePath ? WholePathIn(OutputFolder, name) : name));

    StepResult result = Ended(StepResult::Done);
    result.SettingsFile = WholePathIn(OutputFolder, name);
    result.NoteFile(journal::role::Settings, result.SettingsFile, output);
    result.FileBytes = std::move(output);
    return result;
}

StepResult TMaintenance::LoadProg() {
    DeviceWritten = false;
    LineLostAtFinish = false;
    if (!FindDevice())
        return Ended(StepResult::NotStarted);
    TStepFrame frame(link_, ConnectLimit, OnConnected);
    if (auto ended = frame.Connect())
        return *ended;
    IProgressView& progress = frame.Progress();

    progress.SetLabel("");
    ProcessMessages();
    std::string path;
    if (!host_.ChooseFirmwareFile(path))
        return Ended(StepResult::Cancelled);
    TRomImage rom(host_.ReadChosenFile(path, FileKind::Firmware), path);
    StepResult result;
    result.NoteFile(journal::role::Firmware, path, rom.Bytes());
    progress.SetLabel(MsgDeterminingVersion);

    // The identity the connect loop heard: nothing was exchanged since.
    const IdentifyReply device = frame.Device();
    if (!rom.Matches(device.DeviceType, device.VersionWord)) {
        result.Why = StepResult::ImageMismatch;
        result.DeviceType = device.DeviceType;
        result.VersionWord = device.VersionWord;
        return ShownFailure(KXError(MsgTypeMismatch, ErrorKind::InputFile), OnFailure, std::move(result));
    }
    if (ConfirmLoad && !ConfirmLoad())
        return Ended(StepResult::Declined);
    try {
        if (!WritePages(link_, rom, ChunkSizeFor(device.VersionWord), progress, DeviceWritten)) {
            result.Result = StepResult::Cancelled;
            result.Holds = DeviceWritten ? StepResult::FirmwareIncomplete : StepResult::Untouched;
            return result;
        }
        DeviceWritten = true;
        if (BeforeReset)
            BeforeReset();
        MarkSettingsForReset(link_);
    } catch (const KXError& error) {
        result.Holds = DeviceWritten ? StepResult::FirmwareIncomplete : StepResult::Untouched;
        return ShownFailure(error, OnFailure, std::move(result));
    }
    LineLostAtFinish = FinishLoading(link_);
    if (TellUnplug)
        ShowInfo(MsgLoadingDone);
    result.Holds = StepResult::SettingsReset;
    return result;
}

StepResult TMaintenance::Identify(uint8_t& deviceType, uint16_t& versionWord) {
    if (!FindDevice())
        return Ended(StepResult::NotStarted);
    TStepFrame frame(link_, ConnectLimit, OnConnected);
    if (auto ended = frame.Connect())
        return *ended;
    const IdentifyReply& device = frame.Device();
    deviceType = device.DeviceType;
    versionWord = device.VersionWord;
    return Ended(StepResult::Done);
}

namespace {

// The unscrambled image of the settings file Step 3 writes; a file that cannot be one, or that lists no record
// (nothing would be written), is refused by name while the device has had nothing but the identify.
// The file is noted in `result`.
std::vector<uint8_t> LoadSettingsImage(IStepHost& host, const std::string& path, StepResult& result) {
    std::vector<uint8_t> image;
    const std::vector<uint8_t> file = host.ReadChosenFile(path, FileKind::Settings);
    result.NoteFile(journal::role::Settings, path, file);
    result.SettingsFile = result.Files.back().Path;
    try {
        CheckSettingsFileSize(file.size());
        image = Scramble(file);
    } catch (const KXError& e) {
        throw NamingSettingsFile(e, path);
    }
    RefuseEmptySettings(image, path);
    return image;
}

} // namespace

StepResult TMaintenance::SetParams() {
    DeviceWritten = false;
    if (AskReconnect && !AskYesNo(MsgReconnectQuestion))
        return Ended(StepResult::Declined);
    if (!FindDevice())
        return Ended(StepResult::NotStarted);
    TStepFrame frame(link_, ConnectLimit, OnConnected);
    std::vector<uint8_t> image;
    std::vector<uint8_t> deviceFat;
    if (auto ended = frame.Connect())
        return *ended;

    std::string path;
    if (!host_.ChooseSettingsFile(path))
        return Ended(StepResult::Cancelled);
    StepResult result;
    image = LoadSettingsImage(host_, path, result);

    frame.StartPhase(MsgReadingFat);
    deviceFat.reserve(DeviceFatSize);
    // The gauge keeps the scale of a whole settings read (LastImageBlock blocks), as the window always showed
    // it: the table's three blocks leave it at 2 %, and the writing phase that does the work starts it afresh.
    for (uint16_t b = 1; b <= DeviceFatSize / SettingsBlockSize; ++b) {
        Append(deviceFat, boot::ReadBlock(link_, b, SettingsBlockSize, BlockReadTimeout));
        frame.Progress().SetGauge(GaugePercent(b, LastImageBlock));
    }

    frame.StartPhase(MsgWritingSettings, true);
    // Every record is checked before the first is written, so a bad file leaves the device untouched.
    const std::vector<RecordWrite> plan = PlanNamingFile(image, deviceFat, path);
    if (RequireRecords && plan.empty())
        return NoRecordToWrite(image, deviceFat, OnFailure, std::move(result));
    DeviceWritten = !plan.empty();
    for (size_t i = 0; i < plan.size(); ++i) {
        if (CancelBetweenRecords && frame.Progress().Cancelled()) {
            DeviceWritten = i > 0;
            result.Result = StepResult::Cancelled;
            result.Holds = DeviceWritten ? StepResult::SettingsReset : StepResult::Untouched;
            return result;
        }
        const RecordWrite& record = plan[i];
        const uint8_t* source = image.data() + record.SourceOffset;
        const uint16_t fullBlocks = record.Length / SettingsBlockSize;
        const uint16_t rest = record.Length % SettingsBlockSize;

        // The record's blocks and its commit run under the limit of its opening.
        boot::BeginRecord(link_, record.DeviceOffset, record.AnnouncedLength);
        for (uint16_t k = 0; k < fullBlocks; ++k)
            boot::WriteBlock(link_, k, source + k * SettingsBlockSize, SettingsBlockSize, RecordTimeout);
        if (rest != 0)
            boot::WriteBlock(link_, fullBlocks, source + fullBlocks * SettingsBlockSize, rest, RecordTimeout);
        boot::CommitRecord(link_, record.DeviceOffset, record.AnnouncedLength, RecordTimeout);
        frame.Progress().SetGauge(GaugePercent(static_cast<long long>(i) + 1, static_cast<long long>(plan.size())));
    }

    result.Holds = StepResult::Finished;
    result.RecordReport = DescribeRestore(image, deviceFat, plan);
    result.Records = plan.size();
    for (const RecordWrite& record : plan)
        result.Bytes += record.Length;
    if (VerifyRestore) {
        frame.StartPhase(MsgCheckingSettings);
        result.Mismatches = ReadBackRestore(link_, image, plan, [&frame](size_t done, size_t total) {
            frame.Progress().SetGauge(GaugePercent(static_cast<long long>(done), static_cast<long long>(total)));
        });
        result.ReadBack = true;
        if (!result.Mismatches.empty()) {
            result.Holds = StepResult::SettingsReset;
            result.Records = 0;
            result.Bytes = 0;
            return ShownFailure(KXError(MsgSettingsDiffer, ErrorKind::Link), OnFailure, std::move(result));
        }
    }
    ShowInfo(MsgSettingsWritten);
    return result;
}

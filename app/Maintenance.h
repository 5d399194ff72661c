#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/BootCommands.h"
#include "app/JournalKeys.h"
#include "app/RestoreCheck.h"
#include "link/KX_RS232.h"
#include "platform/SerialPort.h"
#include "platform/UsbDevices.h"
#include "util/FileIO.h"
#include "util/KXError.h"

// The user texts of the steps.
inline constexpr const char* MsgNoDevice = "Не вижу МК.";
inline constexpr const char* MsgConnecting = "Не могу подключиться к МК...";
inline constexpr const char* MsgReadingSettings = "Чтение настроек...";
inline constexpr const char* MsgSettingsSaved = "Настройки сохранены в файл ";
inline constexpr const char* MsgDeterminingVersion = "Определение версии МК...";
inline constexpr const char* MsgLoadingFirmware = "Загрузка прошивки...";
inline constexpr const char* MsgLoadingDone =
    "Загрузка окончена. Производится сброс настроек. Через 10 секуд отключите МК от компьютера.";
inline constexpr const char* MsgReconnectQuestion =
    "Отключите МК от USB. Подождите 5 секунд, вновь подключите и через 10 секунд нажмите кнопку \"Yes\".";
inline constexpr const char* MsgReadingFat = "Чтение FAT...";
inline constexpr const char* MsgWritingSettings = "Запись настроек...";
inline constexpr const char* MsgSettingsWritten = "Настройки записаны в МК";
// The read-back after a restore, where a caller asks for it.
inline constexpr const char* MsgCheckingSettings = "Проверка записанных настроек...";
inline constexpr const char* MsgSettingsDiffer = "Настройки в МК не совпадают с записанными";

// What the system shows to a user who would shut down or send the computer to sleep while a job runs.
inline constexpr const char* MsgKeepAwake = "Идёт работа с МК: не выключайте компьютер";

// Four bytes that tell the new firmware to reset the settings; they go into bytes 16..19 of settings block 0.
inline constexpr uint8_t ResetMarker[4] = {0x00, 0x55, 0xFF, 0xAA};

// What a front end supplies to the three steps: the two open-file dialogs.
class IStepHost {
public:
    virtual ~IStepHost() = default;
    // The firmware file dialog (filter "Файлы прошивок (*.rom)|*.rom"); false when the user cancels.
    virtual bool ChooseFirmwareFile(std::string& path) = 0;
    // The settings file dialog (filter "Файлы настроек (*.kest)|*.kest"); false when the user cancels.
    virtual bool ChooseSettingsFile(std::string& path) = 0;
    // The bytes of the file just chosen, which the step uses and the journal names; read here unless the host
    // holds them already (then a file changed since the host read it cannot give the device other bytes).
    virtual std::vector<uint8_t> ReadChosenFile(const std::string& path, FileKind kind) {
        return ReadWholeFile(path, kind);
    }
};

// A host whose file dialogs answer with files named beforehand (a command line, a guided run).
class TGivenFiles : public IStepHost {
public:
    std::string FirmwareFile;
    std::string SettingsFile;
    // The bytes of either file as the caller read them to check it; unset: the step reads the file.
    std::optional<std::vector<uint8_t>> FirmwareBytes;
    std::optional<std::vector<uint8_t>> SettingsBytes;

    bool ChooseFirmwareFile(std::string& path) override {
        path = FirmwareFile;
        return true;
    }
    bool ChooseSettingsFile(std::string& path) override {
        path = SettingsFile;
        return true;
    }
    std::vector<uint8_t> ReadChosenFile(const std::string& path, FileKind kind) override {
        const bool firmware = kind == FileKind::Firmware;
        const std::optional<std::vector<uint8_t>>& held = firmware ? FirmwareBytes : SettingsBytes;
        if (held && path == (firmware ? FirmwareFile : SettingsFile))
            return *held;
        return IStepHost::ReadChosenFile(path, kind);
    }
};

// A file a job read or wrote, as the journal and the reports name it.
struct JobFile {
    std::string Role; // journal::role::Firmware or journal::role::Settings
    std::string Path; // whole
    uint64_t Size = 0;
    std::string Sha256; // 64 lower-case hex digits; empty when it could not be computed
};
// The facts of a file whose bytes the job holds; `path` is made whole.
JobFile FileFacts(const std::string& role, const std::string& path, const std::vector<uint8_t>& bytes);

// How a job ended: a step, the one-run upgrade and a program loader's load alike. The front ends and the journal
// read it; none of them learns the outcome from the text of a message. Errors that a step does not handle itself
// leave it as KXError after its clean-up.
struct StepResult {
    enum Outcome {
        Done,        // the job ran to its end and the closing message was shown
        NotStarted,  // no device found (the user was told)
        Declined,    // the question before the step was answered No
        Cancelled,   // Cancel, or a cancelled file choice; no message
        TimedOut,    // the device did not answer within the connect deadline; no message
        PortRefused, // the system refused the port for a reason that waiting does not mend; no message
        Failed,      // see Message and Shown
    };
    // What the device holds when the job ends.
    enum Holding {
        Untouched,          // its own firmware and settings: nothing was written to it
        FirmwareIncomplete, // a firmware load started and did not finish: it stays in its bootloader
        SettingsReset,      // the new firmware, with its settings reset (or written back only in part)
        Finished,           // the new firmware with the settings written back (an upgrade's end)
    };
    // Which failure it was, where a front end words it in its own terms; Other for the rest.
    enum Failure {
        Other,
        ImageMismatch, // the firmware was made for another device (DeviceType/VersionWord: the device's)
        NoReturn,      // the device did not come back from its restart in time
        StateMismatch, // the unfinished run to go on from names another device or firmware (Differences)
        UnknownRuns,   // unfinished runs of a device known by its port alone: which is this one's (States)
        SeveralRuns,   // more than one unfinished run of this device (States)
    };
    // What the user does next, after what the device holds and how the job ended.
    enum NextStep {
        Nothing,         // done, or nothing to go on with
        Again,           // the device is untouched: the job again (after mending its cause)
        FlashAgain,      // the firmware again, then the settings back from the settings file
        RestoreSettings, // the settings back from the settings file
    };
    Outcome Result = Done;
    ErrorKind Kind = ErrorKind::Link; // for Failed
    Failure Why = Other;              // for Failed
    std::string Message;              // for Failed: the text
    bool Shown = false;               // for Failed: the job showed Message itself; otherwise nobody has yet
    Holding Holds = Untouched;
    std::string LastLinkFailure;      // for TimedOut: the last connect attempt's failure (empty: none seen)
    platform::OpenError Refusal;      // for PortRefused: the system's reason
    std::string SettingsFile;         // the settings file written, read or to go on with (whole path); empty: none
    std::vector<uint8_t> FileBytes;   // for a Done backup: what was written into it
    std::vector<JobFile> Files;       // every file the job read or wrote, in that order
    size_t Records = 0;               // for a Done restore: records written
    size_t Bytes = 0;                 // for a Done restore: settings bytes written
    uint8_t DeviceType = 0;           // for a firmware refused as made for another device: what the device
    uint16_t VersionWord = 0;         // reported
    // For StateMismatch: each difference, "what: in the file / here"; for UnknownRuns and SeveralRuns: the state
    // files.
    std::vector<std::string> Differences;
    std::vector<std::string> States;
    // For a restore that wrote its records: what became of each record of either table.
    std::vector<RecordOutcome> RecordReport;
    // For a checked restore that found other bytes in the device (then Failed): each differing record.
    std::vector<RecordMismatch> Mismatches;
    bool ReadBack = false; // the written blocks were read back (Mismatches holds what differed)

    NextStep Next() const;
    // Notes a file (its role's earlier entry replaced).
    void NoteFile(const std::string& role, const std::string& path, const std::vector<uint8_t>& bytes);
};

// How a step's connect loop gives up other than by Cancel. The window waits until the user cancels (a device
// may take its time to start); a terminal run is told when to stop waiting.
struct ConnectLimits {
    uint32_t TimeoutMs = 0;         // no answer for this long ends the step as TimedOut; 0: no deadline
    bool StopOnRefusedPort = false; // a port refused for good (no permission, held, no serial line): PortRefused
};

// The maintenance jobs over the one link object: device discovery, the step frame and the three steps.
// Written once for every front end; the GUI and kxctl host it.
// A device record of the maker's serial function with the COM number its friendly name gives: the digits after
// the first "COM", or -1 when no digit follows it (a damaged record). Records of other makers or without "COM"
// are left out, and so is "COM0", which names no port. The order is the records' order.
struct DeviceOnPort {
    int32_t Port = 0;
    platform::UsbDeviceRecord Record;
};
std::vector<DeviceOnPort> DevicesOnPorts(const std::vector<platform::UsbDeviceRecord>& records);

// The line that names a device record whose port number lies beyond COM256, which the search passed over.
std::string RecordBeyondPortsText(const std::string& friendlyName);

// The devices an automatic search may reach, in the records' order: attached ones whose record gives a port number
// of COM1..COM256 (a damaged number gives none). Each is one the search could open; `upgrade --all` runs on every
// one.
std::vector<DeviceOnPort> SearchableDevices(const std::vector<platform::UsbDeviceRecord>& records);
// The records of the vendor and product that are attached now and lack the maker's name, each with the port its
// friendly name ends with ("(COMn)", 1..256; others are left out). The search never takes them: other makers'
// products use the same pair. But with the system's own driver (Windows' usbser.sys) the maker's device reads
// "USB Serial Device (COM5)" too, so a user who sees no device is told of them and chooses the port by hand.
std::vector<DeviceOnPort> NamelessDevicesOnPorts(const std::vector<platform::UsbDeviceRecord>& records);
// The line about one of them: "на COM5 есть устройство USB 04D8:000A без имени изготовителя (драйвер Windows);
// если это МК: " and `command`, the command that runs on that port.
std::string NamelessDeviceText(const DeviceOnPort& device, const std::string& command);

// The USB records of the device's serial function (vendor 04D8, product 000A) as the system lists them.
std::vector<platform::UsbDeviceRecord> SystemDeviceRecords(const platform::PortTable& table);

class TMaintenance {
public:
    TMaintenance(TKX_RS& link, IStepHost& host);

    bool AutoSearch = true;
    // Folder that receives settings files; empty means the current directory.
    std::string OutputFolder;
    // Lists the USB device records of vendor 04D8 / product 000A; defaults to the system's.
    std::function<std::vector<platform::UsbDeviceRecord>()> ListDevices;
    // The local time that names a settings file; defaults to the system's.
    std::function<std::tm()> Now;
    // When the connect loop of every step gives up besides Cancel; by default it never does.
    ConnectLimits ConnectLimit;
    // Step 3 asks the user to re-plug the device first; a caller that has seen the device come back already
    // turns the question off.
    bool AskReconnect = true;
    // Whether the last step sent the device anything that changes it (a firmware chunk, the reset marker, a
    // settings record): a step that ends early after that has left the device half-done.
    bool DeviceWritten = false;
    // Step 2: the device's line hung up or failed at the end of a finished load (the device went away for its
    // restart before the step let go of the port).
    bool LineLostAtFinish = false;
    // Step 1's closing message names the file alone, as the user finds it beside the program; a host whose files go
    // elsewhere has it name the whole path.
    bool NameWholePath = false;
    // Step 2 ends by telling the user to unplug the device; a caller that waits for the re-plug itself turns that
    // instruction off.
    bool TellUnplug = true;
    // After its last record Step 3 reads the written blocks back and compares them with what was sent; a
    // difference ends it as Failed with the records named. The window's Step 3 runs without it.
    bool VerifyRestore = false;
    // Cancel pressed after Step 3 has connected stops it before its next record (a terminal asked to end, or
    // whose user left); the records written stay whole. The window's Step 3 writes them all.
    bool CancelBetweenRecords = false;
    // Step 2: called once every page is programmed, before the reset marker goes out (from then on the settings
    // may be reset). A failure it throws ends the step as a failed exchange would.
    std::function<void()> BeforeReset;
    // Step 3: a device table that leaves no record to write (a count of 0 or less on either side, or no record in
    // common) ends the step as Failed, with nothing written, instead of as Done with no record.
    bool RequireRecords = false;
    // Asked by Step 2 once the image fits the device, before anything but identify has been sent: false ends the
    // step as Declined. Unset, Step 2 goes on.
    std::function<bool()> ConfirmLoad;
    // Hears the device's type and version word each time a step has connected (a record of the job keeps them).
    std::function<void(const IdentifyReply&)> OnConnected;
    // Hears each failure a step is about to show (no device, an image for another device, a failed exchange), so
    // that a front end can add to the box what the device holds and the next step.
    std::function<void(const StepResult&)> OnFailure;
    // After a search that found no device: the records it passed over that may be the device under the system's
    // own driver (NamelessDevicesOnPorts); empty otherwise.
    std::vector<DeviceOnPort> NamelessSeen;

    // True when the step may go on: auto-search off, or a device's port found free and left open at 115200
    // baud. False after MsgNoDevice was shown (with the records whose port lies beyond the link's, one a line).
    // Records of devices not attached and ports not free are passed over before anything is opened. A damaged
    // port number in a device record ends it with KXError.
    bool FindDevice();
    // Step 1: read the settings into a .kest file. Failures after the connection (link, file write) leave as
    // KXError after the clean-up; no file is left behind by a failed run.
    StepResult GetParams();
    // Step 2: load a firmware image. Exchange failures are shown here and end as Failed (Kind Link or Range);
    // an image made for another device is shown and ends as Failed with Kind InputFile. A firmware file that
    // cannot be read or is too short for its trailer leaves as KXError (InputFile) before anything is sent.
    StepResult LoadProg();
    // Step 3: write a settings file back. The whole file is checked against the device's table before the
    // first record is written; a file refused leaves as KXError (InputFile), as do link failures (Link).
    StepResult SetParams();
    // Connects as every step does and reads the device's type and version word from the identify reply;
    // nothing else is sent. Done with `deviceType`/`versionWord` set, or how the connect phase ended.
    StepResult Identify(uint8_t& deviceType, uint16_t& versionWord);

private:
    TKX_RS& link_;
    IStepHost& host_;
};

#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Maintenance.h"
#include "app/RomImage.h"
#include "app/UpgradeState.h"
#include "platform/UsbDevices.h"

// A firmware update as one guarded run: the settings are read into a file and checked on disk, the firmware is
// loaded, the device is waited for while it restarts, and the settings go back onto the record table of the new
// firmware. Built from the three steps; it adds only the order, the checks between them and the wait.

inline constexpr const char* MsgWaitingForReturn = "Ждём возвращения МК после загрузки прошивки";
inline constexpr const char* MsgBackupMismatch = "Файл настроек на диске не совпадает с прочитанными настройками";

// Tells when the device, gone for its restart, is back.
class IReturnWatch {
public:
    virtual ~IReturnWatch() = default;
    // What is watched, in words for the user.
    virtual std::string Describe() const = 0;
    // Looked at a few times a second; true once the device has gone and come back.
    virtual bool Returned() = 0;
    // Told before the first look when the device's line hung up under the link at the end of the firmware load:
    // the device has gone for its restart, though it may be back before anyone looks at its port.
    virtual void LineLost() {}
};

// The device's USB record, known by its instance name: gone from the list, then listed again (perhaps on
// another port). Another instance of the same kind does not count. A line that hung up (LineLost) is no return
// here: the search that follows needs the record back.
class UsbReturnWatch : public IReturnWatch {
public:
    UsbReturnWatch(std::function<std::vector<platform::UsbDeviceRecord>()> list, std::string instance);
    std::string Describe() const override;
    bool Returned() override;

private:
    std::function<std::vector<platform::UsbDeviceRecord>()> list_;
    std::string instance_;
    bool gone_ = false;
};

// A device path: gone, then there again. A line that never goes away counts as back once the device has
// stopped answering and answers again (`answers` probes it): silence alone is no return, since a device that
// restarts is silent first and may then vanish for longer than the wait. A line that hung up under the link
// (LineLost) counts as that silence: the device is back once it answers, also when its port was there again at
// the first look. `exists` tells whether the port is there (a COM port is no file: its path cannot be looked at
// as one); without it the path is looked at in the file system.
class PathReturnWatch : public IReturnWatch {
public:
    // `node` (may be empty) names the system's node behind the path: one other than at the watch's start means
    // the device went and came back, also between two looks.
    PathReturnWatch(std::string path, std::function<bool()> answers, std::function<bool()> exists = {},
                    std::function<std::string()> node = {});
    std::string Describe() const override;
    bool Returned() override;
    void LineLost() override;

private:
    static constexpr unsigned ProbeEveryLooks = 10;

    std::string path_;
    std::function<bool()> answers_;
    std::function<bool()> exists_;
    std::function<std::string()> node_;
    std::string firstNode_;
    bool gone_ = false;
    bool silent_ = false; // gone by falling silent, not by the path going away
    unsigned looks_ = 0;
};

struct UpgradeOptions {
    std::string Firmware;
    // The firmware file's bytes as the caller read them to check it; unset: the run reads the file. The run loads
    // these, so a file changed after the check cannot give the device other bytes.
    std::optional<std::vector<uint8_t>> FirmwareBytes;
    std::string BackupFolder; // empty: the current folder
    double ReplugTimeoutSeconds = 120;
    // With automatic search: the USB instance to upgrade (empty: the one the search finds first). Either way the
    // run keeps to that instance, also when it comes back on another port.
    std::string Instance;
    // A run that ended after its backup left a state file (UpgradeState) beside the settings file; the next run
    // on the same device (the same USB instance) finds it in the backup folder (or one folder down) and goes on
    // from there. Where either side knows no USB instance, the states of a device of this type with this firmware
    // file are refused by name (the device may have come back on another port, another may stand on its own).
    // Fresh: back the device up anew whatever states there are. ResumeState: go on from this state file, which
    // must name this device and this firmware.
    bool Fresh = false;
    std::string ResumeState;
    // With Fresh: a state the user has said is this device's (the window asked): removed once the run is done,
    // also where the device is known by its port alone.
    std::string DroppedState;
    // Where earlier runs' states are looked for (and one folder down); empty: the backup folder.
    std::string StateFolder;
    // Looked in as well: the folders Step 1 may have written into on an earlier day (StepOneFolders).
    std::vector<std::string> MoreStateFolders;
};

// A version word as the reports write it ("0x1234"), and a time in seconds ("1.61 с").
std::string VersionWordText(uint16_t value);
std::string SecondsText(double seconds);

// Refuses what the run could not use before anything is sent: a firmware file that is missing, unreadable, cut
// short, with bytes after its last page, or without a single page (it would only reset the settings), a backup
// folder that is not there, and a state file to resume that is damaged or made with another firmware file.
// Throws KXError (InputFile). The image checked (read from the file unless the options hold its bytes) is returned.
TRomImage CheckUpgradeInputs(const UpgradeOptions& options);

// The instance of the device of the kind on COM `port`, its friendly name read as the search reads it; empty when
// no record names that port.
std::string InstanceOnPort(const std::vector<platform::UsbDeviceRecord>& records, int port);

// An unfinished run an upgrade may go on from: its state file and what the state says.
struct UnfinishedRun {
    std::string StatePath;
    UpgradeState State;
    std::string SettingsFile; // beside the state file
};
// The unfinished runs of the device at hand, in the folders of the options (StateFolder, or else the backup folder,
// and MoreStateFolders, each one folder down as well), each state file once, in the order found: the newest
// last within a folder. Another device's states are left out.
struct UnfinishedRuns {
    std::vector<UnfinishedRun> Mine; // this device's: the same USB instance on both sides
    // Where either side knows no USB instance: a device of this type with this firmware file or on this port.
    std::vector<UnfinishedRun> SamePort;  // on this port: most likely this device's
    std::vector<UnfinishedRun> Elsewhere; // with this firmware file on another port: perhaps this device's
    std::string Damaged;                  // why the first state that could not be read was refused; empty: none
};
// `deviceType` 0: not known yet (nothing has been asked of the device), any type counts.
UnfinishedRuns FindUnfinishedRuns(const UpgradeOptions& options, const std::string& instance, const std::string& port,
                                  uint8_t deviceType, const std::string& firmwareSha256);
// The newest of them that a run would offer the user: this device's, else the one on this port, else one with
// this firmware file; null when there is none. `thisDevice` is set when it is known to be this device's.
const UnfinishedRun* NewestUnfinishedRun(const UnfinishedRuns& runs, bool& thisDevice);

// What a run did, for the summary and for a run that stopped half-way.
struct UpgradeReport {
    enum Phase { Backup, Firmware, Wait, Restore, PhaseCount };
    // How the run ended, with what the device holds, every file read or written and the settings file (the
    // backup once written and checked, or the one a resumed run took; empty before). A failure the run found
    // itself (a state that does not fit, the backup not as read, the device not back in time) is not Shown.
    StepResult Result;
    std::string StateFile;    // the state file left for a later run; empty when none is left
    bool Resumed = false;     // the run went on from a state file instead of reading the settings
    uint8_t ImageType = 0;    // the firmware file's device type and version word
    uint16_t ImageVersion = 0;
    std::string Instance; // the USB instance upgraded, when it was found by its record
    // The state file could not be updated after the firmware: the run went on with the settings it holds in
    // memory. The problem in words for the user; empty when there was none.
    std::string StateProblem;
    uint8_t DeviceType = 0;
    uint16_t OldVersion = 0; // identify before the firmware
    uint16_t NewVersion = 0; // identify after the device came back
    size_t Records = 0;
    size_t Bytes = 0;
    double Seconds[PhaseCount] = {};
};

// The phases as the journal and the JSON output name them: kept stable for their readers.
inline constexpr const char* UpgradePhaseKeys[UpgradeReport::PhaseCount] = {
    journal::phase::Backup, journal::phase::Firmware, journal::phase::Wait, journal::phase::Restore};

class TUpgrade {
public:
    // `jobs` runs the steps with `files` as its host (device search and the like are the caller's settings).
    TUpgrade(TKX_RS& link, TMaintenance& jobs, TGivenFiles& files);

    // Made once the device is known and before its firmware is touched: how to see it come back. Unset, a device
    // found by automatic search is watched by its USB record.
    std::function<std::unique_ptr<IReturnWatch>()> MakeWatch;
    // Seconds since an arbitrary start; the wait is measured with it (the link's clock unless set).
    std::function<double()> Seconds;

    // Input problems (firmware file, backup folder, a state to resume) leave as KXError before the port is
    // opened. Every later failure, an image for another device or a state that does not fit among them, leaves
    // the report with what the device holds and the files to go on with; only a stop at once (OperationAborted)
    // leaves otherwise, and Report() still tells all that.
    UpgradeReport Run(const UpgradeOptions& options);
    const UpgradeReport& Report() const { return report_; }

private:
    bool Start();
    void KeepToInstance(const std::string& instance);
    std::unique_ptr<IReturnWatch> Watch();
    enum class StateChoice { Fresh, Resumed, Refused };
    StateChoice FindState();
    void SaveState(UpgradeState::Phase reached);
    void UpdateState(UpgradeState::Phase reached);
    StateChoice UseState(const std::string& path, UpgradeState state, bool named);
    void Fail(StepResult::Failure why, const std::string& text, std::vector<std::string> states);
    void PassOverStates();
    bool CheckImage(const TRomImage& rom);
    void KeepSettingsFile();
    void TakeStep(const StepResult& step);
    void SettingsFileIs(const std::string& path, const std::vector<uint8_t>& bytes);
    bool Backup();
    bool LoadFirmware(IReturnWatch* watch);
    bool Restore();
    bool WaitForReturn(IReturnWatch& watch, double timeoutSeconds);
    bool IdentifyReturned();
    void Phase(UpgradeReport::Phase phase, double started);

    TKX_RS& link_;
    TMaintenance& jobs_;
    TGivenFiles& files_;
    UpgradeOptions options_;
    UpgradeReport report_;
    std::string instance_;
    std::string port_; // the device path of the port the run started on
    std::string firmwareSha256_;
    std::vector<std::string> passedOver_; // states of this device that a fresh run leaves behind
    std::string staleState_;              // the state file that could not be updated: removed once finished
    std::vector<uint8_t> settingsBytes_;  // the settings file as written, held from the backup (or the state) on
};

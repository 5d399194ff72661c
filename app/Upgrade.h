#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Maintenance.h"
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
};

// The device's USB record, known by its instance name: gone from the list, then listed again (perhaps on
// another port). Another instance of the same kind does not count.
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
// stopped answering and answers again (`answers` probes it). `exists` tells whether the port is there (a COM
// port is no file: its path cannot be looked at as one); without it the path is looked at in the file system.
class PathReturnWatch : public IReturnWatch {
public:
    PathReturnWatch(std::string path, std::function<bool()> answers, std::function<bool()> exists = {});
    std::string Describe() const override;
    bool Returned() override;

private:
    static constexpr unsigned ProbeEveryLooks = 10;

    std::string path_;
    std::function<bool()> answers_;
    std::function<bool()> exists_;
    bool gone_ = false;
    unsigned looks_ = 0;
};

struct UpgradeOptions {
    std::string Firmware;
    std::string BackupFolder; // empty: the current folder
    double ReplugTimeoutSeconds = 120;
    // With automatic search: the USB instance to upgrade (empty: the one the search finds first). Either way the
    // run keeps to that instance, also when it comes back on another port.
    std::string Instance;
};

// Refuses what the run could not use before anything is sent: a firmware file that is missing, unreadable or too
// short, and a backup folder that is not there. Throws KXError (InputFile).
void CheckUpgradeInputs(const UpgradeOptions& options);

// The instance whose friendly name names COM `port`; empty when no record does.
std::string InstanceOnPort(const std::vector<platform::UsbDeviceRecord>& records, int port);

// What a run did, for the summary and for a run that stopped half-way.
struct UpgradeReport {
    enum Phase { Backup, Firmware, Wait, Restore, PhaseCount };
    StepResult Result; // Failed with Message: the step showed it; Error below: nobody has yet
    std::string Error; // a failure to report (the settings file is safe), empty when none
    ErrorKind Kind = ErrorKind::Link;
    bool TimedOut = false;    // the device did not come back in time
    std::string SettingsFile; // the backup once written and checked; empty before
    std::string Instance;     // the USB instance upgraded, when it was found by its record
    uint8_t DeviceType = 0;
    uint16_t OldVersion = 0; // identify before the firmware
    uint16_t NewVersion = 0; // identify after the device came back
    size_t Records = 0;
    size_t Bytes = 0;
    double Seconds[PhaseCount] = {};
};

class TUpgrade {
public:
    // `jobs` runs the steps with `files` as its host (device search and the like are the caller's settings).
    TUpgrade(TKX_RS& link, TMaintenance& jobs, TGivenFiles& files);

    // Made once the device is known and before its firmware is touched: how to see it come back. Unset, a device
    // found by automatic search is watched by its USB record.
    std::function<std::unique_ptr<IReturnWatch>()> MakeWatch;
    // Seconds since an arbitrary start; the wait is measured with it (the link's clock unless set).
    std::function<double()> Seconds;

    // Input problems (firmware file, backup folder, an image for another device) leave as KXError before
    // anything is written to the device. From the backup on, every failure leaves the report with the settings
    // file named; only a stop at once (OperationAborted) leaves otherwise, and Report() still tells the file.
    UpgradeReport Run(const UpgradeOptions& options);
    const UpgradeReport& Report() const { return report_; }

private:
    void KeepToInstance(const std::string& instance);
    std::unique_ptr<IReturnWatch> Watch();
    bool Backup();
    bool WaitForReturn(IReturnWatch& watch, double timeoutSeconds);
    bool IdentifyReturned();
    void Phase(UpgradeReport::Phase phase, double started);

    TKX_RS& link_;
    TMaintenance& jobs_;
    TGivenFiles& files_;
    UpgradeOptions options_;
    UpgradeReport report_;
    std::string instance_;
};

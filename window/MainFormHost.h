#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Maintenance.h"
#include "app/Upgrade.h"
#include "platform/PortTable.h"
#include "platform/Process.h"
#include "util/IniFls.h"

namespace journal {
class JobRecord;
}

// The one-run upgrade of the window: its question, its wait and how it ends.
// "Прошивка МК будет обновлена из FILE; настройки сохраняются в файл и после перезапуска МК записываются
// обратно. Продолжить?"
std::string UpgradeQuestion(const std::string& firmwareFile);
inline constexpr const char* MsgUpgradeWaiting =
    "Ждём возвращения МК... Если он не перезапустится сам, отключите его от USB и подключите снова.";
inline constexpr const char* MsgUpgradeDone = "Прошивка обновлена, настройки записаны обратно в МК.";
inline constexpr const char* MsgUpgradeCancelled = "Обновление прервано.";
// Said once in the program's life, after the reason, when the journal of the jobs cannot be written.
inline constexpr const char* MsgJournalNotWritten =
    "Работа с МК от этого не зависит; о журнале программа больше не напоминает до следующего запуска.";
// Added to a step's failure when the computer went to sleep during it anyway (the lid, the power button: a program
// may keep the system from sleeping by itself, not from these).
inline constexpr const char* MsgSleptDuringStep =
    "Во время шага компьютер уходил в сон (крышка, кнопка питания), и связь с МК прервалась.";
// The report of a finished run: device type, version word before and after, records written, the settings
// file and the time of each phase, one item a line.
std::string UpgradeReportText(const UpgradeReport& report, const std::string& settingsFile);
// What finishes an upgrade that stopped after its backup, by hand: Step 3 with that file, after Step 2 again when
// the firmware was not loaded to its end.
std::string UpgradeResumeText(const std::string& settingsFile, bool firmwareLoaded);

// The question when the window's upgrade finds an unfinished run of the device: what was done, the settings
// file's whole path, Yes to go on from there and No to start again.
std::string UnfinishedRunQuestion(const std::string& settingsFile, bool firmwareLoaded);
// The same when the run was begun on another port and neither side knows the USB device: perhaps this device's.
std::string OtherPortRunQuestion(const std::string& settingsFile, bool firmwareLoaded, const std::string& port);
// What the box of an upgrade refused for an unfinished run adds: how to go on, in the window's terms.
std::string UnfinishedRunRefusalAdvice(StepResult::Failure why);
// The second question before starting again when the firmware is in and the settings may be reset already.
std::string StartAgainQuestion(const std::string& settingsFile);
// What a failure box adds on a line of its own: what the device now holds and the next step, in the window's terms.
std::string NoDeviceAdvice(const std::vector<DeviceOnPort>& nameless);
std::string ImageMismatchText(uint8_t deviceType, uint16_t versionWord, const std::string& firmwareFile,
                              uint8_t imageType, uint16_t imageVersion);
// `settingsFile` empty: no copy of this device's settings is known.
std::string FirmwareUnfinishedText(const std::string& settingsFile);
std::string RestoreUnfinishedText(const std::string& settingsFile);
std::string SettingsResetText(const std::string& settingsFile);

struct TMainFormAction;

// The main window's rules, whatever toolkit draws it: start-up and closing (the INI, the link, the single
// instance), the auto-search switch, the manual port choice, and the three steps, one at a time. A front end's
// window derives from it and supplies the few things only a window can do.
class TMainFormHost {
public:
    struct Options {
        std::string IniPath;      // empty: beside the executable (TMIniFile::DefaultPath)
        std::string InstanceName; // name of the single-instance lock; empty: the executable's file name
        std::string OutputFolder; // where Step 1 writes settings files; empty: the current directory
        // The ports the link uses; null: the system's, as the INI's "Ports" section names them.
        platform::IPortProvider* Ports = nullptr;
        // The USB records the device search reads; null: the system's.
        std::function<std::vector<platform::UsbDeviceRecord>()> ListDevices;
        // How long the upgrade waits for the device to restart after its firmware.
        double ReplugTimeoutSeconds = 120;
        // Opens a report or the journal page; null: the system's browser (OpenInBrowser).
        std::function<void(const std::string& path)> OpenDocument;
    };

    TMainFormHost(const TMainFormHost&) = delete;
    TMainFormHost& operator=(const TMainFormHost&) = delete;

    bool AutoSearch = true;

    // Called when the program may end: the window was closed and no step runs any more.
    std::function<void()> OnFinished;

    // False when another copy of the program already runs: this one shows itself, runs its start-up and ends.
    bool FirstInstance() const { return JustOne1 && JustOne1->Acquired(); }
    bool StepRunning() const { return stepRunning_; }
    bool Closed() const { return closed_; }
    // The front end heard that the computer is going to sleep: a step under way ends with its failure saying so.
    void NoteSuspended() { suspended_ = stepRunning_ || suspended_; }
    // The link object, created at start-up; null before.
    TKX_RS* Link() const { return link_.get(); }
    const std::string& IniPath() const { return options_.IniPath; }

    void FormShow();
    void FormClose();
    void cbAutoClick();
    void bRS232Click();
    void bGetParamsClick();
    void bLoadProgClick();
    void bSetParamsClick();
    // The one-run upgrade ("Обновить прошивку с сохранением настроек..."): its button under Step 1 and the
    // window's command of the same name. A job like the steps: refused while one runs.
    void miUpgradeClick();
    // The service report of the last job of the journal, and the journal page of its last jobs, in the browser;
    // a journal that is off or empty is said in an information box.
    void miLastReportClick();
    void miJournalClick();
    // A control or command of MainFormActions was used.
    void Act(const TMainFormAction& action);

protected:
    // The step host belongs to the window and is only used once the window has started.
    TMainFormHost(Options options, IStepHost& host);
    virtual ~TMainFormHost();

    // The first showing of the window runs the start-up; true then, false on every later showing.
    bool FirstShow();
    // The user closes the window: the settings are saved (by the first copy only) and the program ends, at once
    // or after the step that runs.
    void CloseRequested();

    // What only the window can do.
    virtual IPlacementWindow& Placement() = 0;
    virtual bool AutoChecked() const = 0;
    virtual void SetAutoChecked(bool checked) = 0;
    // The switch, the step buttons and the upgrade command are available when idle; the port choice only without
    // auto-search as well.
    virtual void EnableControls(bool idle, bool portChoice) = 0;
    // Hides the window once it is closed (a toolkit that hides it itself does nothing).
    virtual void HideClosed() = 0;
    // Runs an action under the front end's failure report.
    virtual void Guarded(const std::function<void()>& action) = 0;
    // Opens a local HTML file in the system's browser.
    virtual void OpenInBrowser(const std::string& path) = 0;

private:
    // The files the user chose for a step, noted for its journal line on their way to the step.
    class TChosenFiles : public IStepHost {
    public:
        explicit TChosenFiles(IStepHost& host) : host_(host) {}
        bool ChooseFirmwareFile(std::string& path) override;
        bool ChooseSettingsFile(std::string& path) override;
        std::vector<uint8_t> ReadChosenFile(const std::string& path, FileKind kind) override;
        std::string Firmware;
        std::string Settings;
        std::vector<uint8_t> FirmwareBytes; // the firmware as the step read it; empty before

    private:
        IStepHost& host_;
    };

    // `job` names the step in the journal as kxctl names the same job.
    void RunStep(StepResult (TMaintenance::*step)(), const char* job);
    [[noreturn]] void StepFailed(const std::string& job, const std::exception& e);
    // Runs one job of the window: refused while another runs, the controls disabled meanwhile, and the program
    // ended after it when the window was closed in the meantime.
    void RunJob(const std::function<void()>& job);
    void Upgrade();
    // Offers the newest unfinished run of the device the window would reach: true with `options` set to go on
    // from it or to start afresh, false when the user ends the run here.
    bool ChooseUnfinishedRun(UpgradeOptions& options);
    // The device the window would reach now (by automatic search or by the port chosen), as the journal and the
    // upgrade's states name it; nothing is opened.
    void DeviceInSight(std::string& instance, std::string& portPath, int& port) const;
    // The newest copy of the settings of the device of the job that runs, as the journal knows it.
    std::string SettingsCopy(std::optional<std::chrono::seconds> maxAge = std::nullopt) const;
    // The line a failure box of the step `job` adds after its text: for the failure the step is showing, or
    // for one that left it; empty when none.
    std::string NextStepAfter(const std::string& job) const;
    // Step 2's question when the journal knows no fresh copy of the device's settings; true to go on.
    bool ConfirmWithoutCopy();
    // `next` follows a failure before the backup on a line of its own.
    void ReportUpgrade(const UpgradeReport& report, const std::string& error, bool firmwareLoaded,
                       const std::string& next);
    void UpdateControls();
    // The journal line of the job that runs: begun with the job, noted as it learns its facts, written once when
    // it ends. A journal that cannot be written is said once in the program's life; the job's result stands.
    void BeginJournal(const char* job);
    void NoteConnected(const IdentifyReply& device);
    void NoteStep(const char* job, const StepResult& result, const std::string& shownError);
    void NoteUpgrade(const UpgradeOptions& options, const UpgradeReport& report, const std::string& error);
    void FinishJournal(const char* outcome, const std::string& message);
    // The report line of the upgrade's last box after `before`: the report's path, or why it was not written;
    // empty for none.
    std::string ReportLine(const char* before) const;
    void OpenPage(const std::string& path, const std::string& why);

    Options options_;
    IStepHost& host_;
    TChosenFiles chosen_{host_};
    std::string journalPath_; // empty: the journal is off
    std::unique_ptr<journal::JobRecord> jobEntry_; // null while no job runs
    std::chrono::steady_clock::time_point jobStart_;
    bool journalWarned_ = false;
    bool leaveReport_ = false; // the job that ends leaves its report beside its settings file (an upgrade)
    std::string report_;       // that report's path
    std::string reportError_;  // why it could not be written
    std::unique_ptr<platform::SingleInstanceLock> JustOne1;
    // Declared in the order of creation: the link uses the ports, the jobs use the link.
    std::unique_ptr<platform::SystemPortProvider> systemPorts_;
    std::unique_ptr<TKX_RS> link_;
    std::unique_ptr<TMaintenance> maintenance_;
    std::optional<StepResult> failing_; // the failure the step that runs is showing
    bool firmwareLoaded_ = false; // a Step 2 of this window ended done and no Step 3 has since
    bool started_ = false;
    bool stepRunning_ = false;
    bool closed_ = false;
    bool suspended_ = false; // the computer slept during the step that runs
};

// What the user acts on in the main window, by its name in forms::MainForm (a control, or a command of the
// window): the handler it runs and when it is available. The front ends connect their controls through this table.
struct TMainFormAction {
    const char* Name;
    void (TMainFormHost::*Click)();
    bool Guarded;    // run under the failure report; a step reports its own failures
    bool PortChoice; // available for the manual port choice only (auto-search off); the others whenever idle

    bool Available(bool idle, bool portChoice) const { return PortChoice ? portChoice : idle; }
};

inline constexpr TMainFormAction MainFormActions[] = {
    {"cbAuto", &TMainFormHost::cbAutoClick, true, false},
    {"bRS232", &TMainFormHost::bRS232Click, true, true},
    {"bGetParams", &TMainFormHost::bGetParamsClick, false, false},
    {"bLoadProg", &TMainFormHost::bLoadProgClick, false, false},
    {"bSetParams", &TMainFormHost::bSetParamsClick, false, false},
    {"bUpgrade", &TMainFormHost::miUpgradeClick, false, false},
    {"miUpgrade", &TMainFormHost::miUpgradeClick, false, false},
    {"miLastReport", &TMainFormHost::miLastReportClick, true, false},
    {"miJournal", &TMainFormHost::miJournalClick, true, false},
};

// The action of that name; null for a control the user does not act on (a label, a group box).
const TMainFormAction* FindMainFormAction(std::string_view name);

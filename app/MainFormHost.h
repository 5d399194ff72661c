#pragma once
#include <functional>
#include <memory>
#include <string>

#include "app/Maintenance.h"
#include "platform/PortTable.h"
#include "platform/Process.h"
#include "util/IniFls.h"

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
    // The switch and the step buttons are enabled when idle; the port choice only without auto-search as well.
    virtual void EnableControls(bool idle, bool portChoice) = 0;
    // Hides the window once it is closed (a toolkit that hides it itself does nothing).
    virtual void HideClosed() = 0;
    // Runs an action under the front end's failure report.
    virtual void Guarded(const std::function<void()>& action) = 0;

private:
    void RunStep(StepResult (TMaintenance::*step)());
    void UpdateControls();

    Options options_;
    IStepHost& host_;
    std::unique_ptr<platform::SingleInstanceLock> JustOne1;
    // Declared in the order of creation: the link uses the ports, the jobs use the link.
    std::unique_ptr<platform::SystemPortProvider> systemPorts_;
    std::unique_ptr<TKX_RS> link_;
    std::unique_ptr<TMaintenance> maintenance_;
    bool started_ = false;
    bool stepRunning_ = false;
    bool closed_ = false;
};

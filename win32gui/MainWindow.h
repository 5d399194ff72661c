#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "app/Maintenance.h"
#include "platform/PortTable.h"
#include "platform/Process.h"
#include "win32gui/WinForm.h"
#include "win32gui/WinLinkDialogs.h"
#include "win32gui/WinStepHost.h"
#include "win32gui/WinUserIO.h"

namespace wingui {

// The main window: the auto-search switch, the manual port choice and the three step buttons. The steps
// themselves run in TMaintenance; the window hosts them, one at a time.
class TWinMainForm {
public:
    static constexpr wchar_t ClassName[] = L"KxServiceMainWindow";

    struct Options {
        std::string IniPath;      // empty: beside the executable (TMIniFile::DefaultPath)
        std::string InstanceName; // name of the single-instance lock; empty: the executable's file name
        std::string OutputFolder; // where Step 1 writes settings files; empty: the current directory
        // The ports the link uses; null: the system's, as the INI's "Ports" section names them.
        platform::IPortProvider* Ports = nullptr;
    };

    TWinMainForm();
    explicit TWinMainForm(Options options);
    ~TWinMainForm();
    TWinMainForm(const TWinMainForm&) = delete;
    TWinMainForm& operator=(const TWinMainForm&) = delete;

    HWND Handle() const { return window_; }
    TWinForm& Form() { return *form_; }

    HWND cbAuto = nullptr;
    HWND bRS232 = nullptr;
    HWND GroupBox1 = nullptr;
    HWND Label2 = nullptr;
    HWND bGetParams = nullptr;
    HWND GroupBox2 = nullptr;
    HWND Label3 = nullptr;
    HWND bLoadProg = nullptr;
    HWND GroupBox4 = nullptr;
    HWND Label1 = nullptr;
    HWND bSetParams = nullptr;
    HWND Image1 = nullptr;

    bool AutoSearch = true;

    // Called when the program may end: the window was closed and no step runs any more.
    std::function<void()> OnFinished;

    // Shows the window; the first time also runs the start-up (settings, link) and centres it.
    void Show(int how = SW_SHOWNORMAL);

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

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Command(HWND control);
    void CloseWindow();
    void CreateControls();
    void RunStep(StepResult (TMaintenance::*step)());
    void UpdateControls();

    Options options_;
    TWinUserInterfaceScope userInterface_;
    TWinLinkDialogsScope linkDialogs_;
    TWinStepHost host_;
    std::unique_ptr<platform::SingleInstanceLock> JustOne1;
    HWND window_ = nullptr;
    std::unique_ptr<TWinForm> form_;
    HBITMAP banner_ = nullptr;
    // Declared in the order of creation: the link uses the ports, the jobs use the link.
    std::unique_ptr<platform::SystemPortProvider> systemPorts_;
    std::unique_ptr<TKX_RS> link_;
    std::unique_ptr<TMaintenance> maintenance_;
    bool started_ = false;
    bool stepRunning_ = false;
    bool closed_ = false;
};

} // namespace wingui

#pragma once
// The main window: the auto-search switch, the manual port choice and the three step buttons, and the one-run
// upgrade as a command of the window (its context menu, Ctrl+U, its system menu). The steps themselves run in
// TMaintenance; the rules of the window are TMainFormHost's, its controls those of forms::MainForm, found by
// their names there; this class draws it with Win32.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32gui/WinForm.h"
#include "win32gui/WinLinkDialogs.h"
#include "win32gui/WinMenuItem.h"
#include "win32gui/WinPlacement.h"
#include "win32gui/WinStepHost.h"
#include "window/MainFormHost.h"
#include "window/WindowUserIO.h"

namespace wingui {

class TWinMainForm : public TMainFormHost {
public:
    static constexpr wchar_t ClassName[] = L"KxServiceMainWindow";

    using Options = TMainFormHost::Options;

    TWinMainForm();
    explicit TWinMainForm(Options options);
    ~TWinMainForm() override;

    HWND Handle() const { return window_; }
    TWinForm& Form() { return *form_; }
    // The control of that name in forms::MainForm.
    HWND Get(std::string_view name) const { return form_->Get(name); }

    // Shows the window; the first time also runs the start-up (settings, link) and centres it.
    void Show(int how = SW_SHOWNORMAL);

    // The window's commands (forms::MainForm.Commands) as menu entries: their context menu, the command id of
    // one in it (WM_COMMAND) and in the system menu (WM_SYSCOMMAND); 0 for a name the form does not have.
    HMENU ContextMenu() const { return contextMenu_ ? contextMenu_->Menu() : nullptr; }
    UINT ContextCommandId(const std::string& name) const;
    UINT SystemCommandId(const std::string& name) const;

protected:
    IPlacementWindow& Placement() override { return *placement_; }
    bool AutoChecked() const override;
    void SetAutoChecked(bool checked) override;
    void EnableControls(bool idle, bool portChoice) override;
    void HideClosed() override;
    void Guarded(const std::function<void()>& action) override;
    void OpenInBrowser(const std::string& path) override;

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Command(HWND control);
    void CreateControls();
    void CreateCommands();
    void RunCommand(const std::string& name);
    void ShowContextMenu(LPARAM at);
    LRESULT QueryEndSession();
    void SaveSettingsQuietly();

    struct CommandEntry {
        std::string Name;
        TWinMenuItem* Item = nullptr; // in the context menu
        UINT SystemId = 0;
    };

    TUserInterfaceScope<TWindowUserInterface> userInterface_;
    TLinkDialogsScope<TWinLinkDialogs> linkDialogs_;
    TWinStepHost host_;
    HWND window_ = nullptr;
    std::unique_ptr<TWinPlacement> placement_;
    std::unique_ptr<TWinForm> form_;
    HBITMAP banner_ = nullptr;
    std::unique_ptr<TWinMenuItem> contextMenu_;
    std::vector<CommandEntry> commands_;
    bool blockingShutdown_ = false; // a reason to block the shutdown is registered for the step that runs
};

} // namespace wingui

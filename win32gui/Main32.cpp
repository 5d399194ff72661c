#include "win32gui/Main32.h"

#include <shellapi.h>
#include <windowsx.h>

#include "app/ServiceReport.h"
#include "forms/Forms.h"
#include "platform/WideText.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"
#include "win32gui/Resources.h"
#include "win32gui/WinControls.h"
#include "win32gui/WinMenuItem.h"
#include "win32gui/WinMessagePump.h"
#include "win32gui/WinPlacement.h"

namespace wingui {

namespace {

// Command ids of the window's entries in its system menu: below the system's own (0xF000 and up), with the low
// four bits clear, which the system keeps for itself in WM_SYSCOMMAND.
constexpr UINT FirstSystemCommand = 0x0100;
constexpr UINT SystemCommandStep = 0x0010;

void RegisterMainClass(WNDPROC procedure) {
    static bool registered = false;
    if (registered)
        return;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(KX_IDI_APP));
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszClassName = TWinMainForm::ClassName;
    if (!RegisterClassExW(&windowClass))
        throw std::runtime_error("cannot register the main window's class");
    registered = true;
}

} // namespace

TWinMainForm::TWinMainForm() : TWinMainForm(Options{}) {}

TWinMainForm::TWinMainForm(Options options) : TMainFormHost(std::move(options), host_) {
    RegisterMainClass(&TWinMainForm::Procedure);
    window_ = CreateWindowExW(FrameExStyle(forms::MainForm.Frame), ClassName, L"", FrameStyle(forms::MainForm.Frame),
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (!window_)
        throw std::runtime_error("cannot create the main window");
    // Messages before this one go to the system's default handling; the window has no controls yet.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetMainWindow(window_);
    AddDialogWindow(window_);
    host_.SetOwner(window_);
    // Beside the program, or where Step 1 writes when the program's folder is read-only (an installed package).
    host_.FirmwareFolder = WorkFolder();
    placement_ = std::make_unique<TWinPlacement>(window_);
    CreateControls();
    CreateCommands();
}

TWinMainForm::~TWinMainForm() {
    RemoveDialogWindow(window_);
    if (MainWindow() == window_)
        SetMainWindow(nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    form_.reset();
    commands_.clear();
    if (HMENU menu = ContextMenu()) {
        contextMenu_.reset();
        DestroyMenu(menu);
    }
    DestroyWindow(window_);
    if (banner_)
        DeleteObject(banner_);
}

void TWinMainForm::CreateControls() {
    form_ = std::make_unique<TWinForm>(window_, forms::MainForm);
    // The banner is the one image file of forms/, which the Qt front end shows as well.
    banner_ = static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(KX_IDB_BANNER), IMAGE_BITMAP,
                                              0, 0, LR_CREATEDIBSECTION));
    SetPicture(Get("Image1"), banner_);
}

// Each command of the form once in the context menu, with its key, and once more in the system menu (Alt+Space).
void TWinMainForm::CreateCommands() {
    contextMenu_ = std::make_unique<TWinMenuItem>(CreatePopupMenu(), forms::MainForm.Name);
    HMENU system = GetSystemMenu(window_, FALSE);
    if (system && !forms::MainForm.Commands.empty())
        AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
    UINT systemId = FirstSystemCommand;
    for (const forms::Command& command : forms::MainForm.Commands) {
        auto* item = static_cast<TWinMenuItem*>(contextMenu_->AddItem(command.Caption));
        item->SetShortCut(command.ShortCut);
        const std::string name = command.Name;
        item->SetOnClick([this, name] {
            // The key comes through the program's one message pump: only the main window itself takes it, not a
            // dialog over it (the port choice) nor the progress window.
            if (GetActiveWindow() == window_)
                RunCommand(name);
        });
        if (system)
            AppendMenuW(system, MF_STRING, systemId,
                        platform::Wide(std::string(command.Caption) + "\t" + command.ShortCut).c_str());
        commands_.push_back({name, item, systemId});
        systemId += SystemCommandStep;
    }
}

void TWinMainForm::RunCommand(const std::string& name) {
    if (const TMainFormAction* action = FindMainFormAction(name))
        Act(*action);
}

UINT TWinMainForm::ContextCommandId(const std::string& name) const {
    for (const CommandEntry& entry : commands_)
        if (entry.Name == name)
            return entry.Item->CommandId();
    return 0;
}

UINT TWinMainForm::SystemCommandId(const std::string& name) const {
    for (const CommandEntry& entry : commands_)
        if (entry.Name == name)
            return entry.SystemId;
    return 0;
}

// At the pointer for a right click; for the keyboard's menu key (no position), at the window's top left corner.
void TWinMainForm::ShowContextMenu(LPARAM at) {
    POINT point{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
    if (at == -1) {
        point = {0, 0};
        ClientToScreen(window_, &point);
    }
    // The entry chosen comes back as WM_COMMAND once the menu has closed.
    TrackPopupMenu(ContextMenu(), TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, point.x, point.y, 0, window_,
                   nullptr);
}

LRESULT CALLBACK TWinMainForm::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<TWinMainForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(window, message, wParam, lParam);
    return self->Handle(message, wParam, lParam);
}

LRESULT TWinMainForm::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        if (lParam && HIWORD(wParam) == BN_CLICKED)
            Command(reinterpret_cast<HWND>(lParam));
        else if (!lParam && HIWORD(wParam) == 0)
            RunGuarded([wParam] { TWinMenuItem::Dispatch(LOWORD(wParam)); });
        return 0;
    case WM_CONTEXTMENU:
        ShowContextMenu(lParam);
        return 0;
    case WM_SYSCOMMAND:
        for (const CommandEntry& entry : commands_)
            if ((wParam & 0xFFF0) == entry.SystemId) {
                RunCommand(entry.Name);
                return 0;
            }
        return DefWindowProcW(window_, message, wParam, lParam);
    case WM_CLOSE:
        CloseRequested();
        return 0;
    case WM_QUERYENDSESSION:
        return QueryEndSession();
    case WM_POWERBROADCAST:
        // The lid or the power button sends the computer to sleep whatever a program asked; the step's line to
        // the device is gone when it wakes, and its failure says why.
        if (wParam == PBT_APMSUSPEND)
            NoteSuspended();
        return TRUE;
    case WM_ENDSESSION:
        // The session ends once this returns: the settings are saved now or never. During a step the answer
        // above was no; a session ended all the same was forced past it, and the step's link is left alone.
        if (wParam && !StepRunning() && FirstInstance())
            SaveSettingsQuietly();
        return 0;
    case WM_DPICHANGED:
        form_->Rescale(HIWORD(wParam), reinterpret_cast<const RECT*>(lParam));
        return 0;
    default:
        return DefWindowProcW(window_, message, wParam, lParam);
    }
}

// Shutting down or logging off in the middle of a step leaves the device half flashed, or with its settings reset
// and not yet written back: the window says no while a step runs, and yes otherwise. Why is said by the shutdown
// reason the step gave this window when it started (EnableControls): Windows shows it only when it was there
// before the shutdown began, and only for a visible window, which the main window stays for the whole step.
LRESULT TWinMainForm::QueryEndSession() {
    return StepRunning() ? FALSE : TRUE;
}

// No box while the session ends: nobody would see it, and the system would end the program over it.
void TWinMainForm::SaveSettingsQuietly() {
    try {
        FormClose();
    } catch (...) {
    }
}

void TWinMainForm::Command(HWND control) {
    if (const forms::Control* clicked = form_->ControlOf(control))
        if (const TMainFormAction* action = FindMainFormAction(clicked->Name))
            Act(*action);
}

void TWinMainForm::Show(int how) {
    // Placed before it appears, so that it is not seen first at the system's default place and then moved.
    if (!IsWindowVisible(window_))
        CentreOnScreen(window_);
    ShowWindow(window_, how);
    UpdateWindow(window_);
    if (FirstShow())
        CentreOnScreen(window_);
}

bool TWinMainForm::AutoChecked() const {
    return Button_GetCheck(Get("cbAuto")) == BST_CHECKED;
}

void TWinMainForm::SetAutoChecked(bool checked) {
    Button_SetCheck(Get("cbAuto"), checked ? BST_CHECKED : BST_UNCHECKED);
}

void TWinMainForm::EnableControls(bool idle, bool portChoice) {
    // A step gives a shutdown its reason when it starts and takes it back when it ends.
    if (idle && blockingShutdown_) {
        ShutdownBlockReasonDestroy(window_);
        blockingShutdown_ = false;
    } else if (!idle && !blockingShutdown_) {
        blockingShutdown_ = ShutdownBlockReasonCreate(window_, platform::Wide(MsgKeepAwake).c_str()) != FALSE;
    }
    HMENU system = GetSystemMenu(window_, FALSE);
    for (const TMainFormAction& action : MainFormActions) {
        const bool enabled = action.Available(idle, portChoice);
        if (!forms::MainForm.HasCommand(action.Name)) {
            EnableWindow(Get(action.Name), enabled);
            continue;
        }
        const UINT state = MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED);
        EnableMenuItem(ContextMenu(), ContextCommandId(action.Name), state);
        if (system)
            EnableMenuItem(system, SystemCommandId(action.Name), state);
    }
}

void TWinMainForm::HideClosed() {
    ShowWindow(window_, SW_HIDE);
}

void TWinMainForm::Guarded(const std::function<void()>& action) {
    RunGuarded(action);
}

// The page goes to whatever program the user's system opens .html files with.
void TWinMainForm::OpenInBrowser(const std::string& path) {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(window_, L"open", platform::Wide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are the system's error codes.
    if (result <= 32)
        ShowError(report::BrowserFailureText(path, "код " + std::to_string(result)));
}

} // namespace wingui

/*
 * Runs the program's main window: it builds the window, turns button clicks into maintenance steps
 * run one at a time, and keeps settings in the INI file between runs. Procedure finds the object
 * through the window's user data and passes messages to Handle, and clicks go on through Command
 * to the click handlers. The constructor makes only the window and its controls; the first Show
 * creates the link and the maintenance object, so a step asked for earlier does nothing.
 * stepRunning_ and closed_ together decide when OnFinished is called: at closing if idle,
 * otherwise when the running step returns.
 */
#include "win32gui/MainWindow.h"

#include <windowsx.h>

#include "forms/Forms.h"
#include "link/AccessGate.h"
#include "util/IniFls.h"
#include "util/IniPorts.h"
#include "util/ProcHelpers.h"
#include "win32gui/Resources.h"
#include "win32gui/WinMenuItem.h"
#include "win32gui/WinPlacement.h"

namespace wingui {

namespace {

// A window class stays registered for the whole process, so later windows skip this. The flag is
// set only after success, so a call after a failed one tries again.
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

// Empty options get their defaults first, because the lock below and later the start-up read them
// from options_.
TWinMainForm::TWinMainForm(Options options) : options_(std::move(options)) {
    if (options_.IniPath.empty())
        options_.IniPath = TMIniFile::DefaultPath();
    if (options_.InstanceName.empty())
        options_.InstanceName = ExeFileName();
    JustOne1 = std::make_unique<platform::SingleInstanceLock>(options_.InstanceName);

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
    CreateControls();
}

// User data is cleared before DestroyWindow, so the messages sent while the window goes down get
// the default handling instead of reaching an object that is half gone. The banner is deleted last
// because the picture control only borrows it.
TWinMainForm::~TWinMainForm() {
    RemoveDialogWindow(window_);
    if (MainWindow() == window_)
        SetMainWindow(nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    form_.reset();
    DestroyWindow(window_);
    if (banner_)
        DeleteObject(banner_);
}

// The handles are kept because Command tells the buttons apart by comparing them. The names have
// to match those in forms::MainForm.
void TWinMainForm::CreateControls() {
    form_ = std::make_unique<TWinForm>(window_, forms::MainForm);
    cbAuto = form_->Get("cbAuto");
    bRS232 = form_->Get("bRS232");
    GroupBox1 = form_->Get("GroupBox1");
    Label2 = form_->Get("Label2");
    bGetParams = form_->Get("bGetParams");
    GroupBox2 = form_->Get("GroupBox2");
    Label3 = form_->Get("Label3");
    bLoadProg = form_->Get("bLoadProg");
    GroupBox4 = form_->Get("GroupBox4");
    Label1 = form_->Get("Label1");
    bSetParams = form_->Get("bSetParams");
    Image1 = form_->Get("Image1");
    // LR_CREATEDIBSECTION keeps the pixel format of the image instead of converting it to the
    // display's; PaintPicture draws only 32-bit bitmaps.
    banner_ = static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(KX_IDB_BANNER), IMAGE_BITMAP,
                                              0, 0, LR_CREATEDIBSECTION));
    SetPicture(Image1, banner_);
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
        // A control's notification carries its handle in lParam. A menu choice has zero there and
        // in the high word of wParam; an accelerator has 1 in the high word and is dropped.
        if (lParam && HIWORD(wParam) == BN_CLICKED)
            Command(reinterpret_cast<HWND>(lParam));
        else if (!lParam && HIWORD(wParam) == 0)
            RunGuarded([wParam] { TWinMenuItem::Dispatch(LOWORD(wParam)); });
        return 0;
    // Not passed on to DefWindowProcW, which would destroy the window. Closing only hides it; the
    // destructor destroys it.
    case WM_CLOSE:
        CloseWindow();
        return 0;
    case WM_DPICHANGED:
        form_->Rescale(HIWORD(wParam), reinterpret_cast<const RECT*>(lParam));
        return 0;
    default:
        return DefWindowProcW(window_, message, wParam, lParam);
    }
}

// The step buttons need no guard here, since RunStep puts its own around the step. Clicks from
// other controls are ignored.
void TWinMainForm::Command(HWND control) {
    if (control == cbAuto)
        RunGuarded([this] { cbAutoClick(); });
    else if (control == bRS232)
        RunGuarded([this] { bRS232Click(); });
    else if (control == bGetParams)
        bGetParamsClick();
    else if (control == bLoadProg)
        bLoadProgClick();
    else if (control == bSetParams)
        bSetParamsClick();
}

void TWinMainForm::Show(int how) {
    ShowWindow(window_, how);
    UpdateWindow(window_);
    if (started_)
        return;
    // Set before the start-up runs, so that a Show arriving during it, or after it failed, does
    // not start it again.
    started_ = true;
    RunGuarded([this] { FormShow(); });
    // Comes after FormShow has read the stored placement, so the centre wins over the stored
    // position.
    CentreOnScreen(window_);
}

void TWinMainForm::FormShow() {
    ChangeToExeFolder();

    // The port table has to be complete before the link scans its ports for the first time.
    platform::IPortProvider* ports = options_.Ports;
    if (!ports) {
        systemPorts_ = std::make_unique<platform::SystemPortProvider>(PortTableFromIni(options_.IniPath));
        ports = systemPorts_.get();
    }
    link_ = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{ports, nullptr});
    link_->SetLineMode(0);
    maintenance_ = std::make_unique<TMaintenance>(*link_, host_);
    maintenance_->OutputFolder = options_.OutputFolder;
    // Serves as the default for ReadBool below, so automatic search is on when the INI has no such
    // entry.
    AutoSearch = true;
    {
        TMIniFile ini(options_.IniPath);
        link_->LoadSettings(ini);
        AutoSearch = ini.ReadBool("Common", "Auto", AutoSearch);
        // Only the state is honoured: the window opens centred whatever position was stored.
        TWinPlacement placement(window_);
        ini.ReadFormPlacement("MainWindow", placement);
    }
    // The gate's password lives in the same INI; this program opens the gate outright.
    SetAccessStorePath(options_.IniPath);
    AccessGranted = true;
    host_.FirmwareFolder = ExeFolder();
    // Set after LoadSettings, so that these two values hold whatever the INI brought in.
    link_->SetBaudRate(115200);
    link_->SetActive(false);
    // Setting the check mark by code sends no click notification, so cbAutoClick does not run and
    // UpdateControls has to be called here.
    Button_SetCheck(cbAuto, AutoSearch ? BST_CHECKED : BST_UNCHECKED);
    UpdateControls();
}

// May be called again after closing: closed_ keeps the settings from being written twice. With a
// step running, OnFinished is left to RunStep.
void TWinMainForm::CloseWindow() {
    // A copy that is not the first one leaves the settings to the copy that is.
    if (!closed_ && FirstInstance())
        RunGuarded([this] { FormClose(); });
    closed_ = true;
    ShowWindow(window_, SW_HIDE);
    // A running step still holds the link and the progress window: the program ends after it.
    if (!stepRunning_ && OnFinished)
        OnFinished();
}

void TWinMainForm::FormClose() {
    ChangeToExeFolder();
    TMIniFile ini(options_.IniPath);
    // There is no link if the window closes before its start-up; the other settings are written
    // all the same.
    if (link_)
        link_->SaveSettings(ini);
    ini.WriteBool("Common", "Auto", AutoSearch);
    TWinPlacement placement(window_);
    ini.WriteFormPlacement("MainWindow", placement);
}

// The new value reaches TMaintenance only when the next step starts, as RunStep copies it then.
void TWinMainForm::cbAutoClick() {
    AutoSearch = Button_GetCheck(cbAuto) == BST_CHECKED;
    UpdateControls();
}

// Does nothing before the start-up, when there is no link, or during a step, which is using it.
void TWinMainForm::bRS232Click() {
    if (!link_ || stepRunning_)
        return;
    link_->SelectPort(nullptr);
    link_->SetActive(false);
}

void TWinMainForm::bGetParamsClick() {
    RunStep(&TMaintenance::GetParams);
}

void TWinMainForm::bLoadProgClick() {
    RunStep(&TMaintenance::LoadProg);
}

void TWinMainForm::bSetParamsClick() {
    RunStep(&TMaintenance::SetParams);
}

void TWinMainForm::RunStep(StepResult (TMaintenance::*step)()) {
    // Steps share the link and the progress window, so a second one must wait for the first to end.
    if (!maintenance_ || stepRunning_)
        return;
    stepRunning_ = true;
    UpdateControls();
    // An exception would leave the lambda early, so the reset of stepRunning_ stands after the
    // guarded call, not inside it.
    RunGuarded([this, step] {
        maintenance_->AutoSearch = AutoSearch;
        (maintenance_.get()->*step)();
    });
    stepRunning_ = false;
    UpdateControls();
    // The window was closed during the step, and CloseWindow held back the end of the program
    // until now.
    if (closed_ && OnFinished)
        OnFinished();
}

// The manual port button also needs automatic search to be off: when idle with AutoSearch set, it
// alone stays disabled.
void TWinMainForm::UpdateControls() {
    const bool idle = !stepRunning_;
    EnableWindow(cbAuto, idle);
    EnableWindow(bRS232, idle && !AutoSearch);
    EnableWindow(bGetParams, idle);
    EnableWindow(bLoadProg, idle);
    EnableWindow(bSetParams, idle);
}

} // namespace wingui

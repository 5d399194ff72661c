/*
 * Carries the Win32 side of message boxes, event pumping and the progress window, which share
 * state held here: the registered dialog windows, the main window and the newest progress form.
 * Boxes take their owner from that state and run under a hook that adjusts them. The pump tries
 * menu shortcuts, then the dialog manager, then plain dispatch. A progress form registers itself
 * on construction, and nested forms must be freed in reverse order of creation. SetMainWindow has
 * to come before the first progress form if that form is to be owned by the main window.
 */
#include "win32gui/WinUserIO.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "forms/Forms.h"
#include "platform/win32/WinText.h"
#include "win32gui/WinMenuItem.h"

namespace wingui {

using platform::win32::Wide;

namespace {

std::vector<HWND>& DialogWindows() {
    static std::vector<HWND> windows;
    return windows;
}

HWND& MainWindowHandle() {
    static HWND window = nullptr;
    return window;
}

TWinProgressForm*& CurrentProgress() {
    static TWinProgressForm* current = nullptr;
    return current;
}

// Boxes stack over the progress window while a step runs, else over whatever window of the program is
// active, else over the main window.
HWND BoxOwner() {
    // A progress form that exists but is not shown yet is passed over, so a box does not stack
    // over an invisible window.
    if (TWinProgressForm* progress = TWinProgressForm::Current(); progress && IsWindowVisible(progress->Window()))
        return progress->Window();
    if (HWND active = GetActiveWindow())
        return active;
    return MainWindow();
}

// The system's message box cannot be given button texts or told that Esc means No; a hook sees the box appear
// and adjusts it before the user does.
struct BoxHook {
    HHOOK Hook = nullptr;
    UINT Type = 0;
};
// One slot per thread: Hook is non-null only from installation until the first dialog is activated
// or MessageBoxW returns.
thread_local BoxHook boxHook;

LRESULT CALLBACK EscMeansNo(HWND box, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    // The dialog manager turns Esc into a WM_COMMAND with IDCANCEL, though a Yes/No box has no
    // such button; ending the dialog here makes MessageBoxW return IDNO.
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
        EndDialog(box, IDNO);
        return 0;
    }
    if (message == WM_NCDESTROY)
        RemoveWindowSubclass(box, EscMeansNo, 1);
    return DefSubclassProc(box, message, wParam, lParam);
}

LRESULT CALLBACK BoxCreated(int code, WPARAM wParam, LPARAM lParam) {
    const HHOOK hook = boxHook.Hook;
    if (code == HCBT_ACTIVATE) {
        auto box = reinterpret_cast<HWND>(wParam);
        wchar_t className[16] = {};
        GetClassNameW(box, className, 16);
        // HCBT_ACTIVATE comes for other windows of the thread too. #32770 is the system's dialog
        // class; a window of another class leaves the hook in place for the next activation.
        if (std::wstring(className) == L"#32770") {
            SetDlgItemTextW(box, IDOK, Wide(forms::Messages.Ok).c_str());
            SetDlgItemTextW(box, IDYES, Wide(forms::Messages.Yes).c_str());
            SetDlgItemTextW(box, IDNO, Wide(forms::Messages.No).c_str());
            if ((boxHook.Type & MB_TYPEMASK) == MB_YESNO)
                SetWindowSubclass(box, EscMeansNo, 1, 0);
            UnhookWindowsHookEx(boxHook.Hook);
            boxHook.Hook = nullptr;
        }
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

} // namespace

int ShowMessageBox(HWND owner, const std::string& caption, const std::string& text, UINT type) {
    boxHook.Type = type;
    // With no owner to disable, MB_TASKMODAL disables the thread's top-level windows instead, so
    // the box is still modal.
    boxHook.Hook = SetWindowsHookExW(WH_CBT, BoxCreated, nullptr, GetCurrentThreadId());
    const int pressed =
        MessageBoxW(owner, Wide(text).c_str(), Wide(caption).c_str(), type | (owner ? 0u : MB_TASKMODAL));
    if (boxHook.Hook) {
        UnhookWindowsHookEx(boxHook.Hook);
        boxHook.Hook = nullptr;
    }
    return pressed;
}

void AddDialogWindow(HWND window) {
    DialogWindows().push_back(window);
}

void RemoveDialogWindow(HWND window) {
    auto& windows = DialogWindows();
    windows.erase(std::remove(windows.begin(), windows.end(), window), windows.end());
}

void DispatchMessageOf(MSG& message) {
    // Shortcuts come first so that they also work while a registered dialog has the focus, where
    // the dialog manager may consume the key.
    if (TWinMenuItem::HandleShortCut(message))
        return;
    // Keyboard messages go to the focused control, while the registered handle is its top-level
    // window; GA_ROOT climbs from one to the other. Thread messages have no window.
    const HWND root = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    const auto& windows = DialogWindows();
    if (root && std::find(windows.begin(), windows.end(), root) != windows.end() && IsDialogMessageW(root, &message))
        return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

bool PumpPendingMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        DispatchMessageOf(message);
    }
    return true;
}

void SetMainWindow(HWND window) {
    MainWindowHandle() = window;
}

HWND MainWindow() {
    return MainWindowHandle();
}

TWinProgressForm::TWinProgressForm() : TWinDialog(forms::ProgressForm) {
    if (!CreateModeless(MainWindow()))
        throw std::runtime_error("cannot create the progress window");
    AddDialogWindow(Window());
    previous_ = CurrentProgress();
    CurrentProgress() = this;
}

TWinProgressForm::~TWinProgressForm() {
    // Current() stops returning this form before its window is destroyed, so BoxOwner does not
    // reach a half-destroyed form.
    CurrentProgress() = previous_;
    RemoveDialogWindow(Window());
    if (Window())
        DestroyWindow(Window());
}

TWinProgressForm* TWinProgressForm::Current() {
    return CurrentProgress();
}

bool TWinProgressForm::Initialise() {
    ProgressLabel = Form().Get("ProgressLabel");
    ProgressGauge = Form().Get("ProgressGauge");
    BitBtn1 = Form().Get("BitBtn1");
    cancelled_ = false;
    return false;
}

bool TWinProgressForm::Cancel() {
    if (IsWindowVisible(BitBtn1) && IsWindowEnabled(BitBtn1))
        cancelled_ = true;
    return false;
}

void TWinProgressForm::Show() {
    ShowWindow(Window(), SW_SHOW);
    SetForegroundWindow(Window());
    // Paints at once instead of waiting until the step next pumps messages.
    UpdateWindow(Window());
}

void TWinProgressForm::SetLabel(const std::string& text) {
    SetWindowTextUtf8(ProgressLabel, text);
}

void TWinProgressForm::SetGaugeVisible(bool visible) {
    ShowWindow(ProgressGauge, visible ? SW_SHOWNA : SW_HIDE);
}

void TWinProgressForm::SetGauge(int percent) {
    SetGaugePercent(ProgressGauge, percent);
}

void TWinProgressForm::SetCancelVisible(bool visible) {
    ShowWindow(BitBtn1, visible ? SW_SHOWNA : SW_HIDE);
}

} // namespace wingui

// The window user seam's boxes, pump and progress window (app/WindowUserIO.h), with Win32.

bool ShowWindowBox(BoxKind kind, const std::string& caption, const std::string& text) {
    const UINT type = kind == BoxKind::Question ? MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1
                      : kind == BoxKind::Error  ? MB_OK | MB_ICONERROR
                                                : MB_OK | MB_ICONINFORMATION;
    return wingui::ShowMessageBox(wingui::BoxOwner(), caption, text, type) == IDYES;
}

void PumpWindowEvents() {
    // The result can be dropped here: PumpPendingMessages has posted WM_QUIT again, so the outer
    // loop still ends.
    wingui::PumpPendingMessages();
}

std::unique_ptr<IProgressView> CreateProgressWindow() {
    return std::make_unique<wingui::TWinProgressForm>();
}

/*
 * Shows the system's message box with the program's own button texts by changing the box from
 * inside while MessageBoxW blocks. ShowMessageBox installs a CBT hook for the thread; the hook
 * relabels the buttons of the first dialog activated, subclasses a Yes/No box so that Esc closes
 * it, and removes itself. ShowWindowBox maps a box kind to style flags and reduces the pressed
 * button to a bool.
 */
#include "win32gui/WinMessageBox.h"

#include <commctrl.h>

#include "forms/Forms.h"
#include "platform/WideText.h"
#include "win32gui/WinMessagePump.h"
#include "window/WindowUserIO.h"

namespace wingui {

using platform::Wide;

namespace {

// The system's message box cannot be given button texts or told that Esc means No; a hook sees the box appear
// and adjusts it before the user does.
struct BoxHook {
    HHOOK Hook = nullptr;
    UINT Type = 0;
};
thread_local BoxHook boxHook;

LRESULT CALLBACK EscMeansNo(HWND box, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
        EndDialog(box, IDNO);
        return 0;
    }
    if (message == WM_NCDESTROY)
        RemoveWindowSubclass(box, EscMeansNo, 1);
    return DefSubclassProc(box, message, wParam, lParam);
}

LRESULT CALLBACK BoxCreated(int code, WPARAM wParam, LPARAM lParam) {
    // Copied first because the branch below clears boxHook.Hook, and CallNextHookEx still runs
    // afterwards.
    const HHOOK hook = boxHook.Hook;
    if (code == HCBT_ACTIVATE) {
        auto box = reinterpret_cast<HWND>(wParam);
        wchar_t className[16] = {};
        GetClassNameW(box, className, 16);
        if (std::wstring(className) == L"#32770") {
            SetDlgItemTextW(box, IDOK, Wide(forms::Messages.Ok).c_str());
            SetDlgItemTextW(box, IDYES, Wide(forms::Messages.Yes).c_str());
            SetDlgItemTextW(box, IDNO, Wide(forms::Messages.No).c_str());
            // The mask drops the icon and default-button bits: a question's 0x24 (MB_YESNO 0x4
            // with MB_ICONQUESTION 0x20) leaves 0x4, which matches.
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
    boxHook.Hook = SetWindowsHookExW(WH_CBT, BoxCreated, nullptr, GetCurrentThreadId());
    const int pressed =
        MessageBoxW(owner, Wide(text).c_str(), Wide(caption).c_str(), type | (owner ? 0u : MB_TASKMODAL));
    // Still set when no dialog was activated, for example because MessageBoxW failed; left in
    // place, the hook would relabel some later dialog.
    if (boxHook.Hook) {
        UnhookWindowsHookEx(boxHook.Hook);
        boxHook.Hook = nullptr;
    }
    return pressed;
}

} // namespace wingui

// The boxes of the window user seam (window/WindowUserIO.h).
bool ShowWindowBox(BoxKind kind, const std::string& caption, const std::string& text) {
    const UINT type = kind == BoxKind::Question ? MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1
                      : kind == BoxKind::Error  ? MB_OK | MB_ICONERROR
                                                : MB_OK | MB_ICONINFORMATION;
    // IDOK is not IDYES, so an error or information box yields false, as does Esc in a question.
    return wingui::ShowMessageBox(wingui::BoxOwner(), caption, text, type) == IDYES;
}

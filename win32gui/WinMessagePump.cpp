/*
 * Routes messages taken from the queue and keeps the window handles that routing and box stacking
 * depend on. A message is offered to the menu shortcuts, then to the dialog manager if its
 * top-level window is registered, and only then translated and dispatched normally. The handles
 * sit in function-local statics without locking, so these functions belong on one thread.
 */
#include "win32gui/WinMessagePump.h"

#include <algorithm>
#include <vector>

#include "win32gui/WinMenuItem.h"
#include "window/WindowUserIO.h"

namespace wingui {

namespace {

std::vector<HWND>& DialogWindows() {
    static std::vector<HWND> windows;
    return windows;
}

HWND& MainWindowHandle() {
    static HWND window = nullptr;
    return window;
}

HWND& ProgressWindowHandle() {
    static HWND window = nullptr;
    return window;
}

} // namespace

void AddDialogWindow(HWND window) {
    DialogWindows().push_back(window);
}

void RemoveDialogWindow(HWND window) {
    auto& windows = DialogWindows();
    windows.erase(std::remove(windows.begin(), windows.end(), window), windows.end());
}

void DispatchMessageOf(MSG& message) {
    if (TWinMenuItem::HandleShortCut(message))
        return;
    const HWND root = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    const auto& windows = DialogWindows();
    // IsDialogMessageW translates and dispatches what it accepts, so going on would deliver the
    // message twice.
    if (root && std::find(windows.begin(), windows.end(), root) != windows.end() && IsDialogMessageW(root, &message))
        return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

bool PumpPendingMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // PM_REMOVE has taken the quit message, so it goes back with its exit code for the
            // outer loop. Returning at once matters: another pass would fetch the same quit again.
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

void SetProgressWindow(HWND window) {
    ProgressWindowHandle() = window;
}

HWND ProgressWindow() {
    return ProgressWindowHandle();
}

HWND BoxOwner() {
    if (HWND progress = ProgressWindow(); progress && IsWindowVisible(progress))
        return progress;
    if (HWND active = GetActiveWindow())
        return active;
    return MainWindow();
}

} // namespace wingui

// The event pump of the window user seam (window/WindowUserIO.h).
void PumpWindowEvents() {
    wingui::PumpPendingMessages();
}

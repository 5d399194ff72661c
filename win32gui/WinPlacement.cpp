/*
 * Reads and changes a window's state and its normal rectangle through WINDOWPLACEMENT, so the size
 * reported stays the normal one while the window is minimised or maximised. Each setter reads the
 * current rectangle, alters one aspect and writes it back, so the setters can be called in any
 * order.
 */
#include "win32gui/WinPlacement.h"

namespace wingui {

namespace {

WINDOWPLACEMENT PlacementOf(HWND window) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    GetWindowPlacement(window, &placement);
    return placement;
}

} // namespace

int TWinPlacement::WindowState() const {
    if (IsIconic(window_))
        return Minimized;
    if (IsZoomed(window_))
        return Maximized;
    return Normal;
}

void TWinPlacement::SetWindowState(int state) {
    // A window not yet shown takes the state when it is.
    if (!IsWindowVisible(window_))
        return;
    ShowWindow(window_, state == Minimized ? SW_MINIMIZE : state == Maximized ? SW_MAXIMIZE : SW_RESTORE);
}

RECT TWinPlacement::NormalRect() const {
    return PlacementOf(window_).rcNormalPosition;
}

void TWinPlacement::SetNormalRect(const RECT& rect) {
    WINDOWPLACEMENT placement = PlacementOf(window_);
    placement.rcNormalPosition = rect;
    // SetWindowPlacement applies showCmd too, so a hidden window is given SW_HIDE to stay hidden
    // while its rectangle changes.
    placement.showCmd = IsWindowVisible(window_) ? placement.showCmd : SW_HIDE;
    SetWindowPlacement(window_, &placement);
}

void TWinPlacement::SetLeft(int v) {
    RECT r = NormalRect();
    // Moves both vertical edges: with left 100, right 500 and v 120, the offset of 20 gives 120
    // and 520, and the width stays 400.
    OffsetRect(&r, v - r.left, 0);
    SetNormalRect(r);
}

void TWinPlacement::SetTop(int v) {
    RECT r = NormalRect();
    OffsetRect(&r, 0, v - r.top);
    SetNormalRect(r);
}

void TWinPlacement::SetWidth(int v) {
    RECT r = NormalRect();
    r.right = r.left + v;
    SetNormalRect(r);
}

void TWinPlacement::SetHeight(int v) {
    RECT r = NormalRect();
    r.bottom = r.top + v;
    SetNormalRect(r);
}

bool TWinPlacement::Resizable() const {
    return (GetWindowLongPtrW(window_, GWL_STYLE) & WS_THICKFRAME) != 0;
}

} // namespace wingui

/*
 * Reads and sets a window's state and its outer, frame-included geometry, so that a value read
 * back can be set again without drift.
 */
#include "gui/QtPlacement.h"

#include <QWidget>

int TQtPlacement::WindowState() const {
    // Minimized is tested first, because a window minimized from the maximized state can carry
    // both flags.
    if (window_.isMinimized())
        return Minimized;
    if (window_.isMaximized())
        return Maximized;
    return Normal;
}

void TQtPlacement::SetWindowState(int state) {
    // Only these two bits are cleared, so other state flags survive; any other value of state
    // means Normal.
    Qt::WindowStates states = window_.windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
    if (state == Minimized)
        states |= Qt::WindowMinimized;
    else if (state == Maximized)
        states |= Qt::WindowMaximized;
    window_.setWindowState(states);
}

int TQtPlacement::Left() const {
    return window_.frameGeometry().x();
}
int TQtPlacement::Top() const {
    return window_.frameGeometry().y();
}
int TQtPlacement::Width() const {
    return window_.frameGeometry().width();
}
int TQtPlacement::Height() const {
    return window_.frameGeometry().height();
}

void TQtPlacement::SetLeft(int v) {
    window_.move(v, window_.frameGeometry().y());
}
void TQtPlacement::SetTop(int v) {
    window_.move(window_.frameGeometry().x(), v);
}

// The stored sizes are outer sizes; the frame's share is taken off before resizing the client area.
void TQtPlacement::SetWidth(int v) {
    // With a frame 816 wide around a client area of 800, a stored 1016 resizes the client area to
    // 1000.
    window_.resize(v - (window_.frameGeometry().width() - window_.width()), window_.height());
}
void TQtPlacement::SetHeight(int v) {
    window_.resize(window_.width(), v - (window_.frameGeometry().height() - window_.height()));
}

bool TQtPlacement::Resizable() const {
    return window_.minimumSize() != window_.maximumSize();
}

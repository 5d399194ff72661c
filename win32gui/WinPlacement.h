#pragma once
// Placement of a top-level window as the INI store reads and writes it: the outer frame's position and size
// in its normal (not minimised) state.
#include <windows.h>

#include "util/IniFls.h"

namespace wingui {

class TWinPlacement : public IPlacementWindow {
public:
    explicit TWinPlacement(HWND window) : window_(window) {}

    int WindowState() const override;
    void SetWindowState(int state) override;
    int Left() const override { return NormalRect().left; }
    int Top() const override { return NormalRect().top; }
    int Width() const override { return NormalRect().right - NormalRect().left; }
    int Height() const override { return NormalRect().bottom - NormalRect().top; }
    void SetLeft(int v) override;
    void SetTop(int v) override;
    void SetWidth(int v) override;
    void SetHeight(int v) override;
    bool Resizable() const override;

private:
    RECT NormalRect() const;
    void SetNormalRect(const RECT& rect);

    HWND window_;
};

} // namespace wingui

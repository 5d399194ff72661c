#pragma once
#include "util/IniFls.h"

namespace kxtest {

// A window for the placement store to save and restore: its state and bounds as plain fields.
struct PlacementWindow : IPlacementWindow {
    int state = Normal, left = 10, top = 20, width = 300, height = 200;
    bool resizable = true;
    int WindowState() const override { return state; }
    void SetWindowState(int v) override { state = v; }
    int Left() const override { return left; }
    int Top() const override { return top; }
    int Width() const override { return width; }
    int Height() const override { return height; }
    void SetLeft(int v) override { left = v; }
    void SetTop(int v) override { top = v; }
    void SetWidth(int v) override { width = v; }
    void SetHeight(int v) override { height = v; }
    bool Resizable() const override { return resizable; }
};

} // namespace kxtest

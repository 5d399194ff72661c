#pragma once
#include "util/IniFls.h"

class QWidget;

// Placement of a top-level Qt window as the INI store reads and writes it: outer frame position and size.
class TQtPlacement : public IPlacementWindow {
public:
    explicit TQtPlacement(QWidget& window) : window_(window) {}

    int WindowState() const override;
    void SetWindowState(int state) override;
    int Left() const override;
    int Top() const override;
    int Width() const override;
    int Height() const override;
    void SetLeft(int v) override;
    void SetTop(int v) override;
    void SetWidth(int v) override;
    void SetHeight(int v) override;
    bool Resizable() const override;

private:
    QWidget& window_;
};

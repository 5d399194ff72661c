#pragma once
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "gui/QtControls.h"
#include "util/UserIO.h"

// The progress window of a running step: status text, gauge and a Cancel button that only raises a flag.
// The user cannot close it; it goes when the step frees it.
class TProgressForm : public QWidget, public IProgressView {
public:
    TProgressForm();
    ~TProgressForm() override;
    TProgressForm(const TProgressForm&) = delete;
    TProgressForm& operator=(const TProgressForm&) = delete;

    // The progress window of the step that runs, null while none does. It stays on top of the other windows;
    // the step's own boxes and dialogs are made transient for it, so that the window manager keeps them above it.
    static TProgressForm* Current();
    // What a box or dialog of the program is shown over: the progress window while it is up, else `otherwise`.
    static QWidget* OwnerOfDialogs(QWidget* otherwise);

    QLabel* ProgressLabel;
    TPercentGauge* ProgressGauge;
    QPushButton* BitBtn1;

    void Show() override;
    void SetLabel(const std::string& text) override;
    void SetGaugeVisible(bool visible) override;
    void SetGauge(int percent) override;
    void SetCancelVisible(bool visible) override;
    bool Cancelled() const override { return cancelled_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormCreate() { cancelled_ = false; }
    void BitBtn1Click() { cancelled_ = true; }

    bool cancelled_ = false;
};

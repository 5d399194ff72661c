#pragma once
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "util/UserIO.h"

// A horizontal percent gauge: black bar on white, the value as percent text in the middle, drawn white where
// the bar lies under it so that it stays readable.
class TPercentGauge : public QWidget {
public:
    explicit TPercentGauge(QWidget* parent = nullptr);
    int Progress() const { return progress_; }
    void SetProgress(int percent); // clamped to 0..100

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int progress_ = 0;
};

// The progress window of a running step: status text, gauge and a Cancel button that only raises a flag.
// The user cannot close it; it goes when the step frees it.
class TProgressForm : public QWidget, public IProgressView {
public:
    TProgressForm();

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

#pragma once
#include <QComboBox>
#include <QLineEdit>
#include <QWidget>

// The kinds of control that Qt has no widget for as the windows want them.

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

// A password field taking at most `maxLength` letters or digits and showing each as `mask`.
class TPasswordEdit : public QLineEdit {
public:
    TPasswordEdit(int maxLength, QChar mask, QWidget* parent = nullptr);
    QChar Mask() const { return mask_; }

private:
    QChar mask_;
};

// A drop-down list (selection only) narrower than its entries: the closed box shows the current entry cut with
// an ellipsis (the full text is its tool tip), the open list is as wide as its longest entry.
class TDropDownList : public QComboBox {
public:
    explicit TDropDownList(QWidget* parent = nullptr);
    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

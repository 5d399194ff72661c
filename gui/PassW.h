#pragma once
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "gui/QtControls.h"

// The password dialog of the access gate; Label1 carries the caller's message.
class TPasswDlg : public QDialog {
public:
    explicit TPasswDlg(QWidget* parent = nullptr);

    QLabel* Label1;
    TPasswordEdit* MaskEdit1;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

protected:
    void showEvent(QShowEvent* event) override;
};

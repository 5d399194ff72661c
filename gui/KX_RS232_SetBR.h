/*
 * A dialog whose callers read and write its controls directly, through public pointers that the
 * constructor fills.
 */
#pragma once
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

// The line speed dialog.
class TKX_RS232_SetBRDlg : public QDialog {
public:
    explicit TKX_RS232_SetBRDlg(QWidget* parent = nullptr);

    QLabel* Label2;
    QSpinBox* BSE;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;
    QPushButton* HelpBtn;
};

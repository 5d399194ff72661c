#pragma once
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// A password field taking at most ten letters or digits and showing each as "$".
class TPasswordEdit : public QLineEdit {
public:
    explicit TPasswordEdit(QWidget* parent = nullptr);
};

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

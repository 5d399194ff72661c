#pragma once
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

// A drop-down list narrower than its entries: the closed box shows the current entry cut with an ellipsis
// (the full text is its tool tip), the open list is as wide as its longest entry.
class TPortComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;
    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The port dialog: one entry "COMn  <device path>" per available port, the number kept as the entry's data.
class TKX_RS232_SetNumDlg : public QDialog {
public:
    explicit TKX_RS232_SetNumDlg(QWidget* parent = nullptr);

    QLabel* Label1;
    TPortComboBox* PCB;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;
    QPushButton* HelpBtn;

    // Appends an entry; `select` makes it the selected one.
    void AddPort(int number, const QString& path, bool select);
    // Number of the selected entry, 0 when none is selected.
    int SelectedPort() const;

protected:
    void showEvent(QShowEvent* event) override;
};

#pragma once
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "gui/QtControls.h"

// The port dialog: one entry "COMn  <device path>" per available port, the number kept as the entry's data.
class TKX_RS232_SetNumDlg : public QDialog {
public:
    explicit TKX_RS232_SetNumDlg(QWidget* parent = nullptr);

    QLabel* Label1;
    TDropDownList* PCB;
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

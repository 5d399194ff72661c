/*
 * Asks the user for a port, a line speed or a password in a modal dialog over the active window.
 * Each method returns false on cancel and leaves its output argument untouched.
 */
#include "gui/QtLinkDialogs.h"

#include <algorithm>

#include <QApplication>

#include "gui/KX_RS232_SetBR.h"
#include "gui/KX_RS232_SetNum.h"
#include "gui/PassW.h"

bool TQtLinkDialogs::ChoosePort(const std::vector<PortEntry>& entries, int preselected, int& chosen) {
    TKX_RS232_SetNumDlg dialog(QApplication::activeWindow());
    for (const PortEntry& entry : entries)
        dialog.AddPort(entry.Number, QString::fromStdString(entry.Path), entry.Number == preselected);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // Accepting with no entry selected still returns true, with 0 as the chosen number.
    chosen = dialog.SelectedPort();
    return true;
}

bool TQtLinkDialogs::ChooseBaudRate(uint32_t current, double& chosen) {
    TKX_RS232_SetBRDlg dialog(QApplication::activeWindow());
    // The cap is applied while the value is unsigned; 4000000000 would not fit the int that
    // setValue() takes.
    dialog.BSE->setValue(static_cast<int>(std::min<uint32_t>(current, dialog.BSE->maximum())));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    chosen = dialog.BSE->value();
    return true;
}

bool TQtLinkDialogs::AskPassword(const std::string& message, std::string& typed) {
    TPasswDlg dialog(QApplication::activeWindow());
    dialog.Label1->setText(QString::fromStdString(message));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    typed = dialog.MaskEdit1->text().toStdString();
    return true;
}

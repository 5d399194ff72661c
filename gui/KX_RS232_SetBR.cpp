/*
 * Builds the dialog from the forms::SpeedDialog table through a local TQtForm; the looked-up
 * widgets belong to the dialog and outlive that object.
 */
#include "gui/KX_RS232_SetBR.h"

#include "forms/Forms.h"
#include "gui/QtForm.h"

TKX_RS232_SetBRDlg::TKX_RS232_SetBRDlg(QWidget* parent) : QDialog(parent, gui::FrameFlags(forms::SpeedDialog.Frame)) {
    gui::TQtForm form(*this, forms::SpeedDialog);
    Label2 = form.Get<QLabel>("Label2");
    BSE = form.Get<QSpinBox>("BSE");
    OKBtn = form.Get<QPushButton>("OKBtn");
    CancelBtn = form.Get<QPushButton>("CancelBtn");
    HelpBtn = form.Get<QPushButton>("HelpBtn");
}

/*
 * Builds the password dialog from forms::PasswordDialog and moves the keyboard focus to the entry
 * field on every show, so typing can start at once.
 */
#include "gui/PassW.h"

#include "forms/Forms.h"
#include "gui/QtForm.h"

TPasswDlg::TPasswDlg(QWidget* parent) : QDialog(parent, gui::FrameFlags(forms::PasswordDialog.Frame)) {
    gui::TQtForm form(*this, forms::PasswordDialog);
    Label1 = form.Get<QLabel>("Label1");
    MaskEdit1 = form.Get<TPasswordEdit>("MaskEdit1");
    OKBtn = form.Get<QPushButton>("OKBtn");
    CancelBtn = form.Get<QPushButton>("CancelBtn");
}

void TPasswDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    MaskEdit1->setFocus();
}

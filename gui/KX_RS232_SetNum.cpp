#include "gui/KX_RS232_SetNum.h"

#include "forms/Forms.h"
#include "gui/QtForm.h"

TKX_RS232_SetNumDlg::TKX_RS232_SetNumDlg(QWidget* parent) : QDialog(parent, gui::FrameFlags(forms::PortDialog.Frame)) {
    gui::TQtForm form(*this, forms::PortDialog);
    Label1 = form.Get<QLabel>("Label1");
    PCB = form.Get<TDropDownList>("PCB");
    OKBtn = form.Get<QPushButton>("OKBtn");
    CancelBtn = form.Get<QPushButton>("CancelBtn");
    HelpBtn = form.Get<QPushButton>("HelpBtn");

    // The box was sized for a narrower face than the Qt substitute; a hair less spacing keeps the text on its
    // one line.
    QFont narrower = Label1->font();
    narrower.setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
    Label1->setFont(narrower);
}

void TKX_RS232_SetNumDlg::AddPort(int number, const QString& path, bool select) {
    const bool wasEmpty = PCB->count() == 0;
    PCB->addItem(QString::fromStdString(forms::PortEntryText(number, path.toStdString())), number);
    // The box selects its first entry by itself; only the port in use is to be preselected.
    if (select)
        PCB->setCurrentIndex(PCB->count() - 1);
    else if (wasEmpty)
        PCB->setCurrentIndex(-1);
}

int TKX_RS232_SetNumDlg::SelectedPort() const {
    return PCB->currentIndex() >= 0 ? PCB->currentData().toInt() : 0;
}

void TKX_RS232_SetNumDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    PCB->setFocus();
}

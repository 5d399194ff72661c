#include "gui/KX_RS232_SetBR.h"

#include <QMessageBox>

#include "gui/FormStyle.h"

TKX_RS232_SetBRDlg::TKX_RS232_SetBRDlg(QWidget* parent) : QDialog(parent, gui::DialogFrameFlags) {
    setWindowTitle("Выбор скорости обмена СОМ-порта");
    setFont(gui::FormFont());
    gui::FixClientSize(*this, QSize(301, 89));

    Label2 = new QLabel("Скорость обмена, бод", this);
    Label2->setGeometry(8, 16, 153, 13);

    BSE = new QSpinBox(this);
    BSE->setGeometry(192, 12, 97, 21);
    BSE->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    BSE->setRange(110, 921600);
    BSE->setSingleStep(10);
    BSE->setValue(110);

    OKBtn = gui::MakeKindButton(gui::ButtonKind::Ok, this);
    OKBtn->setGeometry(8, 48, 80, 27);
    CancelBtn = gui::MakeKindButton(gui::ButtonKind::Cancel, this);
    CancelBtn->setGeometry(108, 48, 80, 27);
    HelpBtn = gui::MakeKindButton(gui::ButtonKind::Help, this);
    HelpBtn->setGeometry(208, 48, 80, 27);
    QObject::connect(HelpBtn, &QPushButton::clicked, this, [this] {
        QMessageBox::information(this, "Справка",
                                 "Введите скорость обмена с устройством в бодах (от 110 до 921600) и нажмите OK. "
                                 "Если порт не примет эту скорость, останется прежняя.");
    });
    gui::CentreOnScreen(*this);
}

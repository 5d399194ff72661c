#include "gui/KX_RS232_SetNum.h"

#include <QAbstractItemView>
#include <QMessageBox>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include "gui/FormStyle.h"

void TPortComboBox::showPopup() {
    int widest = width();
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, fontMetrics().horizontalAdvance(itemText(i)) + 32);
    view()->setMinimumWidth(widest);
    QComboBox::showPopup();
}

void TPortComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect textArea = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, textArea.width());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

TKX_RS232_SetNumDlg::TKX_RS232_SetNumDlg(QWidget* parent) : QDialog(parent, gui::DialogFrameFlags) {
    setWindowTitle("Выбор номера порта");
    setFont(gui::FormFont());
    gui::FixClientSize(*this, QSize(337, 85));

    Label1 = new QLabel("Выберите последовательный порт", this);
    Label1->setGeometry(8, 8, 201, 13);
    Label1->setWordWrap(true);
    // The box was sized for a narrower face; a hair less spacing keeps the text on its one line.
    QFont narrower = Label1->font();
    narrower.setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
    Label1->setFont(narrower);

    PCB = new TPortComboBox(this);
    PCB->setGeometry(224, 8, 105, 21);
    PCB->setEditable(false);
    QObject::connect(PCB, &QComboBox::currentIndexChanged, PCB,
                     [this](int index) { PCB->setToolTip(index >= 0 ? PCB->itemText(index) : QString()); });

    OKBtn = gui::MakeKindButton(gui::ButtonKind::Ok, this);
    OKBtn->setGeometry(64, 48, 80, 27);
    CancelBtn = gui::MakeKindButton(gui::ButtonKind::Cancel, this);
    CancelBtn->setGeometry(156, 48, 80, 27);
    HelpBtn = gui::MakeKindButton(gui::ButtonKind::Help, this);
    HelpBtn->setGeometry(248, 48, 80, 27);
    QObject::connect(HelpBtn, &QPushButton::clicked, this, [this] {
        QMessageBox::information(this, "Справка",
                                 "Выберите в списке последовательный порт, к которому подключено устройство, "
                                 "и нажмите OK. В списке только свободные порты; рядом с номером показан путь "
                                 "к устройству.");
    });
    gui::CentreOnScreen(*this);
}

void TKX_RS232_SetNumDlg::AddPort(int number, const QString& path, bool select) {
    const bool wasEmpty = PCB->count() == 0;
    PCB->addItem(QString("COM%1  %2").arg(number).arg(path), number);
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

#include "gui/Main32.h"

#include <QCloseEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "forms/Forms.h"
#include "gui/QtForm.h"
#include "gui/QtPlacement.h"
#include "util/ProcHelpers.h"

namespace {

// The picture in the lower right corner: a chip on a cable plug, drawn rather than shipped as a file.
QPixmap DrawBanner() {
    const qreal scale = 2; // drawn at twice the size so that it stays crisp on dense screens
    QPixmap pixmap(QSize(240, 40) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    // Cable from the plug to the chip.
    p.setPen(QPen(QColor(90, 90, 90), 3, Qt::SolidLine, Qt::RoundCap));
    QPainterPath cable(QPointF(18, 20));
    cable.cubicTo(QPointF(30, 6), QPointF(40, 34), QPointF(52, 20));
    p.drawPath(cable);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 150, 150));
    p.drawRoundedRect(QRectF(4, 14, 14, 12), 2, 2);
    p.setBrush(QColor(70, 70, 70));
    p.drawRect(QRectF(7, 17, 8, 2));
    p.drawRect(QRectF(7, 21, 8, 2));

    // The chip with its pins.
    p.setBrush(QColor(40, 40, 48));
    for (int i = 0; i < 5; ++i) {
        p.drawRect(QRectF(60 + i * 6, 4, 3, 5));
        p.drawRect(QRectF(60 + i * 6, 31, 3, 5));
    }
    QLinearGradient body(QPointF(0, 8), QPointF(0, 32));
    body.setColorAt(0, QColor(70, 70, 82));
    body.setColorAt(1, QColor(25, 25, 32));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(55, 8, 34, 24), 3, 3);
    p.setBrush(QColor(120, 120, 135));
    p.drawEllipse(QPointF(60, 13), 2, 2);
    QFont chipFont = gui::FormFont(forms::MainForm.Font, true);
    chipFont.setPixelSize(9);
    p.setFont(chipFont);
    p.setPen(QColor(220, 220, 220));
    p.drawText(QRectF(55, 8, 34, 24), Qt::AlignCenter, "МК");

    // Name of the job beside the chip.
    QFont titleFont = gui::FormFont(forms::MainForm.Font, true);
    titleFont.setPixelSize(15);
    p.setFont(titleFont);
    p.setPen(QColor(20, 60, 130));
    p.drawText(QRectF(98, 2, 142, 22), Qt::AlignLeft | Qt::AlignVCenter, "Сервис МК");
    QFont noteFont = gui::FormFont(forms::MainForm.Font);
    noteFont.setPixelSize(10);
    p.setFont(noteFont);
    p.setPen(QColor(90, 90, 90));
    p.drawText(QRectF(98, 22, 142, 16), Qt::AlignLeft | Qt::AlignVCenter, "прошивка и настройки");
    p.end();
    return pixmap;
}

} // namespace

TMainForm::TMainForm() : TMainForm(Options{}) {}

TMainForm::TMainForm(Options options)
    : QWidget(nullptr, gui::FrameFlags(forms::MainForm.Frame)), TMainFormHost(std::move(options), host_),
      host_(this), placement_(*this) {
    host_.FirmwareFolder = ExeFolder();
    CreateControls();
}

TMainForm::~TMainForm() = default;

void TMainForm::CreateControls() {
    gui::TQtForm form(*this, forms::MainForm);
    cbAuto = form.Get<QCheckBox>("cbAuto");
    bRS232 = form.Get<QPushButton>("bRS232");
    GroupBox1 = form.Get<QGroupBox>("GroupBox1");
    Label2 = form.Get<QLabel>("Label2");
    bGetParams = form.Get<QPushButton>("bGetParams");
    GroupBox2 = form.Get<QGroupBox>("GroupBox2");
    Label3 = form.Get<QLabel>("Label3");
    bLoadProg = form.Get<QPushButton>("bLoadProg");
    GroupBox4 = form.Get<QGroupBox>("GroupBox4");
    Label1 = form.Get<QLabel>("Label1");
    bSetParams = form.Get<QPushButton>("bSetParams");
    Image1 = form.Get<QLabel>("Image1");
    Image1->setPixmap(DrawBanner());
    miUpgrade = form.Command("miUpgrade");

    QObject::connect(cbAuto, &QCheckBox::clicked, this, [this] { RunGuarded([this] { cbAutoClick(); }); });
    QObject::connect(bRS232, &QPushButton::clicked, this, [this] { RunGuarded([this] { bRS232Click(); }); });
    QObject::connect(bGetParams, &QPushButton::clicked, this, [this] { bGetParamsClick(); });
    QObject::connect(bLoadProg, &QPushButton::clicked, this, [this] { bLoadProgClick(); });
    QObject::connect(bSetParams, &QPushButton::clicked, this, [this] { bSetParamsClick(); });
    // Queued: the run starts from the program's own loop once the context menu has closed, not inside the menu's.
    QObject::connect(miUpgrade, &QAction::triggered, this, [this] { miUpgradeClick(); }, Qt::QueuedConnection);
}

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (FirstShow())
        gui::CentreOnScreen(*this);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    event->accept();
    CloseRequested();
}

bool TMainForm::AutoChecked() const {
    return cbAuto->isChecked();
}

void TMainForm::SetAutoChecked(bool checked) {
    cbAuto->setChecked(checked);
}

void TMainForm::EnableControls(bool idle, bool portChoice) {
    cbAuto->setEnabled(idle);
    bRS232->setEnabled(portChoice);
    bGetParams->setEnabled(idle);
    bLoadProg->setEnabled(idle);
    bSetParams->setEnabled(idle);
    miUpgrade->setEnabled(idle);
}

void TMainForm::Guarded(const std::function<void()>& action) {
    RunGuarded(action);
}

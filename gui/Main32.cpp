#include "gui/Main32.h"

#include <QCloseEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "forms/Forms.h"
#include "gui/QtForm.h"
#include "gui/QtPlacement.h"
#include "link/AccessGate.h"
#include "util/IniFls.h"
#include "util/IniPorts.h"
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
    : QWidget(nullptr, gui::FrameFlags(forms::MainForm.Frame)), options_(std::move(options)), host_(this) {
    if (options_.IniPath.empty())
        options_.IniPath = TMIniFile::DefaultPath();
    if (options_.InstanceName.empty())
        options_.InstanceName = ExeFileName();
    JustOne1 = std::make_unique<platform::SingleInstanceLock>(options_.InstanceName);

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

    QObject::connect(cbAuto, &QCheckBox::clicked, this, [this] { RunGuarded([this] { cbAutoClick(); }); });
    QObject::connect(bRS232, &QPushButton::clicked, this, [this] { RunGuarded([this] { bRS232Click(); }); });
    QObject::connect(bGetParams, &QPushButton::clicked, this, [this] { bGetParamsClick(); });
    QObject::connect(bLoadProg, &QPushButton::clicked, this, [this] { bLoadProgClick(); });
    QObject::connect(bSetParams, &QPushButton::clicked, this, [this] { bSetParamsClick(); });
}

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (started_)
        return;
    started_ = true;
    RunGuarded([this] { FormShow(); });
    gui::CentreOnScreen(*this);
}

void TMainForm::FormShow() {
    ChangeToExeFolder();

    // The port table has to be complete before the link scans its ports for the first time.
    ports_ = std::make_unique<platform::SystemPortProvider>(PortTableFromIni(options_.IniPath));
    link_ = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{ports_.get(), nullptr});
    link_->SetLineMode(0);
    maintenance_ = std::make_unique<TMaintenance>(*link_, host_);
    maintenance_->OutputFolder = options_.OutputFolder;
    AutoSearch = true;
    {
        TMIniFile ini(options_.IniPath);
        link_->LoadSettings(ini);
        AutoSearch = ini.ReadBool("Common", "Auto", AutoSearch);
        // Only the state is honoured: the window opens centred whatever position was stored.
        TQtPlacement placement(*this);
        ini.ReadFormPlacement("MainWindow", placement);
    }
    // The gate's password lives in the same INI; this program opens the gate outright.
    SetAccessStorePath(options_.IniPath);
    AccessGranted = true;
    host_.FirmwareFolder = ExeFolder();
    link_->SetBaudRate(115200);
    link_->SetActive(false);
    cbAuto->setChecked(AutoSearch);
    UpdateControls();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // A copy that is not the first one leaves the settings to the copy that is.
    if (!closed_ && FirstInstance())
        RunGuarded([this] { FormClose(); });
    closed_ = true;
    event->accept();
    // A running step still holds the link and the progress window: the program ends after it.
    if (!stepRunning_ && OnFinished)
        OnFinished();
}

void TMainForm::FormClose() {
    ChangeToExeFolder();
    TMIniFile ini(options_.IniPath);
    if (link_)
        link_->SaveSettings(ini);
    ini.WriteBool("Common", "Auto", AutoSearch);
    TQtPlacement placement(*this);
    ini.WriteFormPlacement("MainWindow", placement);
}

void TMainForm::cbAutoClick() {
    AutoSearch = cbAuto->isChecked();
    UpdateControls();
}

void TMainForm::bRS232Click() {
    if (!link_ || stepRunning_)
        return;
    link_->SelectPort(nullptr);
    link_->SetActive(false);
}

void TMainForm::bGetParamsClick() {
    RunStep(&TMaintenance::GetParams);
}
void TMainForm::bLoadProgClick() {
    RunStep(&TMaintenance::LoadProg);
}
void TMainForm::bSetParamsClick() {
    RunStep(&TMaintenance::SetParams);
}

void TMainForm::RunStep(StepResult (TMaintenance::*step)()) {
    // Steps share the link and the progress window, so a second one must wait for the first to end.
    if (!maintenance_ || stepRunning_)
        return;
    stepRunning_ = true;
    UpdateControls();
    RunGuarded([this, step] {
        maintenance_->AutoSearch = AutoSearch;
        (maintenance_.get()->*step)();
    });
    stepRunning_ = false;
    UpdateControls();
    if (closed_ && OnFinished)
        OnFinished();
}

void TMainForm::UpdateControls() {
    const bool idle = !stepRunning_;
    cbAuto->setEnabled(idle);
    bRS232->setEnabled(idle && !AutoSearch);
    bGetParams->setEnabled(idle);
    bLoadProg->setEnabled(idle);
    bSetParams->setEnabled(idle);
}

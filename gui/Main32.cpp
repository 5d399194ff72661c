#include "gui/Main32.h"

#include <QCloseEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "gui/FormStyle.h"
#include "gui/QtPlacement.h"
#include "link/AccessGate.h"
#include "util/IniFls.h"
#include "util/IniPorts.h"
#include "util/ProcHelpers.h"

namespace {

constexpr const char* WindowTitle = "Сервисная программа МК  (Версия 18.04.13)";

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
    QFont chipFont = gui::FormFont(true);
    chipFont.setPixelSize(9);
    p.setFont(chipFont);
    p.setPen(QColor(220, 220, 220));
    p.drawText(QRectF(55, 8, 34, 24), Qt::AlignCenter, "МК");

    // Name of the job beside the chip.
    QFont titleFont = gui::FormFont(true);
    titleFont.setPixelSize(15);
    p.setFont(titleFont);
    p.setPen(QColor(20, 60, 130));
    p.drawText(QRectF(98, 2, 142, 22), Qt::AlignLeft | Qt::AlignVCenter, "Сервис МК");
    QFont noteFont = gui::FormFont();
    noteFont.setPixelSize(10);
    p.setFont(noteFont);
    p.setPen(QColor(90, 90, 90));
    p.drawText(QRectF(98, 22, 142, 16), Qt::AlignLeft | Qt::AlignVCenter, "прошивка и настройки");
    p.end();
    return pixmap;
}

QLabel* MakeLabel(const char* text, QWidget* parent, QRect geometry) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(geometry);
    label->setFont(gui::FormFont());
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    return label;
}

QPushButton* MakeButton(const char* text, QWidget* parent, QRect geometry) {
    auto* button = new QPushButton(text, parent);
    button->setGeometry(geometry);
    button->setFont(gui::FormFont(true));
    return button;
}

QGroupBox* MakeGroupBox(const char* title, QWidget* parent, QRect geometry) {
    auto* box = new QGroupBox(title, parent);
    box->setGeometry(geometry);
    box->setFont(gui::FormFont(true));
    // The title sits in the frame line, as the controls' positions inside the box assume.
    box->setStyleSheet("QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 6px; }"
                       "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
                       " left: 8px; padding: 0 2px; }");
    return box;
}

} // namespace

platform::PortTable PortTableFromIni(const std::string& iniPath) {
    platform::PortTable table;
    ApplyPortsSection(TMIniFile(iniPath), table);
    return table;
}

TMainForm::TMainForm() : TMainForm(Options{}) {}

TMainForm::TMainForm(Options options)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      options_(std::move(options)), host_(this) {
    if (options_.IniPath.empty())
        options_.IniPath = TMIniFile::DefaultPath();
    if (options_.InstanceName.empty())
        options_.InstanceName = ExeFileName();
    JustOne1 = std::make_unique<platform::SingleInstanceLock>(options_.InstanceName);

    setWindowTitle(WindowTitle);
    setFont(gui::FormFont());
    gui::FixClientSize(*this, QSize(810, 249));
    CreateControls();
    gui::CentreOnScreen(*this);
}

TMainForm::~TMainForm() = default;

void TMainForm::CreateControls() {
    cbAuto = new QCheckBox("Искать МК автоматически", this);
    cbAuto->setGeometry(8, 8, 313, 17);
    cbAuto->setFont(gui::FormFont(true));
    QObject::connect(cbAuto, &QCheckBox::clicked, this, [this] { RunGuarded([this] { cbAutoClick(); }); });

    bRS232 = MakeButton("Выбрать СОМ-порт вручную", this, QRect(8, 32, 393, 25));
    QObject::connect(bRS232, &QPushButton::clicked, this, [this] { RunGuarded([this] { bRS232Click(); }); });

    GroupBox1 = MakeGroupBox("Шаг 1", this, QRect(8, 72, 393, 121));
    Label2 = MakeLabel("Для последующего восстановления настроек, сделанных пользователем в текущей версии, или для "
                       "переноса текущих настроек в более новые версии считайте текущие настройки МК.",
                       GroupBox1, QRect(40, 16, 313, 57));
    bGetParams = MakeButton("Считать настройки из МК", GroupBox1, QRect(8, 80, 377, 25));
    QObject::connect(bGetParams, &QPushButton::clicked, this, [this] { bGetParamsClick(); });

    GroupBox2 = MakeGroupBox("Шаг 2", this, QRect(408, 8, 393, 89));
    Label3 = MakeLabel("Загрузите новую прошивку в МК.", GroupBox2, QRect(40, 16, 313, 25));
    bLoadProg = MakeButton("Загрузить прошивку", GroupBox2, QRect(8, 48, 377, 25));
    QObject::connect(bLoadProg, &QPushButton::clicked, this, [this] { bLoadProgClick(); });

    GroupBox4 = MakeGroupBox("Шаг 3", this, QRect(408, 112, 393, 81));
    Label1 = MakeLabel("Запишите ранее сохраненные настройки в МК", GroupBox4, QRect(40, 16, 313, 25));
    bSetParams = MakeButton("Записать настройки в МК", GroupBox4, QRect(8, 40, 377, 25));
    QObject::connect(bSetParams, &QPushButton::clicked, this, [this] { bSetParamsClick(); });

    Image1 = new QLabel(this);
    Image1->setGeometry(560, 200, 240, 40);
    Image1->setScaledContents(true);
    Image1->setAttribute(Qt::WA_TranslucentBackground);
    Image1->setPixmap(DrawBanner());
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

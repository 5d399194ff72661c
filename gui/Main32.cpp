#include "gui/Main32.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QPixmap>
#include <QUrl>

#include "app/ServiceReport.h"
#include "forms/Forms.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"

TMainForm::TMainForm() : TMainForm(Options{}) {}

TMainForm::TMainForm(Options options)
    : QWidget(nullptr, gui::FrameFlags(forms::MainForm.Frame)), TMainFormHost(std::move(options), host_), host_(this),
      placement_(*this), form_(*this, forms::MainForm) {
    // Beside the program, or where Step 1 writes when the program's folder is read-only (an installed package).
    host_.FirmwareFolder = WorkFolder();
    // The banner is the one image file of forms/ that the Windows front end builds into its executable as well.
    Get<QLabel>("Image1")->setPixmap(QPixmap(":/forms/banner.bmp"));
    for (const TMainFormAction& action : MainFormActions)
        ConnectAction(action);
}

TMainForm::~TMainForm() = default;

void TMainForm::ConnectAction(const TMainFormAction& action) {
    if (forms::MainForm.HasCommand(action.Name)) {
        // Queued: the run starts from the program's own loop once the context menu has closed, not inside the menu's.
        QObject::connect(
            Command(action.Name), &QAction::triggered, this, [this, &action] { Act(action); }, Qt::QueuedConnection);
        return;
    }
    QObject::connect(Get<QAbstractButton>(action.Name), &QAbstractButton::clicked, this,
                     [this, &action] { Act(action); });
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
    return Get<QCheckBox>("cbAuto")->isChecked();
}

void TMainForm::SetAutoChecked(bool checked) {
    Get<QCheckBox>("cbAuto")->setChecked(checked);
}

void TMainForm::EnableControls(bool idle, bool portChoice) {
    for (const TMainFormAction& action : MainFormActions) {
        const bool enabled = action.Available(idle, portChoice);
        if (forms::MainForm.HasCommand(action.Name))
            Command(action.Name)->setEnabled(enabled);
        else
            Get<QWidget>(action.Name)->setEnabled(enabled);
    }
}

void TMainForm::Guarded(const std::function<void()>& action) {
    RunGuarded(action);
}

void TMainForm::OpenInBrowser(const std::string& path) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path))))
        ShowError(report::BrowserFailureText(path));
}

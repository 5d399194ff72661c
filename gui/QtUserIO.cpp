#include "gui/QtUserIO.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>

#include "forms/Forms.h"
#include "gui/Progress.h"
#include "gui/QtForm.h"
#include "util/KXError.h"
#include "util/ProcHelpers.h"

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Boxes stack over whatever window is in front (the progress window during a step), else over the screen.
QWidget* BoxParent() {
    return QApplication::activeWindow();
}

void ShowBox(QMessageBox::Icon icon, const QString& caption, const std::string& text) {
    gui::ShowOkBox(icon, caption, Q(text), BoxParent());
}

} // namespace

void TQtUserInterface::ShowError(const std::string& text) {
    ShowBox(QMessageBox::Critical, Q(forms::Messages.ErrorCaption), text);
}

void TQtUserInterface::ShowInfo(const std::string& text) {
    ShowBox(QMessageBox::Information, Q(forms::Messages.InfoCaption), text);
}

bool TQtUserInterface::AskYesNo(const std::string& text) {
    QMessageBox box(QMessageBox::Question, Q(forms::Messages.ConfirmCaption), Q(text), QMessageBox::NoButton,
                    BoxParent());
    // The texts are set by hand: the question of Step 3 names the button "Yes", whatever the desktop's language.
    QPushButton* yes = box.addButton(Q(forms::Messages.Yes), QMessageBox::YesRole);
    QPushButton* no = box.addButton(Q(forms::Messages.No), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

void TQtUserInterface::ProcessMessages() {
    QCoreApplication::processEvents();
}

std::unique_ptr<IProgressView> TQtUserInterface::CreateProgressForm() {
    return std::make_unique<TProgressForm>();
}

TQtUserInterfaceScope::TQtUserInterfaceScope() : previous_(&UserInterface()) {
    SetUserInterface(&ui_);
}
TQtUserInterfaceScope::~TQtUserInterfaceScope() {
    SetUserInterface(previous_);
}

void ShowFailureReport(const std::string& message) {
    gui::ShowOkBox(QMessageBox::Critical, Q(FailureReportCaption(ExeFileName())), Q(FailureReportText(message)),
                   BoxParent());
}

void RunGuarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) { // KXError and everything else of the library
        ShowFailureReport(e.what());
    }
}

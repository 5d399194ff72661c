// The Qt front end's part of the window user seam (window/WindowUserIO.h): its message boxes, its event pump and
// its progress window.
#include "window/WindowUserIO.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>

#include "forms/Forms.h"
#include "gui/Progress.h"
#include "gui/QtForm.h"

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Boxes stack over the progress window during a step (transient for it, so that it never covers them), else over
// whatever window is in front, else over the screen.
QWidget* BoxParent() {
    return TProgressForm::OwnerOfDialogs(QApplication::activeWindow());
}

bool AskYesNoBox(const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton, BoxParent());
    // The texts are set by hand: the question of Step 3 names the button "Yes", whatever the desktop's language.
    QPushButton* yes = box.addButton(Q(forms::Messages.Yes), QMessageBox::YesRole);
    QPushButton* no = box.addButton(Q(forms::Messages.No), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

} // namespace

bool ShowWindowBox(BoxKind kind, const std::string& caption, const std::string& text) {
    if (kind == BoxKind::Question)
        return AskYesNoBox(Q(caption), Q(text));
    gui::ShowOkBox(kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::Information, Q(caption), Q(text),
                   BoxParent());
    return false;
}

void PumpWindowEvents() {
    QCoreApplication::processEvents();
}

std::unique_ptr<IProgressView> CreateProgressWindow() {
    return std::make_unique<TProgressForm>();
}

/*
 * Shows the status of a running step and turns a click or Esc into a flag that the step can poll
 * through Cancelled(). The constructor registers the window in `current`, where other code finds
 * the owner for its dialogs, and the destructor withdraws it. A close request is refused, so the
 * step alone decides when the window goes.
 */
#include "gui/Progress.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "forms/Forms.h"
#include "gui/QtForm.h"

namespace {

TProgressForm* current = nullptr;

} // namespace

TProgressForm::TProgressForm() : QWidget(nullptr, gui::FrameFlags(forms::ProgressForm.Frame)) {
    current = this;
    gui::TQtForm form(*this, forms::ProgressForm);
    ProgressLabel = form.Get<QLabel>("ProgressLabel");
    ProgressGauge = form.Get<TPercentGauge>("ProgressGauge");
    BitBtn1 = form.Get<QPushButton>("BitBtn1");
    QObject::connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
    FormCreate();
}

TProgressForm::~TProgressForm() {
    // A newer window may have registered itself since; destroying the older one must not clear
    // that entry.
    if (current == this)
        current = nullptr;
}

TProgressForm* TProgressForm::Current() {
    return current;
}

QWidget* TProgressForm::OwnerOfDialogs(QWidget* otherwise) {
    return current && current->isVisible() ? current : otherwise;
}

void TProgressForm::Show() {
    show();
    raise();
    activateWindow();
}

void TProgressForm::SetLabel(const std::string& text) {
    ProgressLabel->setText(QString::fromStdString(text));
}
void TProgressForm::SetGaugeVisible(bool visible) {
    ProgressGauge->setVisible(visible);
}
void TProgressForm::SetGauge(int percent) {
    ProgressGauge->SetProgress(percent);
}
void TProgressForm::SetCancelVisible(bool visible) {
    BitBtn1->setVisible(visible);
}

// The window belongs to the running step; only the step may take it away.
void TProgressForm::closeEvent(QCloseEvent* event) {
    event->ignore();
}

void TProgressForm::keyPressEvent(QKeyEvent* event) {
    // Esc counts only while the button could be clicked too, so a step that hides the button
    // cannot be cancelled by key.
    if (event->key() == Qt::Key_Escape && BitBtn1->isVisible() && BitBtn1->isEnabled()) {
        BitBtn1->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

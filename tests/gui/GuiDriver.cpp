/*
 * Operates real Qt windows from the same thread that is blocked in them. A timer polls for a modal
 * dialog or context menu, records it if it is a message box, and passes it to the next queued
 * handler, which clicks, types or rejects so that the blocked call can return. Handlers therefore
 * have to be queued before the call that opens the window, and ticks come only while an event loop
 * runs. The functions that return handlers build on the key, button and screenshot helpers.
 */
#include "GuiDriver.h"

#include <filesystem>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>

#include "gui/Progress.h"
#include "platform/Process.h"

namespace guitest {

std::string ScreenshotDir() {
    // The test binary lives in <build>/tests.
    const std::filesystem::path exe = platform::ExecutablePath();
    // From <build>/tests/gui_tests the first parent_path gives <build>/tests and the second
    // <build>.
    const std::filesystem::path dir = exe.parent_path().parent_path() / "screenshots";
    std::filesystem::create_directories(dir);
    return dir.string();
}

void SaveScreenshot(QWidget& widget, const std::string& name) {
    widget.grab().save(QString::fromStdString(ScreenshotDir() + "/" + name + ".png"));
}

// The condition is tested before the clock, so one that already holds returns true without
// processing events. The guard is checked only between rounds and cannot interrupt an event
// handler that runs long.
bool WaitFor(const std::function<bool()>& done, int guardMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > guardMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// sendEvent delivers before it returns and takes no ownership, so the events can live on the stack
// and their effect is visible to the caller's next line.
void SendKey(QWidget* target, int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
}

void TypeText(QWidget* target, const QString& text) {
    for (QChar c : text) {
        // For ASCII letters and digits Qt's key code equals the uppercase character: 'a' gives
        // 0x41, Qt::Key_A. Others, Cyrillic included, travel only in the event's text.
        const int key = c.isLetterOrNumber() && c.unicode() < 128 ? int(c.toUpper().unicode()) : int(Qt::Key_unknown);
        SendKey(target, key, QString(c));
    }
}

TProgressForm* FindProgressForm() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* form = dynamic_cast<TProgressForm*>(w))
            return form;
    return nullptr;
}

QAbstractButton* FindButton(QWidget* parent, const QString& caption) {
    // Searches the whole subtree and returns the first match, whether or not the button is visible
    // or enabled.
    for (QAbstractButton* b : parent->findChildren<QAbstractButton*>())
        if (QString(b->text()).remove('&') == caption)
            return b;
    return nullptr;
}

ModalDriver::ModalDriver() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start();
}

ModalDriver::~ModalDriver() {
    timer_.stop();
}

// Handlers run in the order they were added; returning the driver allows calls to be chained.
ModalDriver& ModalDriver::Then(Handler handler) {
    queue_.push_back(std::move(handler));
    return *this;
}

void ModalDriver::Tick() {
    // A context menu runs a loop of its own as a modal dialog does; it is answered the same way.
    QWidget* dialog = QApplication::activeModalWidget();
    // Only a QMenu counts among popups, so the drop-down list of a combo box does not use up a
    // handler.
    if (!dialog)
        dialog = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    // Each window is answered once: without handled_, a dialog its handler leaves open would take
    // the next handler on the next tick. As a QPointer it turns null when the window dies, so a
    // later dialog at the same address still counts as new.
    if (dialog && dialog->isVisible() && dialog != handled_) {
        handled_ = dialog;
        // Recorded before any answer, because answering usually closes the box.
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            SeenBox seen{box->windowTitle(), box->text(), box->icon(), {}};
            for (QAbstractButton* b : box->buttons())
                seen.Buttons.push_back(QString(b->text()).remove('&'));
            Boxes.push_back(seen);
        }
        if (queue_.empty()) {
            Unexpected.push_back(dialog->windowTitle());
            // The window must be closed here or the call that opened it would never return. A
            // message box goes through its escape button so that its caller gets a regular answer.
            if (auto* box = qobject_cast<QMessageBox*>(dialog); box && box->escapeButton())
                box->escapeButton()->click();
            else if (auto* modal = qobject_cast<QDialog*>(dialog))
                modal->reject();
            else
                dialog->close();
            return;
        }
        // Taken off the queue before it runs, so Pending() no longer counts it and the handler may
        // call Then itself.
        Handler handler = std::move(queue_.front());
        queue_.pop_front();
        handler(dialog);
        return;
    }
    // Held back while a dialog or menu is up, even one that has already been answered.
    if (!dialog && OnTick)
        OnTick();
}

ModalDriver::Handler PressButton(const QString& caption, const std::string& screenshot) {
    // Captures copies, since the handler runs long after the arguments are gone.
    return [caption, screenshot](QWidget* dialog) {
        if (!screenshot.empty())
            SaveScreenshot(*dialog, screenshot);
        QAbstractButton* button = FindButton(dialog, caption);
        if (button)
            button->click();
        else if (auto* modal = qobject_cast<QDialog*>(dialog))
            modal->reject(); // the test sees the missing button in the recorded box
        else
            dialog->close(); // a context menu
    };
}

ModalDriver::Handler ChooseFile(const std::string& path, const std::string& screenshot) {
    return [path, screenshot](QWidget* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        if (!files) {
            if (auto* modal = qobject_cast<QDialog*>(dialog))
                modal->reject();
            else
                dialog->close(); // a context menu
            return;
        }
        if (!screenshot.empty())
            SaveScreenshot(*files, screenshot);
        // An empty path stands for the user cancelling the dialog.
        if (path.empty()) {
            files->reject();
            return;
        }
        files->selectFile(QString::fromStdString(path));
        // The cast is for access: accept is protected in QFileDialog but public in QDialog, and
        // being virtual it still runs the override.
        static_cast<QDialog*>(files)->accept(); // QFileDialog's own accept checks the choice
    };
}

} // namespace guitest

namespace guitest {

ModalDriver::Handler ChooseMenuEntry(const QString& caption, const std::string& screenshot) {
    return [caption, screenshot](QWidget* popup) {
        auto* menu = qobject_cast<QMenu*>(popup);
        if (!menu) {
            if (auto* modal = qobject_cast<QDialog*>(popup))
                modal->reject();
            return;
        }
        if (!screenshot.empty())
            SaveScreenshot(*menu, screenshot);
        // Compares the text as it stands, so unlike in FindButton an "&" in the entry has to be in
        // the caption too.
        for (QAction* action : menu->actions())
            if (action->text() == caption && action->isEnabled()) {
                // As the keyboard picks it: the entry highlighted, then Enter.
                menu->setActiveAction(action);
                SendKey(menu, Qt::Key_Return);
                return;
            }
        menu->close(); // the test sees that nothing ran
    };
}

} // namespace guitest

#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class TProgressForm;

namespace guitest {

// <build>/screenshots; created on first use.
std::string ScreenshotDir();
void SaveScreenshot(QWidget& widget, const std::string& name);

// Processes events until `done` holds. False when it still does not after a generous guard time, so that a
// broken program fails the test instead of hanging it.
bool WaitFor(const std::function<bool()>& done, int guardMs = 30000);

// Key press and release delivered to `target` as the keyboard would deliver them.
void SendKey(QWidget* target, int key, const QString& text = QString());
void TypeText(QWidget* target, const QString& text);

// The progress window while one exists.
TProgressForm* FindProgressForm();
// The button of `parent` whose caption, without "&", is `caption`.
QAbstractButton* FindButton(QWidget* parent, const QString& caption);

struct SeenBox {
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    std::vector<QString> Buttons;
};

// Answers the modal dialogs and context menus as they come up, each with the next queued handler, and records every message box.
// A dialog for which no handler is queued is recorded as unexpected and closed. OnTick runs on every tick,
// for acting on modeless windows (the progress window) while a step runs.
class ModalDriver {
public:
    using Handler = std::function<void(QWidget* dialog)>;
    ModalDriver();
    ~ModalDriver();

    ModalDriver& Then(Handler handler);
    size_t Pending() const { return queue_.size(); }

    std::function<void()> OnTick;
    std::vector<SeenBox> Boxes;
    std::vector<QString> Unexpected; // window titles of dialogs nobody answered

private:
    void Tick();

    QTimer timer_;
    std::deque<Handler> queue_;
    QPointer<QWidget> handled_;
};

// Ready-made handlers.
ModalDriver::Handler PressButton(const QString& caption, const std::string& screenshot = {});
ModalDriver::Handler ChooseFile(const std::string& path, const std::string& screenshot = {});
// Picks the enabled entry of that caption from a context menu, as the keyboard would; closes the menu when it
// has none.
ModalDriver::Handler ChooseMenuEntry(const QString& caption, const std::string& screenshot = {});

} // namespace guitest

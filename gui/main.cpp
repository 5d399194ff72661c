#include <QApplication>

#include "gui/Main32.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // The program ends when the main window says so: after it was closed and once a running step has ended.
    QApplication::setQuitOnLastWindowClosed(false);

    TMainForm MainForm;
    MainForm.OnFinished = [] { QCoreApplication::quit(); };
    MainForm.show();
    if (!MainForm.FirstInstance())
        return 0;
    return QApplication::exec();
}

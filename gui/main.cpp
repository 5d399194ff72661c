#include <QApplication>

#include "gui/Main32.h"
#include "gui/QtTranslations.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const TQtTranslations translations; // the file dialogs in the desktop's language
    // The program ends when the main window says so: after it was closed and once a running step has ended.
    QApplication::setQuitOnLastWindowClosed(false);

    TMainForm MainForm;
    MainForm.OnFinished = [] { QCoreApplication::quit(); };
    MainForm.show();
    if (!MainForm.FirstInstance())
        return 0;
    return QApplication::exec();
}

#include <QApplication>
#include <cstdio>
#include <cstring>

#include "KxVersion.h"

#include "gui/Main32.h"
#include "gui/QtTranslations.h"
#include "platform/Console.h"

int main(int argc, char* argv[]) {
    platform::AdoptStandardStreams(); // a closed stdout or stderr is never taken by the device's port
    // Answered before the application starts: it needs no display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("kxservice " KX_VERSION);
        return 0;
    }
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

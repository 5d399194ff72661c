#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "tests/support/TestProcess.h"

namespace {

QtMessageHandler defaultHandler = nullptr;

// The offscreen platform says so each time a window asks for what it has no use for.
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith("This plugin does not support"))
        return;
    defaultHandler(type, context, message);
}

} // namespace

// The GUI tests drive real windows; without a display they run on Qt's offscreen platform.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    defaultHandler = qInstallMessageHandler(QuietHandler);
    testing::InitGoogleTest(&argc, argv);
    kxtest::PrepareTestProgram();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}

// Which window the window manager keeps above which while a step runs: the progress window stays above the main
// window, and the step's own file dialog and boxes above the progress window. Needs a real display and window
// manager (tests/gui/with-window-manager.sh); skipped on the offscreen platform, which stacks nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <QGuiApplication>
#include <QProcess>
#include <QThread>

#include "MainWindowFixture.h"
#include "app/SettingsCopies.h"
#include "tests/support/TestImages.h"

using namespace guitest;

namespace {

// The client windows from the bottom to the top, as the window manager lists them.
std::vector<WId> Stacking() {
    QProcess xprop;
    xprop.start("xprop", {"-root", "-notype", "_NET_CLIENT_LIST_STACKING"});
    std::vector<WId> windows;
    if (!xprop.waitForFinished(5000))
        return windows;
    const QString out = QString::fromLatin1(xprop.readAllStandardOutput());
    const qsizetype at = out.indexOf('#');
    if (at < 0)
        return windows;
    for (const QString& id : out.mid(at + 1).split(',', Qt::SkipEmptyParts))
        windows.push_back(static_cast<WId>(id.trimmed().toULongLong(nullptr, 16)));
    return windows;
}

// True once the window manager lists `upper` above `lower`. Looked at without handling the program's events: a
// dialog driver of the test must not act again in the meantime.
bool Above(QWidget* upper, QWidget* lower) {
    const WId u = upper->window()->winId();
    const WId l = lower->window()->winId();
    for (int look = 0; look < 60; ++look) {
        const std::vector<WId> order = Stacking();
        const auto at = std::find(order.begin(), order.end(), u);
        const auto below = std::find(order.begin(), order.end(), l);
        if (at != order.end() && below != order.end() && at > below)
            return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

class StackingTest : public MainWindowTest {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb" || !std::getenv("KX_WINDOW_MANAGER"))
            GTEST_SKIP() << "needs a window manager: tests/gui/with-window-manager.sh";
    }
};

TEST_F(StackingTest, TheStepsDialogAndBoxesAreAboveTheProgressWindow) {
    StartEmu({"--device-type", "5", "--version-word", "0x1234"});
    WriteFile(dir / "new.rom", AsString(kxtest::Firmware(2, 5, 0x1234)));
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    struct Seen {
        bool AboveProgress = false;
        bool ProgressAboveMain = false;
    } dialog, question, end;
    auto looking = [&form](Seen& seen, ModalDriver::Handler then) {
        return [&seen, &form, then](QWidget* shown) {
            if (TProgressForm* progress = FindProgressForm()) {
                seen.AboveProgress = Above(shown, progress);
                seen.ProgressAboveMain = Above(progress, form.get());
            }
            then(shown);
        };
    };
    // The file dialog, the question before the first page and the box that tells the user to unplug the device.
    driver.Then(looking(dialog, ChooseFile(dir / "new.rom")))
        .Then(looking(question, PressButton("Yes")))
        .Then(looking(end, PressButton("OK", "stacking_step2_done")));
    RunStep(*form, form->Get<QPushButton>("bLoadProg"));
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 2u);
    EXPECT_EQ(driver.Boxes[0].Text, journal::MsgNoFreshCopy);
    EXPECT_EQ(driver.Boxes[1].Text, MsgLoadingDone);
    for (const Seen* seen : {&dialog, &question, &end}) {
        EXPECT_TRUE(seen->AboveProgress);
        EXPECT_TRUE(seen->ProgressAboveMain);
    }
    ExpectIdle(*form);
}

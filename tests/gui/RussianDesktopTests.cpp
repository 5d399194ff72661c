// A Russian desktop: Qt's own dialogs read Russian once kxservice has loaded Qt's translations, while the message
// boxes keep the English buttons that the steps' questions name. Runs as the test gui_russian_desktop, under
// LANG=ru_RU.UTF-8; the locale comes from the environment as it does for kxservice itself.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include "GuiDriver.h"
#include "gui/QtStepHost.h"
#include "gui/QtTranslations.h"
#include "window/WindowUserIO.h"

using namespace guitest;

namespace {

QString LabelText(QWidget* dialog, const char* name) {
    auto* label = dialog->findChild<QLabel*>(name);
    return label ? label->text() : QString("<no %1>").arg(name);
}

} // namespace

TEST(RussianDesktopTest, FileDialogReadsRussianAndMessageBoxesKeepTheirButtons) {
    if (QLocale::system().language() != QLocale::Russian)
        GTEST_SKIP() << "the desktop's locale is " << QLocale::system().name().toStdString()
                     << ", not Russian: run with LANG=ru_RU.UTF-8 (ctest -R gui_russian_desktop does)";
    const TQtTranslations translations; // as kxservice's main does
    ASSERT_TRUE(translations.Loaded()) << "Qt's Russian translations are not installed (qt6-translations-l10n)";

    TQtStepHost host(nullptr);
    ModalDriver driver;
    QString lookIn, fileName, fileType, open, cancel;
    driver.Then([&](QWidget* w) {
        auto* files = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(files, nullptr);
        lookIn = LabelText(files, "lookInLabel");
        fileName = LabelText(files, "fileNameLabel");
        fileType = LabelText(files, "fileTypeLabel");
        if (auto* buttons = files->findChild<QDialogButtonBox*>("buttonBox")) {
            open = buttons->button(QDialogButtonBox::Open)->text();
            cancel = buttons->button(QDialogButtonBox::Cancel)->text();
        }
        SaveScreenshot(*files, "firmware_file_dialog_ru");
        files->reject();
    });
    std::string path;
    EXPECT_FALSE(host.ChooseFirmwareFile(path));
    EXPECT_EQ(lookIn, "Перейти к:");
    EXPECT_EQ(fileName, "&Имя файла:");
    EXPECT_EQ(fileType, "Типы файлов:");
    EXPECT_EQ(open, "&Открыть");
    EXPECT_EQ(cancel, "Отмена");

    // The question of Step 3 tells the user to press "Yes": the buttons stay as they read on any desktop.
    TWindowUserInterface ui;
    driver.Then(PressButton("Yes", "message_confirm_ru"));
    EXPECT_TRUE(ui.AskYesNo("Продолжить?"));
    driver.Then(PressButton("OK"));
    ui.ShowError("Не вижу МК.");
    driver.Then(PressButton("OK"));
    ui.ShowInfo("Прошивка загружена.");
    ASSERT_EQ(driver.Boxes.size(), 3u);
    EXPECT_EQ(driver.Boxes[0].Buttons, (std::vector<QString>{"Yes", "No"}));
    EXPECT_EQ(driver.Boxes[1].Buttons, std::vector<QString>{"OK"});
    EXPECT_EQ(driver.Boxes[2].Buttons, std::vector<QString>{"OK"});
    EXPECT_TRUE(driver.Unexpected.empty());
}

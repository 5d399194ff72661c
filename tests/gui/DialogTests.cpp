// The progress window, the message boxes and the link's dialogs, driven through their real widgets.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>

#include "GuiDriver.h"
#include "forms/Forms.h"
#include "gui/KX_RS232_SetBR.h"
#include "gui/KX_RS232_SetNum.h"
#include "gui/PassW.h"
#include "gui/Progress.h"
#include "gui/QtLinkDialogs.h"
#include "gui/QtMenuItem.h"
#include "link/KX_BD.h"
#include "util/KXError.h"
#include "window/WindowUserIO.h"

using namespace guitest;

namespace {

// sendEvent bypasses Qt's focus routing, so the receiver has to be picked by hand.
// QWidget::focusWidget() gives the last child that took the focus, even when the window is not the
// active one; a window without such a child gets the key itself.
QWidget* KeyTarget(QWidget* window) {
    return window->focusWidget() ? window->focusWidget() : window;
}

} // namespace

// The expected size, captions and control rectangles come from the forms::ProgressForm table, so
// an edit there moves the expectations along with the window. The second half works the setters
// and then tries every way out that must not count as a cancel.
TEST(ProgressFormTest, ShowsTheDesignAndOnlyTheButtonSetsCancelled) {
    TProgressForm form;
    form.Show();
    const forms::Form& design = forms::ProgressForm;
    EXPECT_EQ(form.windowTitle(), QString::fromUtf8(design.Caption));
    EXPECT_EQ(form.size(), QSize(design.ClientWidth, design.ClientHeight));
    // Equal limits mean that the window cannot be resized.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    // The two flags are tested as one mask, so the check fails if either of them is set.
    EXPECT_FALSE(form.windowFlags() & (Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint));
    for (const forms::Control& c : design.Controls) {
        SCOPED_TRACE(c.Name);
        const QWidget* widget = form.findChild<QWidget*>(c.Name);
        // ASSERT rather than EXPECT: it leaves the test before the null pointer is used on the
        // next line.
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), QRect(c.Bounds.Left, c.Bounds.Top, c.Bounds.Width, c.Bounds.Height));
    }
    // Pointers are compared here: the public member and the child found by name must be one and
    // the same label.
    EXPECT_EQ(form.ProgressLabel, form.findChild<QLabel*>("ProgressLabel"));
    EXPECT_EQ(form.ProgressLabel->text(), QString::fromUtf8(design.Find("ProgressLabel").Caption));
    EXPECT_EQ(form.BitBtn1->text(), QString::fromUtf8(design.Find("BitBtn1").Caption));

    form.SetLabel("Загрузка прошивки...");
    form.SetGaugeVisible(true);
    form.SetGauge(42);
    form.SetCancelVisible(true);
    EXPECT_EQ(form.ProgressLabel->text(), "Загрузка прошивки...");
    EXPECT_EQ(form.ProgressGauge->Progress(), 42);
    // A value above the range is clamped: 250 shows as 100. The gauge then goes back to 42 for the
    // screenshot.
    form.SetGauge(250);
    EXPECT_EQ(form.ProgressGauge->Progress(), 100);
    form.SetGauge(42);
    SaveScreenshot(form, "progress_window");

    // Neither the window manager's close nor other keys touch the flag or the window.
    form.close();
    EXPECT_TRUE(form.isVisible());
    // Space clicks a focused push button by default in Qt, so with the focus on BitBtn1 this key
    // would set the flag unless the form holds it back.
    SendKey(KeyTarget(&form), Qt::Key_Space, " ");
    SendKey(&form, Qt::Key_A, "a");
    EXPECT_FALSE(form.Cancelled());
    // Cancelling only raises the flag; the window stays on screen.
    form.BitBtn1->click();
    EXPECT_TRUE(form.Cancelled());
    EXPECT_TRUE(form.isVisible());
}

TEST(ProgressFormTest, EscapePressesCancel) {
    TProgressForm form;
    form.Show();
    // With the focus on the button, KeyTarget sends Escape to the child and not to the form, so
    // the test covers the path a real key press takes.
    form.BitBtn1->setFocus();
    SendKey(KeyTarget(&form), Qt::Key_Escape);
    EXPECT_TRUE(form.Cancelled());
    EXPECT_TRUE(form.isVisible());
}

// One row of the table below: how to open the box, what it must look like, which key answers it
// and what the call must then return.
struct BoxCase {
    const char* Name;
    std::function<bool(IUserInterface&)> Show; // returns the answer (false for boxes without one)
    QString Title;
    QMessageBox::Icon Icon;
    std::vector<QString> Buttons;
    int Key; // pressed to answer
    bool Answer;
};

TEST(MessageBoxTest, CaptionsIconsButtonsAndKeys) {
    // The boxes without an answer use the comma operator to drop the call's result and return
    // false, so for them the Answer column only matches that constant. The two confirm rows differ
    // in the key alone: Enter means yes, Escape means no.
    const std::vector<BoxCase> cases = {
        {"error",
         [](IUserInterface& ui) { return ui.ShowError("Не вижу МК."), false; },
         "Error",
         QMessageBox::Critical,
         {"OK"},
         Qt::Key_Return,
         false},
        {"information",
         [](IUserInterface& ui) { return ui.ShowInfo("Прошивка загружена."), false; },
         "Information",
         QMessageBox::Information,
         {"OK"},
         Qt::Key_Escape,
         false},
        {"confirm_enter",
         [](IUserInterface& ui) { return ui.AskYesNo("Продолжить?"); },
         "Confirm",
         QMessageBox::Question,
         {"Yes", "No"},
         Qt::Key_Return,
         true},
        {"confirm_escape",
         [](IUserInterface& ui) { return ui.AskYesNo("Продолжить?"); },
         "Confirm",
         QMessageBox::Question,
         {"Yes", "No"},
         Qt::Key_Escape,
         false},
    };
    TWindowUserInterface ui;
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ModalDriver driver;
        // Queued before the box is opened, because Show blocks in the box's own event loop until
        // it is answered; the driver's timer fires inside that loop and runs this handler.
        driver.Then([&](QWidget* box) {
            SaveScreenshot(*box, std::string("message_") + c.Name);
            SendKey(KeyTarget(box), c.Key);
        });
        EXPECT_EQ(c.Show(ui), c.Answer);
        // The size is asserted first, since the lines below index Boxes[0].
        ASSERT_EQ(driver.Boxes.size(), 1u);
        EXPECT_EQ(driver.Boxes[0].Title, c.Title);
        EXPECT_EQ(driver.Boxes[0].Icon, c.Icon);
        EXPECT_EQ(driver.Boxes[0].Buttons, c.Buttons);
        EXPECT_TRUE(driver.Unexpected.empty());
    }
}

// Complements the key cases with clicks on the buttons. One driver serves both boxes in turn, each
// handler being queued just before the call that needs it.
TEST(MessageBoxTest, NoButtonAnswersNo) {
    TWindowUserInterface ui;
    ModalDriver driver;
    driver.Then(PressButton("No"));
    EXPECT_FALSE(ui.AskYesNo("Продолжить?"));
    driver.Then(PressButton("Yes"));
    EXPECT_TRUE(ui.AskYesNo("Продолжить?"));
}

TEST(FailureReportTest, EscapedErrorIsReportedWithTheFullStopRule) {
    struct Case {
        std::function<void()> Handler;
        QString Text;
    };
    // The last character decides: a text ending in a letter gains a full stop, as "disk full"
    // becomes "disk full.", while one ending in a closing parenthesis is left as it is. The rule
    // holds for KXError and for other standard exceptions alike.
    const std::vector<Case> cases = {
        {[] { throw KXError("RS232. Ошибка обмена"); }, "RS232. Ошибка обмена."},
        {[] { throw KXError("Нет связи (COM7)"); }, "Нет связи (COM7)"},
        {[] { throw std::runtime_error("disk full"); }, "disk full."},
    };
    for (const Case& c : cases) {
        // A new driver for each case keeps Boxes down to the one box of that case.
        ModalDriver driver;
        driver.Then(PressButton("OK", "failure_report"));
        RunGuarded(c.Handler);
        ASSERT_EQ(driver.Boxes.size(), 1u);
        // The caption comes from the executable's name: gui_tests.
        EXPECT_EQ(driver.Boxes[0].Title, "gui_tests");
        EXPECT_EQ(driver.Boxes[0].Text, c.Text);
        EXPECT_EQ(driver.Boxes[0].Icon, QMessageBox::Critical);
        EXPECT_EQ(driver.Boxes[0].Buttons, std::vector<QString>{"OK"});
    }
    // A handler that returns normally must run and bring up no box.
    ModalDriver quiet;
    bool ran = false;
    RunGuarded([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(quiet.Boxes.empty());
}

TEST(PortDialogTest, ListsPortsWithPathsAndReturnsTheChosenNumber) {
    TQtLinkDialogs dialogs;
    // The port numbers 3 and 7 differ from their list positions 0 and 1, so a mix-up of index and
    // number would show.
    const std::vector<ILinkDialogs::PortEntry> entries = {{3, "/dev/ttyACM2"}, {7, "/tmp/kxdemo/ttyKX"}};

    ModalDriver driver;
    // Filled inside the handler while the dialog is alive and checked after ChoosePort has
    // returned.
    QStringList shown;
    int selected = -1;
    driver.Then([&](QWidget* w) {
        auto* dialog = dynamic_cast<TKX_RS232_SetNumDlg*>(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Выбор номера порта");
        EXPECT_EQ(dialog->size(), QSize(337, 85));
        EXPECT_EQ(dialog->PCB->geometry(), QRect(224, 8, 105, 21));
        EXPECT_EQ(dialog->OKBtn->geometry(), QRect(64, 48, 80, 27));
        EXPECT_EQ(dialog->CancelBtn->geometry(), QRect(156, 48, 80, 27));
        EXPECT_EQ(dialog->HelpBtn->geometry(), QRect(248, 48, 80, 27));
        for (int i = 0; i < dialog->PCB->count(); ++i)
            shown << dialog->PCB->itemText(i);
        selected = dialog->PCB->currentIndex();
        SaveScreenshot(*dialog, "port_dialog");
        // Port 7 came up selected at index 1; moving to index 0 must therefore return port 3.
        dialog->PCB->setCurrentIndex(0);
        dialog->OKBtn->click();
    });
    int chosen = 0;
    EXPECT_TRUE(dialogs.ChoosePort(entries, 7, chosen));
    EXPECT_EQ(shown, QStringList({"COM3  /dev/ttyACM2", "COM7  /tmp/kxdemo/ttyKX"}));
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(chosen, 3);

    // The number in use is not among the ports: nothing is selected, and OK reports no choice.
    driver.Then([&](QWidget* w) {
        auto* dialog = dynamic_cast<TKX_RS232_SetNumDlg*>(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->PCB->currentIndex(), -1);
        dialog->OKBtn->click();
    });
    // Starts at 99 so that the 0 expected below can only have been written by the call. OK still
    // returns true here, so the caller has to look at the number as well.
    chosen = 99;
    EXPECT_TRUE(dialogs.ChoosePort(entries, 12, chosen));
    EXPECT_EQ(chosen, 0);

    driver.Then(PressButton("Cancel"));
    EXPECT_FALSE(dialogs.ChoosePort(entries, 7, chosen));
    EXPECT_TRUE(driver.Unexpected.empty());
}

// The dialog itself is never shown: click() on its help button opens the box directly and blocks
// until the driver presses OK, so the queued handler meets the box and not the dialog.
TEST(PortDialogTest, HelpShowsAnInformationBox) {
    TKX_RS232_SetNumDlg dialog;
    ModalDriver driver;
    driver.Then(PressButton("OK", "port_dialog_help"));
    dialog.HelpBtn->click();
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_EQ(driver.Boxes[0].Icon, QMessageBox::Information);
    EXPECT_FALSE(driver.Boxes[0].Text.isEmpty());
}

TEST(SpeedDialogTest, StartsAtTheCurrentSpeedAndStepsByTen) {
    TQtLinkDialogs dialogs;
    ModalDriver driver;
    driver.Then([&](QWidget* w) {
        auto* dialog = dynamic_cast<TKX_RS232_SetBRDlg*>(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Выбор скорости обмена СОМ-порта");
        EXPECT_EQ(dialog->size(), QSize(301, 89));
        EXPECT_EQ(dialog->BSE->geometry(), QRect(192, 12, 97, 21));
        EXPECT_TRUE(dialog->BSE->alignment() & Qt::AlignRight);
        EXPECT_EQ(dialog->BSE->value(), 115200);
        SaveScreenshot(*dialog, "speed_dialog");
        // One press of Up adds a single step: 115200 becomes 115210, the value expected after OK.
        SendKey(dialog->BSE, Qt::Key_Up);
        dialog->OKBtn->click();
    });
    double chosen = 0;
    // The speed comes back as a double; whole numbers of this size are held exactly, so comparing
    // for equality is sound.
    EXPECT_TRUE(dialogs.ChooseBaudRate(115200, chosen));
    EXPECT_EQ(chosen, 115210);

    // The field keeps to 110..921600 whatever is typed.
    driver.Then([&](QWidget* w) {
        auto* dialog = dynamic_cast<TKX_RS232_SetBRDlg*>(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->BSE->value(), 110); // a speed below the range shows the least one
        SendKey(dialog->BSE, Qt::Key_Down);
        EXPECT_EQ(dialog->BSE->value(), 110);
        // Selecting everything makes the typed digits replace the 110 instead of being added to
        // it.
        dialog->BSE->selectAll();
        TypeText(dialog->BSE, "9999999");
        dialog->OKBtn->click();
    });
    EXPECT_TRUE(dialogs.ChooseBaudRate(0, chosen));
    // Only the range is checked, because the final value depends on which of the typed digits the
    // field accepts.
    EXPECT_LE(chosen, 921600);
    EXPECT_GE(chosen, 110);

    driver.Then(PressButton("Cancel"));
    EXPECT_FALSE(dialogs.ChooseBaudRate(9600, chosen));
    EXPECT_TRUE(driver.Unexpected.empty());
}

TEST(PasswordDialogTest, TakesAtMostTenLettersOrDigitsShownAsDollars) {
    struct Case {
        QString Typed;
        QString Kept;
    };
    // In order: a plain value; fourteen letters cut to the first ten; punctuation and spaces
    // dropped without using up a place; Cyrillic letters accepted as letters; and an empty entry,
    // which OK still accepts.
    const std::vector<Case> cases = {
        {"Secret42", "Secret42"},
        {"abcdefghijklmn", "abcdefghij"},
        {"a-b c_d!1.", "abcd1"},
        {"Пароль7", "Пароль7"},
        {"", ""},
    };
    TQtLinkDialogs dialogs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Typed.toStdString());
        ModalDriver driver;
        driver.Then([&](QWidget* w) {
            auto* dialog = dynamic_cast<TPasswDlg*>(w);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), "Контроль доступа");
            EXPECT_EQ(dialog->size(), QSize(233, 139));
            EXPECT_EQ(dialog->Label1->text(), "Данная команда будет выполняться только после ввода пароля!");
            EXPECT_EQ(dialog->MaskEdit1->geometry(), QRect(53, 64, 128, 21));
            TypeText(dialog->MaskEdit1, c.Typed);
            // One dollar for each kept character, so the mask also shows how many keystrokes were
            // taken.
            EXPECT_EQ(dialog->MaskEdit1->displayText(), QString(c.Kept.size(), '$'));
            if (c.Typed == "Secret42")
                SaveScreenshot(*dialog, "password_dialog");
            dialog->OKBtn->click();
        });
        // The starting text lets the empty case prove that the result is overwritten and not
        // merely left alone.
        std::string typed = "unchanged";
        EXPECT_TRUE(dialogs.AskPassword("Данная команда будет выполняться только после ввода пароля!", typed));
        EXPECT_EQ(QString::fromStdString(typed), c.Kept);
    }
    ModalDriver driver;
    // Escape after typing must return false and hand nothing back: the text entered in the dialog
    // stays out of the result.
    driver.Then([](QWidget* w) {
        auto* dialog = dynamic_cast<TPasswDlg*>(w);
        ASSERT_NE(dialog, nullptr);
        TypeText(dialog->MaskEdit1, "Secret42");
        SendKey(KeyTarget(dialog), Qt::Key_Escape);
    });
    std::string typed;
    EXPECT_FALSE(dialogs.AskPassword("?", typed));
    EXPECT_EQ(typed, "");
}

// Builds the device's submenu through the menu adapter and checks it on the real QMenu objects.
// The order matters: AddMenuItem returns null until CreateMenuItems has made the device's own
// item.
TEST(MenuAdapterTest, DeviceJoinsThePrimaryMenuOnly) {
    QMenu primary("Настройка");
    QMenu secondary("Сервис");
    TQtMenuItem primaryItem(&primary);
    TQtMenuItem secondaryItem(&secondary);

    TKXBaseDevice device(&primaryItem, &secondaryItem);
    EXPECT_EQ(device.AddMenuItem("Ничего", "(None)", 1, nullptr), nullptr); // no item of its own yet
    device.Caption = "RS232";
    device.UsePrimaryMenu = true;
    device.UseSecondaryMenu = false;
    // An entry that is already there shows that the device is appended after it: two actions, the
    // device's being the last.
    primary.addAction("Прежний пункт");
    device.CreateMenuItems();

    ASSERT_EQ(primary.actions().size(), 2);
    EXPECT_TRUE(secondary.actions().isEmpty());
    QAction* deviceAction = primary.actions().back();
    EXPECT_EQ(deviceAction->text(), "RS232");
    ASSERT_NE(device.PrimaryItem, nullptr);
    EXPECT_EQ(device.PrimaryItem->Caption(), "RS232");

    int portClicks = 0;
    IMenuItem* port = device.AddMenuItem("Номер СОМ-порта", "(None)", 10000, [&] { ++portClicks; });
    IMenuItem* save = device.AddMenuItem("Сохранить", "Ctrl+S", 7, nullptr);
    ASSERT_NE(port, nullptr);
    ASSERT_NE(save, nullptr);
    QMenu* sub = deviceAction->menu<QMenu*>();
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->actions().size(), 2);
    EXPECT_EQ(sub->actions()[0]->text(), "Номер СОМ-порта");
    EXPECT_EQ(sub->actions()[1]->text(), "Сохранить");
    // The text "(None)" stands for no shortcut, while "Ctrl+S" is turned into a key sequence.
    EXPECT_TRUE(sub->actions()[0]->shortcut().isEmpty());
    EXPECT_EQ(sub->actions()[1]->shortcut(), QKeySequence("Ctrl+S"));
    // The cast is unchecked and relies on items below a TQtMenuItem being TQtMenuItem too.
    EXPECT_EQ(static_cast<TQtMenuItem*>(port)->HelpContext(), 10000);

    // trigger() runs the handler synchronously, so the count can be read straight away.
    sub->actions()[0]->trigger();
    sub->actions()[1]->trigger(); // no handler: nothing happens
    EXPECT_EQ(portClicks, 1);
}

// The main window against kxemu over a real pseudo-terminal: start-up and close, the auto-search switch, the
// manual port choice, the three steps, Cancel, failures after the connection and the single instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <QApplication>

#include "MainWindowFixture.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "app/RomImage.h"
#include "app/SettingsCopies.h"
#include "emu/EmuDevice.h"
#include "forms/Forms.h"
#include "gui/KX_RS232_SetNum.h"
#include "gui/Main32.h"
#include "gui/Progress.h"
#include "link/KX_RS232.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/TestImages.h"
#include "util/IniFls.h"
#include "util/ProcHelpers.h"

using namespace guitest;

using kxtest::Firmware;
using kxtest::Flashed;
using kxtest::Pattern;
using kxtest::PutLE;
using kxtest::TwoRecordSettingsImage;
using kxtest::TwoRecordTable;

TEST_F(MainWindowTest, StartsWithEveryControlInPlaceAndNoPortOpen) {
    StartEmu();
    WriteIni("");
    const std::string before = ReadFile(IniPath());
    auto form = Start();

    EXPECT_TRUE(form->windowTitle().endsWith("  (Версия 18.04.13)"));
    EXPECT_GT(form->windowTitle().size(), QString("  (Версия 18.04.13)").size());
    EXPECT_EQ(form->size(), QSize(810, 249));
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);

    // Every control of the window's table in its box, at its place, with its caption and weight.
    for (const forms::Control& c : forms::MainForm.Controls) {
        SCOPED_TRACE(c.Name);
        QWidget* widget = form->Get<QWidget>(c.Name);
        const QRect place(c.Bounds.Left, c.Bounds.Top, c.Bounds.Width, c.Bounds.Height);
        EXPECT_EQ(widget->parentWidget(), c.Parent ? form->Get<QWidget>(c.Parent) : form.get());
        EXPECT_EQ(widget->geometry(), place);
        EXPECT_EQ(widget->font().bold(), c.Bold);
        const QString expected = QString::fromUtf8(c.Caption);
        QString caption;
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            caption = button->text();
        else if (auto* box = qobject_cast<QGroupBox*>(widget))
            caption = box->title();
        else if (auto* label = qobject_cast<QLabel*>(widget); label && !expected.isEmpty()) {
            caption = label->text();
            EXPECT_EQ(label->wordWrap(), c.WordWrap);
            EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
            // The text has to fit its box in the font chosen.
            const QRect needed = label->fontMetrics().boundingRect(QRect(QPoint(), place.size()),
                                                                   Qt::TextWordWrap | Qt::AlignHCenter, caption);
            EXPECT_LE(needed.height(), place.height());
        }
        EXPECT_EQ(caption, expected);
    }
    EXPECT_FALSE(form->Get<QLabel>("Image1")->pixmap().isNull());
    // The upgrade's button sits in the free strip under Step 1, beside the banner: no control covers another.
    for (const forms::Control& a : forms::MainForm.Controls)
        for (const forms::Control& b : forms::MainForm.Controls)
            if (&a != &b && !a.Parent && !b.Parent) {
                EXPECT_FALSE(form->Get<QWidget>(a.Name)->geometry().intersects(form->Get<QWidget>(b.Name)->geometry()))
                    << a.Name << " " << b.Name;
            }
    // "СОМ" in the button is Cyrillic.
    EXPECT_TRUE(form->Get<QPushButton>("bRS232")->text().contains(QString::fromUtf8("\u0421\u041E\u041C")));

    // No "Auto" in the file: search is on, the manual choice off; the port of the INI was opened and closed.
    EXPECT_TRUE(form->Get<QCheckBox>("cbAuto")->isChecked());
    EXPECT_TRUE(form->AutoSearch);
    EXPECT_FALSE(form->Get<QPushButton>("bRS232")->isEnabled());
    EXPECT_EQ(form->Link()->PortNumber, 7);
    EXPECT_EQ(form->Link()->BaudRate, 115200u);
    EXPECT_FALSE(form->Link()->Active());
    EXPECT_EQ(ReadFile(IniPath()), before); // nothing is written before the window closes
    EXPECT_TRUE(driver.Boxes.empty());
    SaveScreenshot(*form, "main_window");
}

TEST_F(MainWindowTest, AutoSearchSwitchIsSavedOnlyAtClose) {
    StartEmu();
    WriteIni("");
    const std::string before = ReadFile(IniPath());
    auto form = Start();
    ASSERT_TRUE(form->Get<QCheckBox>("cbAuto")->isChecked());

    form->Get<QCheckBox>("cbAuto")->click();
    EXPECT_FALSE(form->AutoSearch);
    EXPECT_TRUE(form->Get<QPushButton>("bRS232")->isEnabled());
    SaveScreenshot(*form, "main_window_manual_port");
    EXPECT_EQ(ReadFile(IniPath()), before);

    form->close();
    EXPECT_EQ(finished, 1);
    TMIniFile ini(IniPath());
    EXPECT_TRUE(ini.ValueExists("Common", "Auto"));
    EXPECT_FALSE(ini.ReadBool("Common", "Auto", true));
    EXPECT_EQ(ini.ReadInteger("RS232", "Port", 0), 7);
    EXPECT_EQ(ini.ReadSection("MainWindow"), (std::vector<std::string>{"State", "Left", "Top", "Width", "Height"}));
    EXPECT_EQ(ini.ReadInteger("MainWindow", "State", -1), 0);
    EXPECT_EQ(ini.ReadString("Ports", "COM7", ""), link); // the user's port table stays
}

TEST_F(MainWindowTest, StoredStateIsRestoredButNotThePosition) {
    StartEmu();
    WriteIni("[Common]\r\nAuto=0\r\n[MainWindow]\r\nState=1\r\nLeft=3000\r\nTop=2000\r\nWidth=50\r\nHeight=50\r\n");
    auto form = Start();
    EXPECT_TRUE(form->isMinimized());
    EXPECT_FALSE(form->Get<QCheckBox>("cbAuto")->isChecked());
    EXPECT_TRUE(form->Get<QPushButton>("bRS232")->isEnabled());
    EXPECT_EQ(form->size(), QSize(810, 249));
    EXPECT_LT(form->pos().x(), 3000);
    EXPECT_LT(form->pos().y(), 2000);
}

struct ManualPortCase {
    const char* Button;
    friend std::ostream& operator<<(std::ostream& out, const ManualPortCase& c) { return out << c.Button; }
};

// Shown by name in test output.
void PrintTo(const ManualPortCase& c, std::ostream* os) {
    *os << c.Button;
}

class ManualPortTest : public MainWindowTest, public testing::WithParamInterface<ManualPortCase> {};

TEST_P(ManualPortTest, LeavesNoPortOpen) {
    StartEmu();
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    QString entry;
    bool selected = false;
    driver.Then([&](QWidget* w) {
        auto* dialog = dynamic_cast<TKX_RS232_SetNumDlg*>(w);
        ASSERT_NE(dialog, nullptr);
        const int index = dialog->PCB->findData(7);
        ASSERT_GE(index, 0);
        entry = dialog->PCB->itemText(index);
        selected = dialog->PCB->currentIndex() == index;
        SaveScreenshot(*dialog, "port_dialog_from_main_window");
        FindButton(dialog, GetParam().Button)->click();
    });
    form->Get<QPushButton>("bRS232")->click();
    EXPECT_EQ(driver.Pending(), 0u);
    EXPECT_EQ(entry, QString::fromStdString("COM7  " + link));
    EXPECT_TRUE(selected);
    EXPECT_FALSE(form->Link()->Active());
    EXPECT_EQ(form->Link()->PortNumber, 7);
    EXPECT_TRUE(driver.Boxes.empty());
    ExpectIdle(*form);
}

INSTANTIATE_TEST_SUITE_P(OkAndCancel, ManualPortTest, testing::Values(ManualPortCase{"OK"}, ManualPortCase{"Cancel"}),
                         [](const testing::TestParamInfo<ManualPortCase>& info) { return info.param.Button; });

TEST_F(MainWindowTest, Step1SavesTheDeviceSettings) {
    const std::vector<uint8_t> settings = Pattern(emu::SettingsSize, 3);
    WriteFile(dir / "settings.bin", AsString(settings));
    StartEmu({"--settings", dir / "settings.bin"});
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();

    driver.Then(PressButton("OK", "step1_done"));
    const StepWatch watch = RunStep(*form, form->Get<QPushButton>("bGetParams"));
    EXPECT_TRUE(watch.SawProgress);
    EXPECT_FALSE(watch.AnyEnabled);
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_EQ(driver.Boxes[0].Title, "Information");
    EXPECT_TRUE(driver.Boxes[0].Text.startsWith(MsgSettingsSaved));

    std::vector<std::filesystem::path> written;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        if (e.path().extension() == ".kest")
            written.push_back(e.path());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(driver.Boxes[0].Text.endsWith(QString::fromStdString(written[0].filename().string())));
    const std::string file = ReadFile(written[0].string());
    const std::vector<uint8_t> plain = Scramble(std::vector<uint8_t>(file.begin(), file.end()));
    EXPECT_EQ(plain, std::vector<uint8_t>(settings.begin() + 32, settings.end()));
    ExpectIdle(*form);

    // The step's journal line: the program, the device, the file written with its size and hash.
    const std::vector<nlohmann::json> lines = JournalLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["program"], "kxservice");
    EXPECT_EQ(lines[0]["job"], "backup");
    EXPECT_EQ(lines[0]["outcome"], "done");
    EXPECT_EQ(lines[0]["port"], "COM7 " + link);
    EXPECT_TRUE(lines[0]["device"].contains("version_before")) << lines[0].dump();
    ASSERT_EQ(lines[0]["files"].size(), 1u);
    EXPECT_EQ(lines[0]["files"][0]["role"], "settings");
    EXPECT_EQ(lines[0]["files"][0]["path"], written[0].string());
    EXPECT_EQ(lines[0]["files"][0]["size"], file.size());
    EXPECT_EQ(lines[0]["files"][0]["sha256"].get<std::string>().size(), 64u);
    EXPECT_TRUE(lines[0]["phases"].contains("backup"));
    const kxtest::EmuState& state = StopEmu();
    EXPECT_FALSE(state.Finished);
    // Blocks 1 to 127, each read once, after the identify request.
    std::vector<uint8_t> expected(128, emu::cmdReadBlock);
    expected[0] = emu::cmdIdentify;
    EXPECT_EQ(state.Commands(), expected);
}

// The device is plugged in only after Step 1 started (its port missing at the first open): the step opens the
// port again on each pass of its connect loop and reads the device once its port is there.
TEST_F(MainWindowTest, AStepStartedBeforeTheDeviceIsPluggedInReachesItOnceItIsThere) {
    StartEmu({});
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    StopEmu(); // unplugged: the port's path goes with it

    driver.Then(PressButton("OK", "step1_after_plug"));
    int looks = 0;
    const StepWatch watch = RunStep(*form, form->Get<QPushButton>("bGetParams"), [&](TProgressForm&) {
        // Plugged in once the step has tried the missing port for a while.
        if (++looks == 20)
            StartEmu({});
    });
    EXPECT_GE(looks, 20);
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_TRUE(driver.Boxes[0].Text.startsWith(MsgSettingsSaved)) << driver.Boxes[0].Text.toStdString();
    ExpectIdle(*form);
    EXPECT_FALSE(StopEmu().Commands().empty());
}

// Step 1 never replaces a file: a second run keeps the first file and its box names the file it wrote.
TEST_F(MainWindowTest, Step1TwiceKeepsBothFiles) {
    StartEmu({});
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    for (int run = 0; run < 2; ++run) {
        driver.Then(PressButton("OK", "step1_done_" + std::to_string(run)));
        RunStep(*form, form->Get<QPushButton>("bGetParams"));
    }
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        if (e.path().extension() == ".kest")
            written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    ASSERT_EQ(written.size(), 2u);
    ASSERT_EQ(driver.Boxes.size(), 2u);
    // In one minute the second is the first's name with "_2"; across a minute change, the next minute's name.
    const std::string first = driver.Boxes[0].Text.toStdString().substr(std::string(MsgSettingsSaved).size());
    const std::string second = driver.Boxes[1].Text.toStdString().substr(std::string(MsgSettingsSaved).size());
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::find(written.begin(), written.end(), first) != written.end()) << first;
    EXPECT_TRUE(std::find(written.begin(), written.end(), second) != written.end()) << second;
    if (first.substr(0, 16) == second.substr(0, 16)) {
        EXPECT_EQ(second, first.substr(0, 16) + "_2.kest");
    }
    ExpectIdle(*form);
}

TEST_F(MainWindowTest, Step2LoadsTheFirmware) {
    StartEmu({"--device-type", "5", "--version-word", "0x1234"});
    const std::vector<uint8_t> rom = Firmware(2, 5, 0x1234);
    WriteFile(dir / "new.rom", AsString(rom));
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();

    // No copy of the device's settings in the journal: asked first.
    driver.Then(ChooseFile(dir / "new.rom", "firmware_file_dialog"))
        .Then(PressButton("Yes", "step2_no_copy_question"))
        .Then(PressButton("OK", "step2_done"));
    const StepWatch watch = RunStep(*form, form->Get<QPushButton>("bLoadProg"));
    EXPECT_EQ(driver.Pending(), 0u);
    EXPECT_FALSE(watch.AnyEnabled);
    ASSERT_EQ(driver.Boxes.size(), 2u);
    EXPECT_EQ(driver.Boxes[0].Title, "Confirm");
    EXPECT_EQ(driver.Boxes[0].Text, journal::MsgNoFreshCopy);
    EXPECT_EQ(driver.Boxes[1].Title, "Information");
    EXPECT_EQ(driver.Boxes[1].Text, MsgLoadingDone);
    ExpectIdle(*form);

    const kxtest::EmuState& state = StopEmu();
    EXPECT_TRUE(state.Finished);
    EXPECT_EQ(state.Flash, Flashed(rom, 2));
}

TEST_F(MainWindowTest, Step3WritesTheSettingsFileBack) {
    StartEmu({"--fat", TwoRecordTable});
    // A file made by the same firmware: the same two records, its own contents.
    const std::vector<uint8_t> image = TwoRecordSettingsImage(77);
    WriteFile(dir / "saved.kest", AsString(Scramble(image)));
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();

    driver.Then(PressButton("Yes", "step3_question"))
        .Then(ChooseFile(dir / "saved.kest", "settings_file_dialog"))
        .Then(PressButton("OK", "step3_done"));
    const StepWatch watch = RunStep(*form, form->Get<QPushButton>("bSetParams"));
    EXPECT_EQ(driver.Pending(), 0u);
    EXPECT_FALSE(watch.AnyEnabled);
    ASSERT_EQ(driver.Boxes.size(), 2u);
    EXPECT_EQ(driver.Boxes[0].Title, "Confirm");
    EXPECT_EQ(driver.Boxes[1].Text, MsgSettingsWritten);
    ExpectIdle(*form);
    const std::vector<nlohmann::json> lines = JournalLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["job"], "restore");
    EXPECT_EQ(lines[0]["outcome"], "done");
    ASSERT_EQ(lines[0]["files"].size(), 1u);
    EXPECT_EQ(lines[0]["files"][0]["path"], dir / "saved.kest");
    EXPECT_EQ(lines[0]["records"].size(), 2u) << lines[0].dump();

    const std::vector<uint8_t> area = StopEmu().Settings;
    ASSERT_EQ(area.size(), emu::SettingsSize);
    // Each record but its last four bytes, from the file's copy at device offset - 32.
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 128, area.begin() + 164),
              std::vector<uint8_t>(image.begin() + 96, image.begin() + 132));
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 256, area.begin() + 288),
              std::vector<uint8_t>(image.begin() + 224, image.begin() + 256));
}

// A settings file that lists no record (an erased device's backup is all 0xFF) would write nothing: after the
// question and the file, an error box names it, and the device gets no record.
TEST_F(MainWindowTest, Step3RefusesAFileWithoutRecords) {
    StartEmu({"--fat", TwoRecordTable});
    WriteFile(dir / "erased.kest", AsString(Scramble(std::vector<uint8_t>(SettingsImageSize, 0xFF))));
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    driver.Then(PressButton("Yes", "step3_question"))
        .Then(ChooseFile(dir / "erased.kest", "settings_file_dialog"))
        .Then(PressButton("OK", "step3_refused"));
    RunStep(*form, form->Get<QPushButton>("bSetParams"));
    EXPECT_EQ(driver.Pending(), 0u);
    ASSERT_EQ(driver.Boxes.size(), 2u);
    EXPECT_EQ(driver.Boxes[0].Title, "Confirm");
    EXPECT_EQ(driver.Boxes[1].Icon, QMessageBox::Critical);
    // The refusal first; what the device holds and the next step follow on a line of their own.
    EXPECT_TRUE(driver.Boxes[1].Text.startsWith(QString::fromStdString(EmptySettingsText(dir / "erased.kest") + "\n")))
        << driver.Boxes[1].Text.toStdString();
    ExpectIdle(*form);
    EXPECT_TRUE(StopEmu().Records.empty());
}

TEST_F(MainWindowTest, SettingsFilesFollowTheFolderOfTheLastFileChosen) {
    StartEmu({"--device-type", "5", "--version-word", "0x1234"});
    const std::string elsewhere = dir / "firmware";
    std::filesystem::create_directory(elsewhere);
    // Made for another device: chosen, then refused with nothing sent.
    std::vector<uint8_t> rom = Pattern(PageSize + RomTrailerSize, 5);
    rom[PageSize] = 6;
    PutLE(rom, PageSize + 1, 0x1234, 2);
    WriteFile(elsewhere + "/other.rom", AsString(rom));
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start("");

    driver.Then(ChooseFile(elsewhere + "/other.rom")).Then(PressButton("OK", "step2_mismatch"));
    RunStep(*form, form->Get<QPushButton>("bLoadProg"));
    ASSERT_EQ(driver.Boxes.size(), 1u);
    // Both sides' type and version word after the box's own text.
    EXPECT_EQ(driver.Boxes[0].Text.toStdString(),
              std::string(MsgTypeMismatch) + "\n" + ImageMismatchText(5, 0x1234, elsewhere + "/other.rom", 6, 0x1234));

    driver.Then(PressButton("OK"));
    RunStep(*form, form->Get<QPushButton>("bGetParams"));
    ASSERT_EQ(driver.Boxes.size(), 2u);
    ASSERT_TRUE(driver.Boxes[1].Text.startsWith(MsgSettingsSaved));
    const std::string name = driver.Boxes[1].Text.mid(QString(MsgSettingsSaved).size()).toStdString();
    EXPECT_TRUE(std::filesystem::exists(elsewhere + "/" + name)) << name;
    const std::filesystem::path stray = std::filesystem::path(ExeFolder()) / name;
    EXPECT_FALSE(std::filesystem::exists(stray)) << name;
    std::filesystem::remove(stray);
    ExpectIdle(*form);
    ChangeToExeFolder(); // the folder chosen goes with the test
}

// A firmware load that did not finish says what the device holds and what finishes the job, naming the settings
// file the journal knows of this device; that copy also spares the question before Step 2. Without it, No to the
// question ends the step with nothing sent beyond identify.
TEST_F(MainWindowTest, Step2AsksWithoutACopyAndNamesTheCopyWhenLeftHalfDone) {
    StartEmu({"--device-type", "5", "--version-word", "0x1234", "--program-results", "0/3,0/3,0/3"});
    WriteFile(dir / "new.rom", AsString(Firmware(2, 5, 0x1234)));
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    driver.Then(ChooseFile(dir / "new.rom")).Then(PressButton("No"));
    RunStep(*form, form->Get<QPushButton>("bLoadProg"));
    driver.Then(PressButton("OK"));
    RunStep(*form, form->Get<QPushButton>("bGetParams"));
    driver.Then(ChooseFile(dir / "new.rom")).Then(PressButton("OK", "step2_failed_next_step"));
    RunStep(*form, form->Get<QPushButton>("bLoadProg"));
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 3u);
    EXPECT_EQ(driver.Boxes[0].Text, journal::MsgNoFreshCopy);
    const std::string kest = dir / driver.Boxes[1].Text.mid(QString(MsgSettingsSaved).size()).toStdString();
    EXPECT_EQ(driver.Boxes[2].Title, "Error");
    EXPECT_EQ(driver.Boxes[2].Text.toStdString(), "Сбой при записи.\n" + FirmwareUnfinishedText(kest));
    ExpectIdle(*form);
    const std::vector<uint8_t> commands = StopEmu().Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], emu::cmdIdentify);
    EXPECT_EQ(commands[1], emu::cmdIdentify) << "the step asked about ended before sending anything";
}

// Without a device in sight the box says what to check, in the window's terms, and names a record of the kind
// without the maker's name with its port.
TEST_F(MainWindowTest, NoDeviceSaysWhatToCheck) {
    StartEmu();
    WriteIni("");
    listDevices = [] {
        return std::vector<platform::UsbDeviceRecord>{{"USB\\VID_04D8&PID_000A\\1", "USB Serial Device (COM5)", true}};
    };
    auto form = Start();
    driver.Then(PressButton("OK", "no_device_advice"));
    RunStep(*form, form->Get<QPushButton>("bGetParams"));
    ASSERT_EQ(driver.Boxes.size(), 1u);
    const QStringList lines = driver.Boxes[0].Text.split('\n');
    ASSERT_EQ(lines.size(), 3) << driver.Boxes[0].Text.toStdString();
    EXPECT_EQ(lines[0], MsgNoDevice);
    EXPECT_TRUE(lines[1].contains("\"Искать МК автоматически\"") && lines[1].contains("\"Выбрать СОМ-порт вручную\""))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("На COM5 есть устройство USB 04D8:000A") && lines[2].contains("выберите COM5"))
        << lines[2].toStdString();
    ExpectIdle(*form);
}

struct CancelCase {
    const char* Name;
    bool UseEscape;
    friend std::ostream& operator<<(std::ostream& out, const CancelCase& c) { return out << c.Name; }
};

// Shown by name in test output.
void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.Name;
}

class NoDeviceTest : public MainWindowTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(NoDeviceTest, WaitsForTheDeviceUntilCancelled) {
    StartEmu({"--silent"});
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    const StepWatch watch = RunStep(*form, form->Get<QPushButton>("bLoadProg"), [&](TProgressForm& progress) {
        if (progress.Cancelled())
            return;
        SaveScreenshot(progress, "progress_connecting");
        if (GetParam().UseEscape)
            SendKey(progress.focusWidget() ? progress.focusWidget() : &progress, Qt::Key_Escape);
        else
            progress.BitBtn1->click();
    });
    EXPECT_TRUE(watch.SawProgress);
    EXPECT_EQ(watch.FirstLabel, MsgConnecting);
    EXPECT_FALSE(watch.AnyEnabled);
    EXPECT_TRUE(driver.Boxes.empty());
    ExpectIdle(*form);
}

INSTANTIATE_TEST_SUITE_P(ButtonAndEscape, NoDeviceTest,
                         testing::Values(CancelCase{"Button", false}, CancelCase{"Escape", true}),
                         [](const testing::TestParamInfo<CancelCase>& info) { return info.param.Name; });

TEST_F(MainWindowTest, ErrorAfterTheConnectionReachesTheFailureReport) {
    StartEmu({"--stop-after", "3"});
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    driver.Then(PressButton("OK", "failure_report_step1"));
    RunStep(*form, form->Get<QPushButton>("bGetParams"));
    ASSERT_EQ(driver.Boxes.size(), 1u);
    EXPECT_EQ(driver.Boxes[0].Title, "gui_tests");
    EXPECT_EQ(driver.Boxes[0].Icon, QMessageBox::Critical);
    // The report's text, then what the device holds and the next step.
    EXPECT_TRUE(driver.Boxes[0].Text.startsWith(QString::fromStdString(FailureReportText(MsgNoConnection) + "\n")));
    EXPECT_TRUE(
        driver.Boxes[0].Text.endsWith("В МК ничего не записано: повторите шаг 1 кнопкой \"Считать настройки из МК\"."))
        << driver.Boxes[0].Text.toStdString();
    EXPECT_TRUE(driver.Unexpected.empty());
    ExpectIdle(*form);

    // Still usable: the next step runs (and is cancelled, the device having gone silent).
    RunStep(*form, form->Get<QPushButton>("bGetParams"), [](TProgressForm& progress) { progress.BitBtn1->click(); });
    EXPECT_EQ(driver.Boxes.size(), 1u);
    ExpectIdle(*form);

    const std::vector<nlohmann::json> lines = JournalLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["outcome"], "failed");
    EXPECT_EQ(lines[0]["message"], MsgNoConnection);
    EXPECT_EQ(lines[1]["outcome"], "cancelled");
    EXPECT_FALSE(lines[1].contains("message"));
}

// A journal that cannot be written is said once, after the first step's own box; the steps do their work.
TEST_F(MainWindowTest, AJournalThatCannotBeWrittenIsSaidOnce) {
    std::filesystem::create_directories(JournalPath()); // a folder where the journal should be
    StartEmu({});
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    driver.Then(PressButton("OK", "step1_done_0")).Then(PressButton("OK", "journal_not_written"));
    RunStep(*form, form->Get<QPushButton>("bGetParams"));
    driver.Then(PressButton("OK", "step1_done_1"));
    RunStep(*form, form->Get<QPushButton>("bGetParams"));
    ASSERT_EQ(driver.Boxes.size(), 3u);
    EXPECT_TRUE(driver.Boxes[0].Text.startsWith(MsgSettingsSaved));
    EXPECT_EQ(driver.Boxes[1].Title, "Error");
    EXPECT_TRUE(driver.Boxes[1].Text.contains(QString::fromStdString(JournalPath()))) << driver.Boxes[1].Text.toStdString();
    EXPECT_TRUE(driver.Boxes[1].Text.endsWith(MsgJournalNotWritten));
    EXPECT_TRUE(driver.Boxes[2].Text.startsWith(MsgSettingsSaved));
    ExpectIdle(*form);
}

TEST_F(MainWindowTest, ClosingDuringAStepSavesAtOnceAndEndsAfterTheStep) {
    StartEmu({"--silent"});
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    bool savedDuringStep = false;
    int finishedDuringStep = -1;
    RunStep(*form, form->Get<QPushButton>("bGetParams"), [&](TProgressForm& progress) {
        if (form->isVisible()) {
            form->close();
            savedDuringStep = TMIniFile(IniPath()).ValueExists("Common", "Auto");
            finishedDuringStep = finished;
            return;
        }
        progress.BitBtn1->click();
    });
    EXPECT_TRUE(savedDuringStep);
    EXPECT_EQ(finishedDuringStep, 0);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(form->Link()->Active());
}

TEST_F(MainWindowTest, SecondCopyStartsButWritesNothing) {
    StartEmu();
    WriteIni("[Common]\r\nAuto=0\r\n");
    const std::string before = ReadFile(IniPath());
    auto first = Start();
    ASSERT_TRUE(first->FirstInstance());
    auto second = Start();
    EXPECT_FALSE(second->FirstInstance());
    ASSERT_NE(second->Link(), nullptr); // its start-up ran
    second->Get<QCheckBox>("cbAuto")->click();
    second->close();
    EXPECT_EQ(ReadFile(IniPath()), before);
    first->close();
    EXPECT_NE(ReadFile(IniPath()), before);
}

TEST_F(MainWindowTest, SecondKxserviceProcessEndsSilently) {
    const std::filesystem::path kxservice =
        std::filesystem::path(platform::ExecutablePath()).parent_path().parent_path() / "gui" / "kxservice";
    ASSERT_TRUE(std::filesystem::exists(kxservice));
    StartEmu();
    std::filesystem::copy_file(kxservice, dir / "kxservice");
    WriteIni("[Common]\r\nAuto=0\r\n");
    const std::string before = ReadFile(IniPath());

    // This process stands in for the copy that runs already.
    platform::SingleInstanceLock running("kxservice");
    ASSERT_TRUE(running.Acquired());
    EXPECT_EQ(RunProgram(dir / "kxservice", {"QT_QPA_PLATFORM=offscreen"}), 0);
    EXPECT_EQ(ReadFile(IniPath()), before);
}

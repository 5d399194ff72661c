// The one-run upgrade of the main window against kxemu devices that restart as the new firmware: reached through
// the window's context menu and Ctrl+U, the whole run, a device that never comes back, Cancel during the wait,
// and what is refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <QApplication>
#include <QContextMenuEvent>
#include <QPointer>
#include <QtTest/QTest>

#include "MainWindowFixture.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "app/RomImage.h"
#include "app/UpgradeState.h"
#include "emu/EmuDevice.h"
#include "tests/support/TestImages.h"
#include "util/Hex.h"
#include "window/MainFormHost.h"

using namespace guitest;

namespace {

namespace fs = std::filesystem;

const std::string OldFat = "2:128,40;400,20";
const std::string NewFat = "3:200,40;300,24;500,64";
const QString UpgradeCommand = "Обновить прошивку с сохранением настроек...";

std::vector<fs::path> KestFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".kest")
            files.push_back(e.path());
    return files;
}

std::string Question(const std::string& rom) {
    return "Прошивка МК будет обновлена из " + rom +
           "; настройки сохраняются в файл и после перезапуска МК записываются обратно. Продолжить?";
}

// What the run showed between its boxes.
struct RunWatch {
    std::vector<QString> Labels; // each new text of the progress window
    int Windows = 0;             // progress windows that appeared
    bool AnyEnabled = false;     // a step button, the switch, the port choice or the command itself
    bool GaugeWhileLoading = false;
    bool CancelWhileWaiting = false;
    bool TimeLeftWhileLoading = false; // a second line under "Загрузка прошивки..."
};

} // namespace

class UpgradeWindowTest : public MainWindowTest {
protected:
    void SetUp() override { rom = dir / "new.rom"; }

    // The device with the old record table, `extra` after it; the window with the emulator as COM7, automatic
    // search off; a fitting two-page firmware image in the test's folder.
    void StartDevice(const std::vector<std::string>& extra, uint8_t romType = 5) {
        std::vector<std::string> args{"--fat", OldFat};
        args.insert(args.end(), extra.begin(), extra.end());
        StartEmu(args);
        WriteIni("[Common]\r\nAuto=0\r\n");
        image = kxtest::Firmware(2, romType, 0x1234);
        WriteFile(rom, AsString(image));
    }

    // Watches the progress window and the main window until the run has ended and every queued dialog was
    // answered. `act` runs on each look at the progress window.
    RunWatch WatchRun(TMainForm& form, const std::function<void()>& start,
                      const std::function<void(TProgressForm&)>& act = {}) {
        RunWatch watch;
        QPointer<TProgressForm> seen;
        driver.OnTick = [&] {
            for (QWidget* w :
                 {form.Get<QWidget>("bGetParams"), form.Get<QWidget>("bLoadProg"), form.Get<QWidget>("bSetParams"),
                  form.Get<QWidget>("cbAuto"), form.Get<QWidget>("bRS232"), form.Get<QWidget>("bUpgrade")})
                watch.AnyEnabled = watch.AnyEnabled || (form.StepRunning() && w->isEnabled());
            watch.AnyEnabled = watch.AnyEnabled || (form.StepRunning() && form.Command("miUpgrade")->isEnabled());
            TProgressForm* progress = FindProgressForm();
            if (!progress || !progress->isVisible())
                return;
            if (progress != seen) {
                seen = progress;
                ++watch.Windows;
            }
            // The phase's text; during the long phases the time left follows on a line of its own.
            const QString whole = progress->ProgressLabel->text();
            const QString label = whole.section('\n', 0, 0);
            if (watch.Labels.empty() || watch.Labels.back() != label)
                watch.Labels.push_back(label);
            if (label == MsgLoadingFirmware && whole.section('\n', 1).startsWith("Осталось примерно ")) {
                if (!watch.TimeLeftWhileLoading)
                    SaveScreenshot(*progress, "upgrade_time_left");
                watch.TimeLeftWhileLoading = true;
            }
            watch.GaugeWhileLoading =
                watch.GaugeWhileLoading || (label == MsgLoadingFirmware && progress->ProgressGauge->isVisible());
            if (label == MsgUpgradeWaiting && !watch.CancelWhileWaiting) {
                watch.CancelWhileWaiting = progress->BitBtn1->isVisible();
                SaveScreenshot(*progress, "upgrade_waiting");
            }
            if (act)
                act(*progress);
        };
        start();
        EXPECT_TRUE(WaitFor([&] { return driver.Pending() == 0 && !form.StepRunning(); }, 60000));
        driver.OnTick = nullptr;
        return watch;
    }

    // A right click on the banner, as the user opens the window's context menu.
    static void RightClick(QWidget* on) {
        const QPoint at(on->width() / 2, on->height() / 2);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, on->mapToGlobal(at));
        QApplication::sendEvent(on, &event);
    }

    static void PressCtrlU(TMainForm& form) {
        form.activateWindow();
        ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &form; }, 5000));
        QTest::keyClick(&form, Qt::Key_U, Qt::ControlModifier);
    }

    // The error box of a run that ended after its backup: the reason first, then the file and Step 3.
    void ExpectResumable(const SeenBox& box, const QString& reason, const fs::path& kest) {
        EXPECT_EQ(box.Title, "Error");
        EXPECT_EQ(box.Icon, QMessageBox::Critical);
        EXPECT_TRUE(box.Text.startsWith(reason + "\n\n")) << box.Text.toStdString();
        EXPECT_TRUE(box.Text.contains(QString::fromStdString("Настройки МК сохранены в файле " + kest.string() + ".")))
            << box.Text.toStdString();
        EXPECT_TRUE(box.Text.contains("кнопкой \"Записать настройки в МК\" (Шаг 3)")) << box.Text.toStdString();
        // Last, the run's report, beside the settings file.
        const fs::path html = fs::path(kest).replace_extension(".html");
        EXPECT_TRUE(box.Text.endsWith(QString::fromStdString("\n\nОтчёт о работе: " + html.string())))
            << box.Text.toStdString();
        EXPECT_TRUE(fs::exists(html));
    }

    std::string rom;
    std::vector<uint8_t> image;
};

TEST_F(UpgradeWindowTest, WholeRunThroughTheContextMenu) {
    // Replies slow enough for every phase to be seen in the progress window.
    StartDevice(
        {"--replug-after-finish", "0.5", "--fat-after", NewFat, "--version-word-after", "0x1240", "--delay-ms", "2"});
    auto form = Start();
    SaveScreenshot(*form, "upgrade_main_window_unchanged");

    driver.Then(ChooseMenuEntry(UpgradeCommand, "upgrade_context_menu"))
        .Then(ChooseFile(rom))
        .Then(PressButton("Yes", "upgrade_question"))
        .Then(PressButton("OK", "upgrade_report"));
    const RunWatch watch = WatchRun(*form, [&] { RightClick(form->Get<QLabel>("Image1")); });
    EXPECT_TRUE(driver.Unexpected.empty());

    // One question and one report: the steps' own boxes stay inside the run.
    ASSERT_EQ(driver.Boxes.size(), 2u);
    EXPECT_EQ(driver.Boxes[0].Title, "Confirm");
    EXPECT_EQ(driver.Boxes[0].Text.toStdString(), Question(rom));
    const std::vector<fs::path> kest = KestFiles(dir.Path());
    ASSERT_EQ(kest.size(), 1u);
    const SeenBox& report = driver.Boxes[1];
    EXPECT_EQ(report.Title, "Information") << report.Text.toStdString();
    const QStringList lines = report.Text.split('\n');
    ASSERT_EQ(lines.size(), 6) << report.Text.toStdString();
    EXPECT_EQ(lines[0], MsgUpgradeDone);
    EXPECT_EQ(lines[1], "Тип МК: 5; слово версии: 0x1234 -> 0x1240.");
    EXPECT_EQ(lines[2], "Записано записей: 2, байт: 52.");
    EXPECT_EQ(lines[3].toStdString(), "Файл настроек: " + kest[0].string());
    EXPECT_TRUE(lines[4].startsWith("Время: чтение настроек ")) << lines[4].toStdString();
    EXPECT_TRUE(lines[4].contains(", ожидание МК ")) << lines[4].toStdString();
    // The last line names the run's report, beside its settings file.
    const fs::path html = fs::path(kest[0]).replace_extension(".html");
    EXPECT_EQ(lines[5].toStdString(), "Отчёт о работе: " + html.string());
    EXPECT_TRUE(fs::exists(html));

    // One progress window through every phase, in order, with the gauge while loading and Cancel while waiting.
    EXPECT_EQ(watch.Windows, 1);
    EXPECT_FALSE(watch.AnyEnabled);
    EXPECT_TRUE(watch.GaugeWhileLoading);
    EXPECT_TRUE(watch.CancelWhileWaiting);
    EXPECT_TRUE(watch.TimeLeftWhileLoading);
    std::vector<QString> phases;
    for (const QString& label : watch.Labels)
        if (label == MsgReadingSettings || label == MsgLoadingFirmware || label == MsgUpgradeWaiting ||
            label == MsgWritingSettings)
            if (phases.empty() || phases.back() != label)
                phases.push_back(label);
    EXPECT_EQ(phases,
              (std::vector<QString>{MsgReadingSettings, MsgLoadingFirmware, MsgUpgradeWaiting, MsgWritingSettings}));
    ExpectIdle(*form);

    // The run's journal line: the device before and after, both files, every phase, the records.
    const std::vector<nlohmann::json> journal = JournalLines();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["job"], "upgrade");
    EXPECT_EQ(journal[0]["outcome"], "done");
    EXPECT_EQ(journal[0]["device"]["version_before"], "0x1234");
    EXPECT_EQ(journal[0]["device"]["version_after"], "0x1240");
    ASSERT_EQ(journal[0]["files"].size(), 2u);
    EXPECT_EQ(journal[0]["files"][0]["path"], rom);
    EXPECT_EQ(journal[0]["files"][1]["path"], kest[0].string());
    for (const char* phase : UpgradePhaseKeys)
        EXPECT_TRUE(journal[0]["phases"].contains(phase)) << phase;
    // Each record of either table; two of them written, as the report says.
    EXPECT_EQ(std::count_if(journal[0]["records"].begin(), journal[0]["records"].end(),
                            [](const nlohmann::json& r) { return r["written"].get<size_t>() > 0; }),
              2);

    // The backup went back onto the new record table as a restore of that file would write it.
    const kxtest::EmuState& state = StopEmu();
    EXPECT_EQ(state.Flash, kxtest::Flashed(image, 2));
    const std::string file = ReadFile(kest[0].string());
    const std::vector<uint8_t> backup = Scramble(std::vector<uint8_t>(file.begin(), file.end()));
    EXPECT_TRUE(kxtest::HoldsBackup(state.Settings, backup, 2));
}

// A device that restarts as soon as its finish reply is out, while the window may still probe the old line,
// and comes back on a new terminal behind the same path: the window finds it again and restores the settings.
TEST_F(UpgradeWindowTest, DeviceThatRestartsAtOnceIsFoundAgain) {
    StartDevice({"--replug-after-finish", "0.3", "--restart-at-once", "--fat-after", NewFat});
    auto form = Start();
    driver.Then(ChooseFile(rom)).Then(PressButton("Yes")).Then(PressButton("OK", "upgrade_restart_at_once"));
    WatchRun(*form, [&] { PressCtrlU(*form); });
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 2u);
    EXPECT_EQ(driver.Boxes[1].Title, "Information") << driver.Boxes[1].Text.toStdString();
    EXPECT_TRUE(driver.Boxes[1].Text.startsWith(MsgUpgradeDone)) << driver.Boxes[1].Text.toStdString();
    ExpectIdle(*form);
    const kxtest::EmuState& state = StopEmu();
    EXPECT_EQ(state.Flash, kxtest::Flashed(image, 2));
    EXPECT_FALSE(state.Finished); // restarted as the new firmware
}

TEST_F(UpgradeWindowTest, DeviceThatNeverComesBackLeavesTheSettingsFileNamed) {
    StartDevice({"--replug-after-finish", "60"});
    replugTimeoutSeconds = 1;
    auto form = Start();

    driver.Then(ChooseFile(rom)).Then(PressButton("Yes")).Then(PressButton("OK", "upgrade_never_back"));
    WatchRun(*form, [&] { PressCtrlU(*form); });
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 2u);
    const std::vector<fs::path> kest = KestFiles(dir.Path());
    ASSERT_EQ(kest.size(), 1u);
    EXPECT_EQ(ReadFile(kest[0].string()).size(), SettingsImageSize);
    ExpectResumable(driver.Boxes[1], "МК не вернулся за 1 с.", kest[0]);
    EXPECT_FALSE(driver.Boxes[1].Text.contains("(Шаг 2)")); // the firmware is in
    ExpectIdle(*form);
    EXPECT_EQ(StopEmu().Flash, kxtest::Flashed(image, 2));
}

// The firmware did not go in to its end: the way on starts with Step 2 again.
TEST_F(UpgradeWindowTest, FailedFirmwareSaysToLoadItAgainFirst) {
    StartDevice({"--program-results", "0/3,0/3,0/3"});
    auto form = Start();
    driver.Then(ChooseFile(rom)).Then(PressButton("Yes")).Then(PressButton("OK", "upgrade_flash_failed"));
    // The button under Step 1 runs the same upgrade as the command.
    WatchRun(*form, [&] { form->Get<QPushButton>("bUpgrade")->click(); });
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 2u);
    const std::vector<fs::path> kest = KestFiles(dir.Path());
    ASSERT_EQ(kest.size(), 1u);
    ExpectResumable(driver.Boxes[1], "Сбой при записи.", kest[0]);
    EXPECT_TRUE(driver.Boxes[1].Text.contains("загрузите её снова кнопкой \"Загрузить прошивку\" (Шаг 2)"))
        << driver.Boxes[1].Text.toStdString();
    ExpectIdle(*form);
    EXPECT_TRUE(StopEmu().Flash.empty());
}

// Closing the window during the run saves at once; the run goes on, and the program ends after it.
TEST_F(UpgradeWindowTest, CancelDuringTheWaitNamesTheSettingsFile) {
    StartDevice({"--replug-after-finish", "60"});
    auto form = Start();
    int finishedDuringRun = -1;
    driver.Then(ChooseMenuEntry(UpgradeCommand))
        .Then(ChooseFile(rom))
        .Then(PressButton("Yes"))
        .Then(PressButton("OK", "upgrade_cancelled"));
    WatchRun(
        *form, [&] { RightClick(form.get()); },
        [&](TProgressForm& progress) {
            if (progress.ProgressLabel->text() != MsgUpgradeWaiting)
                return;
            if (form->isVisible()) {
                form->close();
                finishedDuringRun = finished;
                return;
            }
            progress.BitBtn1->click();
        });
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 2u);
    const std::vector<fs::path> kest = KestFiles(dir.Path());
    ASSERT_EQ(kest.size(), 1u);
    ExpectResumable(driver.Boxes[1], MsgUpgradeCancelled, kest[0]);
    EXPECT_EQ(finishedDuringRun, 0);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(TMIniFile(IniPath()).ValueExists("Common", "Auto"));
    EXPECT_FALSE(form->Link()->Active());
    EXPECT_EQ(FindProgressForm(), nullptr);
}

struct RefusedCase {
    const char* Name;
    size_t RomSize;   // 0: a whole image
    uint8_t RomType;  // of a whole image
    bool Asked;       // the question came before the refusal
    QString BoxTitle; // of the refusal
    QString Says;     // its text starts so
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.Name;
}

class UpgradeRefusedTest : public UpgradeWindowTest, public testing::WithParamInterface<RefusedCase> {};

// As Step 2 refuses them: nothing but the identify request reaches the device, and no settings file is made.
TEST_P(UpgradeRefusedTest, BeforeAnythingIsWritten) {
    const RefusedCase& c = GetParam();
    StartDevice({"--replug-after-finish", "0.5"}, c.RomType);
    if (c.RomSize)
        WriteFile(rom, AsString(std::vector<uint8_t>(image.begin(), image.begin() + static_cast<long>(c.RomSize))));
    auto form = Start();
    driver.Then(ChooseFile(rom));
    if (c.Asked)
        driver.Then(PressButton("Yes"));
    driver.Then(PressButton("OK", std::string("upgrade_refused_") + c.Name));
    WatchRun(*form, [&] { PressCtrlU(*form); });
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), c.Asked ? 2u : 1u);
    EXPECT_EQ(driver.Boxes.back().Title, c.BoxTitle);
    EXPECT_TRUE(driver.Boxes.back().Text.startsWith(c.Says)) << driver.Boxes.back().Text.toStdString();
    EXPECT_TRUE(KestFiles(dir.Path()).empty());
    ExpectIdle(*form);
    const kxtest::EmuState& state = StopEmu();
    EXPECT_EQ(state.Commands(), c.Asked ? std::vector<uint8_t>{emu::cmdIdentify} : std::vector<uint8_t>{});
    EXPECT_TRUE(state.Flash.empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, UpgradeRefusedTest,
                         testing::Values(RefusedCase{"ImageForAnotherDevice", 0, 6, true, "Error", MsgTypeMismatch},
                                         RefusedCase{"ShorterThanItsTrailer", 6, 5, false, "gui_tests",
                                                     "Файл прошивки "}),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.Name; });

// While a step runs, the command is unavailable like the step buttons, and reaching it anyway does nothing.
TEST_F(UpgradeWindowTest, UnavailableWhileAStepRuns) {
    StartEmu({"--silent"});
    WriteIni("[Common]\r\nAuto=0\r\n");
    auto form = Start();
    bool enabled = true;
    RunStep(*form, form->Get<QPushButton>("bGetParams"), [&](TProgressForm& progress) {
        if (progress.Cancelled())
            return;
        enabled = form->Command("miUpgrade")->isEnabled() || form->Get<QPushButton>("bUpgrade")->isEnabled();
        form->Command("miUpgrade")->trigger();
        form->miUpgradeClick();
        progress.BitBtn1->click();
    });
    EXPECT_FALSE(enabled);
    QTest::qWait(200); // a trigger that got through would open the firmware dialog now
    EXPECT_TRUE(driver.Boxes.empty());
    EXPECT_TRUE(driver.Unexpected.empty());
    ExpectIdle(*form);
}

struct UnfinishedCase {
    const char* Name;
    const char* Answer; // to the question about the unfinished run; null: Step 3 finished it first
    size_t KestFiles;   // at the end
    // The settings file and its state moved first into another folder Step 1 writes into (the local application
    // data folder): the run looks there, and so does the question.
    bool Moved = false;
};

void PrintTo(const UnfinishedCase& c, std::ostream* os) {
    *os << c.Name;
}

class UnfinishedRunTest : public UpgradeWindowTest, public testing::WithParamInterface<UnfinishedCase> {};

// An upgrade that stopped after its backup is a question the next time, in the window's words: Yes goes on from
// the settings file it saved, No reads the settings again; a Step 3 that wrote that file back has finished it.
TEST_P(UnfinishedRunTest, IsAQuestionTheNextTime) {
    const UnfinishedCase& c = GetParam();
    StartDevice({"--program-results", "0/3,0/3,0/3", "--replug-after-finish", "0.3", "--fat-after", NewFat});
    auto form = Start();
    driver.Then(ChooseFile(rom)).Then(PressButton("Yes")).Then(PressButton("OK"));
    WatchRun(*form, [&] { form->Get<QPushButton>("bUpgrade")->click(); });
    std::vector<fs::path> first = KestFiles(dir.Path());
    ASSERT_EQ(first.size(), 1u);
    fs::path state = fs::path(first[0]).replace_extension(".upgrade");
    ASSERT_TRUE(fs::exists(state));
    const fs::path stepOne = dir / "state/kxservice";
    if (c.Moved) {
        fs::create_directories(stepOne);
        for (fs::path* file : {&first[0], &state}) {
            const fs::path to = stepOne / file->filename();
            fs::rename(*file, to);
            *file = to;
        }
    }
    if (!c.Answer) {
        driver.Then(PressButton("Yes")).Then(ChooseFile(first[0].string())).Then(PressButton("OK"));
        RunStep(*form, form->Get<QPushButton>("bSetParams"));
        EXPECT_FALSE(fs::exists(state));
    }

    std::vector<SeenBox> boxes = std::move(driver.Boxes);
    driver.Boxes.clear();
    driver.Then(ChooseFile(rom)).Then(PressButton("Yes"));
    if (c.Answer)
        driver.Then(PressButton(c.Answer, std::string("upgrade_unfinished_") + c.Name));
    driver.Then(PressButton("OK"));
    WatchRun(*form, [&] { PressCtrlU(*form); });
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), c.Answer ? 3u : 2u);
    if (c.Answer) {
        EXPECT_EQ(driver.Boxes[1].Title, "Confirm");
        EXPECT_EQ(driver.Boxes[1].Text.toStdString(), UnfinishedRunQuestion(first[0].string(), false));
    }
    EXPECT_TRUE(driver.Boxes.back().Text.startsWith(MsgUpgradeDone)) << driver.Boxes.back().Text.toStdString();
    EXPECT_EQ(KestFiles(dir.Path()).size() + (c.Moved ? KestFiles(stepOne).size() : 0), c.KestFiles);
    for (const auto& e : fs::recursive_directory_iterator(dir.Path()))
        EXPECT_NE(e.path().extension(), ".upgrade") << e.path();
    boxes.insert(boxes.end(), driver.Boxes.begin(), driver.Boxes.end());
    for (const SeenBox& box : boxes)
        EXPECT_FALSE(box.Text.contains("--")) << box.Text.toStdString();
    ExpectIdle(*form);
    EXPECT_EQ(StopEmu().Flash, kxtest::Flashed(image, 2));
}

INSTANTIATE_TEST_SUITE_P(Answers, UnfinishedRunTest,
                         testing::Values(UnfinishedCase{"GoOn", "Yes", 1}, UnfinishedCase{"StartAgain", "No", 2},
                                         UnfinishedCase{"FinishedByStep3", nullptr, 2},
                                         UnfinishedCase{"GoOnFromAnotherFolder", "Yes", 1, true},
                                         UnfinishedCase{"StartAgainFromAnotherFolder", "No", 2, true},
                                         UnfinishedCase{"FinishedByStep3FromAnotherFolder", nullptr, 2, true}),
                         [](const testing::TestParamInfo<UnfinishedCase>& info) { return info.param.Name; });

// Once the firmware is in, starting again would read settings that may be reset: a second question, and No ends
// the run with nothing sent beyond identify. Another device's state beside it is not offered.
TEST_F(UpgradeWindowTest, StartingAgainAfterTheFirmwareAsksTwice) {
    StartDevice({"--replug-after-finish", "0.3"});
    auto form = Start();
    UpgradeState state;
    state.Port = link;
    state.DeviceType = 5;
    state.VersionWord = 0x1234;
    state.SettingsFile = "2026_12_15_10_30.kest";
    state.Firmware = rom;
    state.FirmwareSha256 = Sha256Hex(image);
    state.Reached = UpgradeState::FirmwareLoaded;
    WriteFile(dir / state.SettingsFile, "x");
    WriteUpgradeState(dir / "2026_12_15_10_30.upgrade", state);
    state.Port = "/dev/elsewhere";
    state.SettingsFile = "2026_12_16_10_30.kest";
    WriteUpgradeState(dir / "2026_12_16_10_30.upgrade", state);

    const std::string settings = dir / "2026_12_15_10_30.kest";
    driver.Then(ChooseFile(rom))
        .Then(PressButton("Yes"))
        .Then(PressButton("No", "upgrade_unfinished_question"))
        .Then(PressButton("No", "upgrade_start_again_question"));
    WatchRun(*form, [&] { PressCtrlU(*form); });
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 3u);
    EXPECT_EQ(driver.Boxes[1].Text.toStdString(), UnfinishedRunQuestion(settings, true));
    EXPECT_EQ(driver.Boxes[2].Text.toStdString(), StartAgainQuestion(settings));
    EXPECT_TRUE(KestFiles(dir.Path()).size() == 1u);
    ExpectIdle(*form);
    EXPECT_TRUE(StopEmu().Commands().empty());
}

// A run begun on another port with this firmware, the device known by its port alone: perhaps this device, back
// on another port. The window asks (never with kxctl's options); No starts again and leaves that state and its
// settings file where they are, since they may be another device's.
TEST_F(UpgradeWindowTest, ARunBegunOnAnotherPortIsAskedAbout) {
    StartDevice({"--replug-after-finish", "0.3", "--fat-after", NewFat});
    auto form = Start();
    UpgradeState state;
    state.Port = "/dev/elsewhere";
    state.DeviceType = 5;
    state.VersionWord = 0x1234;
    state.SettingsFile = "2026_12_15_10_30.kest";
    state.Firmware = rom;
    state.FirmwareSha256 = Sha256Hex(image);
    WriteFile(dir / state.SettingsFile, "x");
    const std::string statePath = dir / "2026_12_15_10_30.upgrade";
    WriteUpgradeState(statePath, state);

    driver.Then(ChooseFile(rom))
        .Then(PressButton("Yes"))
        .Then(PressButton("No", "upgrade_other_port_question"))
        .Then(PressButton("OK"));
    WatchRun(*form, [&] { PressCtrlU(*form); });
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 3u);
    EXPECT_EQ(driver.Boxes[1].Text.toStdString(),
              OtherPortRunQuestion(dir / state.SettingsFile, false, "/dev/elsewhere"));
    EXPECT_TRUE(driver.Boxes[2].Text.startsWith(MsgUpgradeDone)) << driver.Boxes[2].Text.toStdString();
    for (const SeenBox& box : driver.Boxes)
        EXPECT_FALSE(box.Text.contains("--")) << box.Text.toStdString();
    EXPECT_TRUE(fs::exists(statePath));
    EXPECT_EQ(KestFiles(dir.Path()).size(), 2u);
    ExpectIdle(*form);
    EXPECT_EQ(StopEmu().Flash, kxtest::Flashed(image, 2));
}

// Yes to a state whose device has another type: the run stops after identify, and the box says what differs and
// how to go on in the window's terms, without kxctl's options.
TEST_F(UpgradeWindowTest, AStateThatDoesNotFitSaysHowToGoOn) {
    StartDevice({});
    auto form = Start();
    driver.Then(PressButton("OK"));
    RunStep(*form, form->Get<QPushButton>("bGetParams"));
    const std::vector<fs::path> kest = KestFiles(dir.Path());
    ASSERT_EQ(kest.size(), 1u);
    UpgradeState state;
    state.Port = link;
    state.DeviceType = 6;
    state.VersionWord = 0x1234;
    state.SettingsFile = kest[0].filename().string();
    state.Firmware = rom;
    state.FirmwareSha256 = Sha256Hex(image);
    const std::string statePath = fs::path(kest[0]).replace_extension(".upgrade").string();
    WriteUpgradeState(statePath, state);

    driver.Boxes.clear();
    driver.Then(ChooseFile(rom)).Then(PressButton("Yes")).Then(PressButton("Yes")).Then(PressButton("OK"));
    WatchRun(*form, [&] { PressCtrlU(*form); });
    EXPECT_TRUE(driver.Unexpected.empty());
    ASSERT_EQ(driver.Boxes.size(), 3u);
    EXPECT_EQ(driver.Boxes[1].Text.toStdString(), UnfinishedRunQuestion(kest[0].string(), false));
    const std::string box = driver.Boxes[2].Text.toStdString();
    EXPECT_EQ(driver.Boxes[2].Title, "Error");
    EXPECT_EQ(box.rfind("Состояние обновления " + statePath + " не подходит (в файле / здесь): тип МК: 6 / 5", 0), 0u)
        << box;
    EXPECT_NE(box.find("\n" + UnfinishedRunRefusalAdvice(StepResult::StateMismatch)), std::string::npos) << box;
    EXPECT_EQ(box.find("--"), std::string::npos) << box;
    EXPECT_TRUE(fs::exists(statePath));
    ExpectIdle(*form);
    // Step 1's reads, then nothing but identify.
    const std::vector<uint8_t> commands = StopEmu().Commands();
    const size_t reads = static_cast<size_t>(std::count(commands.begin(), commands.end(), emu::cmdReadBlock));
    EXPECT_EQ(reads, 127u);
}

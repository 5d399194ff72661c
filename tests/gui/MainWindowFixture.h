#pragma once
// The main window against kxemu over a real pseudo-terminal: the fixture shared by the window's tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "GuiDriver.h"
#include "app/Journal.h"
#include "GuiEmu.h"
#include "gui/Main32.h"
#include "gui/Progress.h"
#include "tests/support/EmuProcess.h"

namespace guitest {

inline std::string AsString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// What the watched controls showed while a step ran.
struct StepWatch {
    bool SawProgress = false;
    bool AnyEnabled = false;
    QString FirstLabel;
};

class MainWindowTest : public testing::Test {
protected:
    // The journal of the window's jobs goes into the test's folder.
    MainWindowTest() { setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1); }
    std::string JournalPath() const { return dir / "state/kxservice/journal.jsonl"; }
    std::vector<nlohmann::json> JournalLines() const {
        const journal::Lines lines = journal::Read(JournalPath());
        EXPECT_EQ(lines.Unreadable, 0u);
        return lines.Entries;
    }

    std::string IniPath() const { return dir / "kxservice.ini"; }
    static std::string InstanceName() { return "kxservice-guitest-" + std::to_string(getpid()); }

    // kxemu behind a symlink in its folder, as a user's INI would name a stable device path.
    void StartEmu(std::vector<std::string> args = {}) {
        link = emu.Dir() + "/ttyKX";
        args.insert(args.end(), {"--link", link});
        ASSERT_TRUE(emu.Start(args)) << emu.Error();
    }

    const kxtest::EmuState& StopEmu() {
        EXPECT_TRUE(emu.Stop()) << emu.Error();
        return emu.State();
    }

    // The emulator as COM7 and the link's port set to it; `rest` follows as further INI text.
    void WriteIni(const std::string& rest) {
        WriteFile(IniPath(), "[Ports]\r\nCOM7=" + link + "\r\n[RS232]\r\nPort=7\r\n" + rest);
    }

    std::unique_ptr<TMainForm> Start() { return Start(dir.Path()); }
    // `outputFolder` empty: settings files go to the current directory, as in the shipped program.
    std::unique_ptr<TMainForm> Start(const std::string& outputFolder) {
        TMainForm::Options options;
        options.IniPath = IniPath();
        options.InstanceName = InstanceName();
        options.OutputFolder = outputFolder;
        options.ReplugTimeoutSeconds = replugTimeoutSeconds;
        // No browser is started by a test: the pages the window would open are noted.
        options.OpenDocument = [this](const std::string& path) { opened.push_back(path); };
        options.ListDevices = listDevices;
        auto form = std::make_unique<TMainForm>(options);
        form->OnFinished = [this] { ++finished; };
        form->show();
        return form;
    }

    // Runs the step behind `button` to its end, watching the main window while the progress window is up.
    StepWatch RunStep(TMainForm& form, QPushButton* button, const std::function<void(TProgressForm&)>& act = {}) {
        StepWatch watch;
        driver.OnTick = [&] {
            TProgressForm* progress = FindProgressForm();
            if (!progress || !progress->isVisible())
                return;
            if (!watch.SawProgress)
                watch.FirstLabel = progress->ProgressLabel->text();
            watch.SawProgress = true;
            for (QWidget* w :
                 {form.Get<QWidget>("bGetParams"), form.Get<QWidget>("bLoadProg"), form.Get<QWidget>("bSetParams"),
                  form.Get<QWidget>("cbAuto"), form.Get<QWidget>("bRS232"), form.Get<QWidget>("bUpgrade")})
                watch.AnyEnabled = watch.AnyEnabled || w->isEnabled();
            if (act)
                act(*progress);
        };
        button->click();
        driver.OnTick = nullptr;
        return watch;
    }

    void ExpectIdle(TMainForm& form) {
        EXPECT_FALSE(form.StepRunning());
        EXPECT_EQ(FindProgressForm(), nullptr);
        ASSERT_NE(form.Link(), nullptr);
        EXPECT_FALSE(form.Link()->Active());
        EXPECT_TRUE(form.Get<QPushButton>("bGetParams")->isEnabled());
        EXPECT_TRUE(form.Get<QPushButton>("bLoadProg")->isEnabled());
        EXPECT_TRUE(form.Get<QPushButton>("bSetParams")->isEnabled());
        EXPECT_TRUE(form.Get<QCheckBox>("cbAuto")->isEnabled());
        EXPECT_EQ(form.Get<QPushButton>("bRS232")->isEnabled(), !form.Get<QCheckBox>("cbAuto")->isChecked());
        EXPECT_TRUE(form.Command("miUpgrade")->isEnabled());
        EXPECT_TRUE(form.Get<QPushButton>("bUpgrade")->isEnabled());
    }

    TempDir dir;
    kxtest::EmuProcess emu;
    std::string link;
    ModalDriver driver;
    int finished = 0;
    double replugTimeoutSeconds = 120;
    std::vector<std::string> opened; // the pages the window opened, in order
    // The USB records the window's search reads; unset: the system's.
    std::function<std::vector<platform::UsbDeviceRecord>()> listDevices;
};

} // namespace guitest

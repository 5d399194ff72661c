#pragma once
#include <functional>
#include <memory>
#include <string>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "app/Maintenance.h"
#include "gui/QtLinkDialogs.h"
#include "gui/QtStepHost.h"
#include "gui/QtUserIO.h"
#include "platform/PortTable.h"
#include "platform/Process.h"

// The main window: the auto-search switch, the manual port choice and the three step buttons. The steps
// themselves run in TMaintenance; the window hosts them, one at a time.
class TMainForm : public QWidget {
public:
    struct Options {
        std::string IniPath;      // empty: beside the executable (TMIniFile::DefaultPath)
        std::string InstanceName; // name of the single-instance lock; empty: the executable's file name
        std::string OutputFolder; // where Step 1 writes settings files; empty: the current directory
    };

    TMainForm();
    explicit TMainForm(Options options);
    ~TMainForm() override;

    QCheckBox* cbAuto;
    QPushButton* bRS232;
    QGroupBox* GroupBox1;
    QLabel* Label2;
    QPushButton* bGetParams;
    QGroupBox* GroupBox2;
    QLabel* Label3;
    QPushButton* bLoadProg;
    QGroupBox* GroupBox4;
    QLabel* Label1;
    QPushButton* bSetParams;
    QLabel* Image1;

    bool AutoSearch = true;

    // Called when the program may end: the window was closed and no step runs any more.
    std::function<void()> OnFinished;

    // False when another copy of the program already runs: this one shows itself, runs its start-up and ends.
    bool FirstInstance() const { return JustOne1 && JustOne1->Acquired(); }
    bool StepRunning() const { return stepRunning_; }
    // The link object, created at start-up; null before.
    TKX_RS* Link() const { return link_.get(); }
    const std::string& IniPath() const { return options_.IniPath; }

    void FormShow();
    void FormClose();
    void cbAutoClick();
    void bRS232Click();
    void bGetParamsClick();
    void bLoadProgClick();
    void bSetParamsClick();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void RunStep(StepResult (TMaintenance::*step)());
    void UpdateControls();

    Options options_;
    TQtUserInterfaceScope userInterface_;
    TQtLinkDialogsScope linkDialogs_;
    TQtStepHost host_;
    std::unique_ptr<platform::SingleInstanceLock> JustOne1;
    // Declared in the order of creation: the link uses the ports, the jobs use the link.
    std::unique_ptr<platform::SystemPortProvider> ports_;
    std::unique_ptr<TKX_RS> link_;
    std::unique_ptr<TMaintenance> maintenance_;
    bool started_ = false;
    bool stepRunning_ = false;
    bool closed_ = false;
};

#pragma once
#include <functional>

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "app/MainFormHost.h"
#include "gui/QtLinkDialogs.h"
#include "gui/QtPlacement.h"
#include "gui/QtStepHost.h"
#include "gui/QtUserIO.h"

// The main window: the auto-search switch, the manual port choice and the three step buttons, and the one-run
// upgrade as a command of the window (its context menu, Ctrl+U). The steps themselves run in TMaintenance; the rules of the window are TMainFormHost's, this class draws it with Qt.
class TMainForm : public QWidget, public TMainFormHost {
public:
    using Options = TMainFormHost::Options;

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
    QAction* miUpgrade;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    IPlacementWindow& Placement() override { return placement_; }
    bool AutoChecked() const override;
    void SetAutoChecked(bool checked) override;
    void EnableControls(bool idle, bool portChoice) override;
    void HideClosed() override {} // an accepted close event hides the window
    void Guarded(const std::function<void()>& action) override;

private:
    void CreateControls();

    TQtUserInterfaceScope userInterface_;
    TQtLinkDialogsScope linkDialogs_;
    TQtStepHost host_;
    TQtPlacement placement_;
};

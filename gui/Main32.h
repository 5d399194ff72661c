#pragma once
// The main window of the Qt front end: the auto-search switch, the manual port choice and the three step buttons,
// and the one-run upgrade as a command of the window (its context menu, Ctrl+U). The steps themselves run in
// TMaintenance; the rules of the window are TMainFormHost's, its controls those of forms::MainForm, found by
// their names there; this class draws it with Qt.
#include <functional>
#include <string_view>

#include <QAction>
#include <QWidget>

#include "gui/QtForm.h"
#include "gui/QtLinkDialogs.h"
#include "gui/QtPlacement.h"
#include "gui/QtStepHost.h"
#include "window/MainFormHost.h"
#include "window/WindowUserIO.h"

class TMainForm : public QWidget, public TMainFormHost {
public:
    using Options = TMainFormHost::Options;

    TMainForm();
    explicit TMainForm(Options options);
    ~TMainForm() override;

    // The control of that name in forms::MainForm, as the widget that draws it; null for a widget of another kind.
    template <class T> T* Get(std::string_view name) const { return form_.Get<T>(name); }
    // The window's command of that name (forms::MainForm.Commands).
    QAction* Command(std::string_view name) const { return form_.Command(name); }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    IPlacementWindow& Placement() override { return placement_; }
    bool AutoChecked() const override;
    void SetAutoChecked(bool checked) override;
    void EnableControls(bool idle, bool portChoice) override;
    void HideClosed() override {} // an accepted close event hides the window
    void Guarded(const std::function<void()>& action) override;
    void OpenInBrowser(const std::string& path) override;

private:
    void ConnectAction(const TMainFormAction& action);

    TUserInterfaceScope<TWindowUserInterface> userInterface_;
    TLinkDialogsScope<TQtLinkDialogs> linkDialogs_;
    TQtStepHost host_;
    TQtPlacement placement_;
    gui::TQtForm form_;
};

#pragma once
// The link's dialogs (port, speed, password) in the Win32 front end: the windows of forms/ as modal system
// dialogs, created for each use.
#include "link/LinkDialogs.h"
#include "win32gui/WinDialog.h"

namespace wingui {

// The port dialog: one entry "COMn  <device path>" per available port ("COMn" alone for the system's own name of
// the port), the number kept as the entry's data.
class TKX_RS232_SetNumDlg : public TWinDialog {
public:
    TKX_RS232_SetNumDlg(const std::vector<ILinkDialogs::PortEntry>& entries, int preselected);
    // Number of the entry selected when the dialog ended with OK, 0 when none was selected.
    int SelectedPort() const { return selected_; }

private:
    bool Initialise() override;
    bool Accept() override;

    std::vector<ILinkDialogs::PortEntry> entries_;
    int preselected_;
    int selected_ = 0;
};

// The speed dialog: a number field with up and down buttons, within the form's limits.
class TKX_RS232_SetBRDlg : public TWinDialog {
public:
    explicit TKX_RS232_SetBRDlg(uint32_t current);
    int Value() const { return value_; }

private:
    bool Initialise() override;
    bool Accept() override;

    int value_;
};

// The password dialog of the access gate; Label1 carries the caller's message.
class TPasswDlg : public TWinDialog {
public:
    explicit TPasswDlg(std::string message);
    const std::string& Typed() const { return typed_; }

private:
    bool Initialise() override;
    bool Accept() override;

    std::string message_;
    std::string typed_;
};

// The link's port, speed and password dialogs as modal Win32 dialogs, created for each use.
class TWinLinkDialogs : public ILinkDialogs {
public:
    bool ChoosePort(const std::vector<PortEntry>& entries, int preselected, int& chosen) override;
    bool ChooseBaudRate(uint32_t current, double& chosen) override;
    bool AskPassword(const std::string& message, std::string& typed) override;
};

} // namespace wingui

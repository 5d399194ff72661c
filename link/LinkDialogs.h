#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "util/SeamScope.h"

// The link's interactive needs: port choice, speed choice and the password of the access gate. The front end
// installs an implementation (Qt dialogs, terminal prompts, or a test script).
class ILinkDialogs {
public:
    struct PortEntry {
        int Number = 0;   // 1..256
        std::string Path; // device path shown beside "COMn"
    };
    virtual ~ILinkDialogs() = default;
    // Shows the ports in the given order with `preselected` (a number, or 0) selected. On OK returns true and
    // sets `chosen` to the selected entry's number, or to 0 when no entry was selected.
    virtual bool ChoosePort(const std::vector<PortEntry>& entries, int preselected, int& chosen) = 0;
    // Shows the speed dialog starting at `current`; on OK returns true and sets `chosen` (110..921600).
    virtual bool ChooseBaudRate(uint32_t current, double& chosen) = 0;
    // Shows the password dialog with `message`; on OK returns true and sets `typed` (at most ten letters or
    // digits). Cancel returns false.
    virtual bool AskPassword(const std::string& message, std::string& typed) = 0;
};

// Installs the dialogs; null restores the default, which cancels every dialog.
void SetLinkDialogs(ILinkDialogs* dialogs);
ILinkDialogs& LinkDialogs();
// A front end's dialogs, installed for the life of the object.
template <class Dialogs> using TLinkDialogsScope = TSeamScope<Dialogs, &LinkDialogs, &SetLinkDialogs>;

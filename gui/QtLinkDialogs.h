#pragma once
#include "link/LinkDialogs.h"

// The link's port, speed and password dialogs as modal Qt dialogs, created for each use and freed after it.
class TQtLinkDialogs : public ILinkDialogs {
public:
    bool ChoosePort(const std::vector<PortEntry>& entries, int preselected, int& chosen) override;
    bool ChooseBaudRate(uint32_t current, double& chosen) override;
    bool AskPassword(const std::string& message, std::string& typed) override;
};

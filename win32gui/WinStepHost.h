#pragma once
// The two open-file dialogs of the main window, the system's own. The firmware dialog starts in the
// executable's folder; the settings dialog starts wherever the process stands. A file chosen in either makes its
// folder the current directory.
#include <windows.h>

#include <string>

#include "app/Maintenance.h"

namespace forms {
struct FileDialog;
}

namespace wingui {

class TWinStepHost : public IStepHost {
public:
    explicit TWinStepHost(HWND owner = nullptr) : owner_(owner) {}
    void SetOwner(HWND owner) { owner_ = owner; }

    // Folder in which OpenDialog1 opens; set at start-up.
    std::string FirmwareFolder;

    bool ChooseFirmwareFile(std::string& path) override;
    bool ChooseSettingsFile(std::string& path) override;

private:
    bool Choose(const forms::FileDialog& kind, const std::string& folder, std::string& path);

    HWND owner_;
};

} // namespace wingui

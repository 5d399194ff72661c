#pragma once
#include <string>

#include "app/Maintenance.h"

class QWidget;
namespace forms {
struct FileDialog;
}

// The two open-file dialogs of the main window. The firmware dialog starts in the executable's folder; the
// settings dialog starts wherever the process stands. A file chosen in either makes its folder the current
// directory.
class TQtStepHost : public IStepHost {
public:
    explicit TQtStepHost(QWidget* parent) : parent_(parent) {}

    // Folder in which OpenDialog1 opens; set at start-up.
    std::string FirmwareFolder;

    bool ChooseFirmwareFile(std::string& path) override;
    bool ChooseSettingsFile(std::string& path) override;

private:
    bool Choose(const forms::FileDialog& kind, const std::string& folder, std::string& path);

    QWidget* parent_;
};

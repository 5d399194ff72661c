#pragma once
#include <functional>
#include <string>
#include <vector>

#include "link/KXError.h"
#include "link/KX_RS232.h"
#include "platform/UsbDevices.h"

// What a front end supplies to the three steps: the two open-file dialogs.
class IStepHost {
public:
    virtual ~IStepHost() = default;
    // The firmware file dialog (filter "Файлы прошивок (*.rom)|*.rom"); false when the user cancels.
    virtual bool ChooseFirmwareFile(std::string& path) = 0;
    // The settings file dialog (filter "Файлы настроек (*.kest)|*.kest"); false when the user cancels.
    virtual bool ChooseSettingsFile(std::string& path) = 0;
};

// How a step ended. Errors that a step does not handle itself leave it as KXError after its clean-up.
struct StepResult {
    enum Outcome {
        Done,        // the job ran to its end and the closing message was shown
        NotStarted,  // declined at the question, or no device found (the user was told)
        Cancelled,   // Cancel, or a cancelled file choice; no message
        Failed,      // the step showed an error itself
    };
    Outcome Result = Done;
    ErrorKind Kind = ErrorKind::Link;  // for Failed
    std::string Message;               // for Failed: the text shown
    std::string FileName;              // for a Done backup: the settings file written (bare name)
};

// The maintenance jobs over the one link object: device discovery, the step frame and the three steps.
// Written once for every front end; the GUI and kxctl host it.
class TMaintenance {
public:
    TMaintenance(TKX_RS& link, IStepHost& host);

    bool AutoSearch = true;
    // Folder that receives settings files; empty means the current directory.
    std::string OutputFolder;
    // Lists the USB device records of vendor 04D8 / product 000A; defaults to the system's.
    std::function<std::vector<platform::UsbDeviceRecord>()> ListDevices;

    bool FindDevice();
    StepResult GetParams();  // Step 1: read the settings into a .kest file
    StepResult LoadProg();   // Step 2: load a firmware image
    StepResult SetParams();  // Step 3: write a settings file back

private:
    TKX_RS& link_;
    IStepHost& host_;
};

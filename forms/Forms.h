#pragma once
#include <string>
#include <string_view>

#include "forms/FormSpec.h"

// Every window of kxservice, described once for both front ends.
namespace forms {

extern const Form MainForm;       // the three steps, and the one-run upgrade as a command
extern const Form ProgressForm;   // status text, gauge and Cancel of a running step
extern const Form PortDialog;     // the manual choice of the COM port
extern const Form SpeedDialog;    // the line speed
extern const Form PasswordDialog; // the access gate

// An entry of the port dialog's list: "COM7  /dev/ttyACM0". The number leads so that it reads first; the path
// tells ports apart that the user knows by their device rather than their number.
std::string PortEntryText(int number, std::string_view path);

// Captions and button texts of the message boxes. They stay English whatever the desktop's language: the
// question of Step 3 tells the user to press "Yes".
struct MessageTexts {
    const char* ErrorCaption;
    const char* InfoCaption;
    const char* ConfirmCaption;
    const char* HelpCaption; // of the dialogs' help boxes
    const char* Ok;
    const char* Yes;
    const char* No;
};
extern const MessageTexts Messages;

// An open-file dialog: the one entry of its type list, the file names it matches, and the name the front end
// gives the dialog so that it can be found.
struct FileDialog {
    const char* Name;
    const char* Filter;  // as the type list shows it
    const char* Pattern; // "*.rom"
};
extern const FileDialog FirmwareFileDialog;
extern const FileDialog SettingsFileDialog;

} // namespace forms

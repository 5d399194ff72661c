#pragma once
// The system's message box with the program's own button texts, for the boxes of the window user seam, the
// dialogs' help and the failure report.
#include <windows.h>

#include <string>

namespace wingui {

// A system message box with the program's button texts ("OK", "&Yes", "&No" whatever the system's language:
// the question of Step 3 names the button "Yes"). In a Yes/No box, Esc answers No. Returns the button pressed.
int ShowMessageBox(HWND owner, const std::string& caption, const std::string& text, UINT type);

} // namespace wingui

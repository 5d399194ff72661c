#pragma once
// The program's one message pump and the windows it knows: the main window, the progress window of a running
// step, and the windows whose keyboard handling (Tab, Enter, Esc) goes through the dialog manager. Every loop of
// the program (the outer one, the waits of a running step) dispatches through here, so a command's key works
// the same in all of them.
#include <windows.h>

namespace wingui {

void AddDialogWindow(HWND window);
void RemoveDialogWindow(HWND window);
// Dispatches one message as the program's loops do.
void DispatchMessageOf(MSG& message);
// Handles every pending message; false once WM_QUIT was seen (it is posted again for the outer loop).
bool PumpPendingMessages();

// The main window, owner of the progress window and of boxes shown while no other window of the program is
// active.
void SetMainWindow(HWND window);
HWND MainWindow();
// The progress window while a step runs, null between steps.
void SetProgressWindow(HWND window);
HWND ProgressWindow();

// The window a box stacks over: the progress window while a step runs, else whatever window of the program is
// active, else the main window.
HWND BoxOwner();

} // namespace wingui

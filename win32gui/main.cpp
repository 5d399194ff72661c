// kxservice.exe: the Win32 front end's program, its main window and the one message loop.
#include <windows.h>

#include <commctrl.h>

#include "win32gui/Main32.h"
#include "win32gui/WinMessagePump.h"
#include "window/WindowUserIO.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_UPDOWN_CLASS};
    InitCommonControlsEx(&controls);

    int exitCode = 0;
    RunGuarded([&] {
        wingui::TWinMainForm MainForm;
        // The program ends when the main window says so: after it was closed and once a running step has ended.
        MainForm.OnFinished = [] { PostQuitMessage(0); };
        MainForm.Show(show);
        if (!MainForm.FirstInstance())
            return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
            wingui::DispatchMessageOf(message);
        exitCode = static_cast<int>(message.wParam);
    });
    return exitCode;
}

#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <string>

#include "tests/support/TestProcess.h"

namespace {

constexpr wchar_t Relaunched[] = L"KX_WINGUI_TESTS_RELAUNCHED";

// Wine's X11 driver hands its windows to a window manager and, each time one is hidden, waits up to two seconds
// for the manager to confirm; the tests' display has none, so every message box would cost those seconds.
// Windows the driver does not hand over are drawn by Wine itself, frame included, and hide at once. The driver
// reads that setting when the process starts, so a process that had to make it runs the tests in a fresh copy
// of itself. On Windows nothing of this happens. Returns the exit code of that copy, or -1 to go on here.
int RunWithUnmanagedWindowsUnderWine() {
    if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") ||
        GetEnvironmentVariableW(Relaunched, nullptr, 0) > 0)
        return -1;
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const wchar_t* name = wcsrchr(exe, L'\\') ? wcsrchr(exe, L'\\') + 1 : exe;
    const std::wstring key = std::wstring(L"Software\\Wine\\AppDefaults\\") + name + L"\\X11 Driver";
    wchar_t value[8] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"Managed", RRF_RT_REG_SZ, nullptr, value, &size) ==
            ERROR_SUCCESS &&
        std::wstring(value) == L"N")
        return -1;
    if (RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Managed", REG_SZ, L"N", 2 * sizeof(wchar_t)) != ERROR_SUCCESS)
        return -1;

    SetEnvironmentVariableW(Relaunched, L"1");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
        SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring commandLine = GetCommandLineW();
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(exe, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
        return -1;
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<int>(code);
}

} // namespace

int main(int argc, char** argv) {
    if (const int code = RunWithUnmanagedWindowsUnderWine(); code >= 0)
        return code;
    // As kxservice.exe starts: the common controls' classes the windows use.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_UPDOWN_CLASS};
    InitCommonControlsEx(&controls);
    // Without a display every test would fail alike; one line says why.
    if (HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr)) {
        DestroyWindow(probe);
    } else {
        std::fputs("win32gui_tests: no window can be made here (under Wine: DISPLAY names no X display)\n", stderr);
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    kxtest::PrepareTestProgram();
    return RUN_ALL_TESTS();
}

#include "platform/Console.h"
#include "platform/win32/WinText.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <shellapi.h>

namespace platform {
namespace {

HANDLE StandardHandle(StandardStream stream) {
    return GetStdHandle(stream == StandardStream::Input    ? STD_INPUT_HANDLE
                        : stream == StandardStream::Output ? STD_OUTPUT_HANDLE
                                                           : STD_ERROR_HANDLE);
}

// A console answers GetConsoleMode; a file, a pipe or the NUL device (which the C runtime's isatty takes for a
// terminal) does not.
bool IsConsole(HANDLE h, DWORD* mode = nullptr) {
    DWORD m = 0;
    if (h == INVALID_HANDLE_VALUE || h == nullptr || !GetConsoleMode(h, &m))
        return false;
    if (mode)
        *mode = m;
    return true;
}

} // namespace

bool IsTerminal(StandardStream stream) {
    return IsConsole(StandardHandle(stream));
}

bool ReadSecretLine(const std::string& prompt, std::string& line) {
    line.clear();
    const HANDLE in = StandardHandle(StandardStream::Input);
    DWORD saved = 0;
    if (!IsConsole(in, &saved)) {
        const bool read = static_cast<bool>(std::getline(std::cin, line));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return read;
    }
    std::cerr << prompt << std::flush;
    SetConsoleMode(in, (saved | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    // The console hands out UTF-16 whatever its code page: a password typed in Cyrillic hashes as on Linux.
    std::wstring typed;
    bool ended = false;
    for (;;) {
        wchar_t buf[256];
        DWORD n = 0;
        if (!ReadConsoleW(in, buf, 256, &n, nullptr) || n == 0) {
            ended = typed.empty();
            break;
        }
        typed.append(buf, n);
        if (typed.find(L'\n') != std::wstring::npos)
            break;
    }
    SetConsoleMode(in, saved);
    std::cerr << std::endl;
    typed = typed.substr(0, typed.find_first_of(L"\r\n"));
    line = win32::Utf8(typed);
    return !ended;
}

void PrepareConsole() {
    SetConsoleOutputCP(CP_UTF8);
    // The program's lines end in "\n" on every system: the C runtime's text mode would add a "\r" to each in a
    // file or a pipe. A console takes "\n" alone as a new line.
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i)
        args.push_back(win32::Utf8(std::wstring(wide[i])));
    LocalFree(wide);
    return args;
}

namespace {

void (*interruptHandler)() = nullptr;
volatile LONG released = 0;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (released || !interruptHandler)
        return FALSE; // the system's default: the process ends
    interruptHandler();
    return TRUE;
}

} // namespace

void CatchInterrupts(void (*onInterrupt)()) {
    interruptHandler = onInterrupt;
    released = 0;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void ReleaseInterrupts() {
    released = 1;
}

} // namespace platform

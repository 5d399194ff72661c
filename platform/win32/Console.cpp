// The console on Windows: console modes for the echo, a console control handler for Ctrl-C, the UTF-8 code page.
#include "platform/Console.h"
#include "platform/win32/WinText.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace platform {
namespace {

volatile LONG interruptCount = 0;

HANDLE StandardHandle(StandardStream stream) {
    switch (stream) {
    case StandardStream::Input:
        return GetStdHandle(STD_INPUT_HANDLE);
    case StandardStream::Output:
        return GetStdHandle(STD_OUTPUT_HANDLE);
    case StandardStream::Error:
        break;
    }
    return GetStdHandle(STD_ERROR_HANDLE);
}

// A console answers GetConsoleMode; a file, a pipe or the NUL device (which the C runtime's isatty takes for a
// terminal) does not.
bool ConsoleMode(HANDLE h, DWORD& mode) {
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0;
}

// Runs on a thread of the system's. The first two presses are counted; from the third on the default handler
// ends the process, so that a program that no longer looks at the count can still be stopped.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (interruptCount >= 2)
        return FALSE;
    InterlockedIncrement(&interruptCount);
    // A question waiting in ReadConsole must wake up to be abandoned.
    CancelIoEx(GetStdHandle(STD_INPUT_HANDLE), nullptr);
    return TRUE;
}

} // namespace

bool IsTerminal(StandardStream stream) {
    DWORD mode = 0;
    return ConsoleMode(StandardHandle(stream), mode);
}

struct InputEchoOff::Saved {
    DWORD Mode = 0;
};

InputEchoOff::InputEchoOff() {
    auto saved = std::make_unique<Saved>();
    const HANDLE in = StandardHandle(StandardStream::Input);
    if (!ConsoleMode(in, saved->Mode))
        return;
    if (!SetConsoleMode(in, saved->Mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
        return;
    saved_ = std::move(saved);
}

InputEchoOff::~InputEchoOff() {
    if (saved_)
        SetConsoleMode(StandardHandle(StandardStream::Input), saved_->Mode);
}

void CatchInterrupts() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int Interrupts() {
    return static_cast<int>(interruptCount);
}

void PrepareConsole() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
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

} // namespace platform

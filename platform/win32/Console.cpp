// The console on Windows: console modes for the echo, a console control handler for Ctrl-C, and text to and from
// a console as UTF-16.
//
// The program's text is UTF-8. Written byte-wise to a console it depends on the console's code page (and a
// code page changed by the program stays with the console after it ends), and older consoles break multi-byte
// characters even under code page 65001. So when a standard stream is a console, its C++ stream goes through
// WriteConsoleW (ReadConsoleW for the input), and the code pages are left alone; a pipe or a file gets the
// UTF-8 bytes unchanged.
#include "platform/Console.h"
#include "platform/win32/WinText.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <mutex>
#include <shellapi.h>
#include <streambuf>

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

// How much of `text` ends on a whole UTF-8 sequence: a character split between two writes waits for its rest.
size_t WholeUtf8(const std::string& text) {
    size_t start = text.size();
    int continuation = 0;
    while (start > 0 && continuation < 4 && (static_cast<uint8_t>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    if (start == 0)
        return text.size(); // no lead byte at all: not text, passed on for the converter to replace
    const auto lead = static_cast<uint8_t>(text[start - 1]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return static_cast<size_t>(continuation) + 1 < length ? start - 1 : text.size();
}

// A console's output stream. Unbuffered, so that each write reaches the console at once and in one piece; the
// lock keeps the lines of the worker threads (kxctl upgrade --all) whole.
class ConsoleOutput : public std::streambuf {
public:
    explicit ConsoleOutput(HANDLE console) : console_(console) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        Put(text, static_cast<size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        const std::lock_guard<std::mutex> lock(mutex_);
        Put(&ch, 1);
        return c;
    }

private:
    void Put(const char* text, size_t n) {
        pending_.append(text, n);
        const size_t whole = WholeUtf8(pending_);
        if (whole == 0)
            return;
        const std::wstring wide = win32::Wide(pending_.substr(0, whole));
        pending_.erase(0, whole);
        for (size_t done = 0; done < wide.size();) {
            DWORD wrote = 0;
            const auto chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
            if (!WriteConsoleW(console_, wide.data() + done, chunk, &wrote, nullptr) || wrote == 0)
                return;
            done += wrote;
        }
    }

    HANDLE console_;
    std::mutex mutex_;
    std::string pending_;
};

// A console's input stream: what the user typed, as UTF-8, with the console's "\r\n" as "\n" (as the C
// runtime's text mode gave it). Ctrl+Z at the start of a line ends the input, as it does for any console program.
class ConsoleInput : public std::streambuf {
public:
    explicit ConsoleInput(HANDLE console) : console_(console) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        std::wstring typed;
        while (typed.empty()) {
            wchar_t wide[512];
            DWORD got = 0;
            // A Ctrl-C cancels the read (platform::CatchInterrupts): the input then ends here.
            if (!ReadConsoleW(console_, wide, 512, &got, nullptr) || got == 0)
                return traits_type::eof();
            typed = surrogate_ + std::wstring(wide, got);
            surrogate_.clear();
            if (IS_HIGH_SURROGATE(typed.back())) { // its pair comes with the next read
                surrogate_ = typed.back();
                typed.pop_back();
            }
        }
        if (typed.front() == L'\x1a')
            return traits_type::eof();
        std::erase(typed, L'\r');
        if (typed.empty())
            return underflow();
        text_ = win32::Utf8(typed);
        setg(text_.data(), text_.data(), text_.data() + text_.size());
        return traits_type::to_int_type(*gptr());
    }

private:
    HANDLE console_;
    std::wstring surrogate_;
    std::string text_;
};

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

// A console sends no request to end that the program could take in at a safe point.
bool EndRequested() {
    return false;
}

void AdoptStandardStreams() {
    const struct {
        DWORD Id;
        FILE* Stream;
        const char* Mode;
        DWORD Access;
    } streams[] = {{STD_INPUT_HANDLE, stdin, "r", GENERIC_READ},
                   {STD_OUTPUT_HANDLE, stdout, "w", GENERIC_WRITE},
                   {STD_ERROR_HANDLE, stderr, "w", GENERIC_WRITE}};
    for (const auto& s : streams) {
        const HANDLE h = GetStdHandle(s.Id);
        if (h != INVALID_HANDLE_VALUE && h != nullptr)
            continue;
        const HANDLE nul =
            CreateFileW(L"NUL", s.Access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (nul != INVALID_HANDLE_VALUE)
            SetStdHandle(s.Id, nul);
        // The C runtime's stream has no descriptor either: it writes to the null device as well.
        if (_fileno(s.Stream) < 0 || _get_osfhandle(_fileno(s.Stream)) == -1) {
            FILE* reopened = std::freopen("NUL", s.Mode, s.Stream);
            static_cast<void>(reopened);
        }
    }
}

void PrepareConsole() {
    // The program's lines end in "\n" on every system: the C runtime's text mode would add a "\r" to each in a
    // file or a pipe. A console takes "\n" alone as a new line.
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Never freed: the C++ streams flush into their buffers until after the last destructor of the program.
    DWORD mode = 0;
    if (ConsoleMode(StandardHandle(StandardStream::Output), mode))
        std::cout.rdbuf(new ConsoleOutput(StandardHandle(StandardStream::Output)));
    if (ConsoleMode(StandardHandle(StandardStream::Error), mode)) {
        auto* error = new ConsoleOutput(StandardHandle(StandardStream::Error));
        std::cerr.rdbuf(error);
        std::clog.rdbuf(error);
    }
    if (ConsoleMode(StandardHandle(StandardStream::Input), mode))
        std::cin.rdbuf(new ConsoleInput(StandardHandle(StandardStream::Input)));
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

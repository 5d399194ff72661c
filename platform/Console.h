#pragma once
#include <memory>
#include <string>
#include <vector>

// The console a terminal program runs in: whether its streams are a terminal, typing without echo, and Ctrl-C.
// Only terminal front ends use it; the window and core code never touch the console.
namespace platform {

enum class StandardStream { Input, Output, Error };

// True when the stream is a terminal (a console a person types at or watches), false for a file, a pipe or a
// stream that is not there.
bool IsTerminal(StandardStream stream);

// While alive, characters typed at the standard input are not echoed (for passwords). When the input is no
// terminal, or its echo cannot be switched off, nothing changes and Active() is false. The echo comes back
// as it was when the object goes.
class InputEchoOff {
public:
    InputEchoOff();
    ~InputEchoOff();
    InputEchoOff(const InputEchoOff&) = delete;
    InputEchoOff& operator=(const InputEchoOff&) = delete;
    bool Active() const { return saved_ != nullptr; }

private:
    struct Saved; // the console's settings before the echo went off
    std::unique_ptr<Saved> saved_;
};

// Counts Ctrl-C (the interrupt of the console) instead of ending the process. The first two are counted;
// from then on the system's default applies, so that a program that no longer looks at the count can still
// be stopped. A read of the standard input that is waiting returns when one arrives (with no input), so a
// question can be abandoned. On POSIX a request to end (SIGTERM) and the loss of the terminal (SIGHUP) are
// counted the same way, and a reader that goes away (SIGPIPE) ends no process: the write fails instead. Call
// once, early; later calls change nothing.
void CatchInterrupts();
// How many Ctrl-C have been counted since CatchInterrupts (0, 1 or 2).
int Interrupts();
// True when one of the counted interrupts was a request to end the program (SIGTERM) rather than Ctrl-C.
bool EndRequested();

// Makes sure the standard streams are the program's own: each of them that is closed at start (a service or a
// cron job started without them) is opened on the null device, so that no file or port the program opens later
// takes its place and receives the program's text. On Windows an invalid standard handle gets the NUL device.
// Call first thing in main.
void AdoptStandardStreams();

// Lets the terminal show the program's UTF-8 text, and read typed text as UTF-8, through std::cout, std::cerr
// and std::cin; keeps line ends as written. On Windows a console gets UTF-16 through its wide functions (the
// console's code pages are left as they were) and pipes and files the UTF-8 bytes; nothing on POSIX. Call once,
// before the first output.
void PrepareConsole();

// The command line's arguments after the program name, as UTF-8 (Windows hands main() the ANSI code page's
// rendering, which loses every character outside it).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

} // namespace platform

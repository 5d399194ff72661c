#pragma once
#include <string>
#include <vector>

namespace platform {

enum class StandardStream { Input, Output, Error };

// True when the stream is an interactive terminal (a console on Windows), not a file or a pipe.
bool IsTerminal(StandardStream stream);

// Reads one line from standard input without its line end. When standard input is a terminal, `prompt` goes to
// standard error first and the typed text is not echoed; from a pipe the line is read without a prompt. False at
// the end of the input.
bool ReadSecretLine(const std::string& prompt, std::string& line);

// Lets the terminal show the program's UTF-8 text (a console's output code page on Windows; nothing on POSIX).
void PrepareConsole();

// The command line's arguments after the program name, as UTF-8 (Windows hands main() the ANSI code page's
// rendering, which loses every character outside it).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Ctrl-C: from now on each press calls `onInterrupt` (on POSIX in a signal handler, on Windows in a thread of the
// system's: it may only set a flag) instead of ending the process; a read from a terminal is interrupted, not
// resumed. After ReleaseInterrupts (callable from `onInterrupt`) the next press gets the system's default again.
void CatchInterrupts(void (*onInterrupt)());
void ReleaseInterrupts();

} // namespace platform

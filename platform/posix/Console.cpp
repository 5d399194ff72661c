#include "platform/Console.h"

#include <csignal>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace platform {

bool IsTerminal(StandardStream stream) {
    const int fd = stream == StandardStream::Input    ? STDIN_FILENO
                   : stream == StandardStream::Output ? STDOUT_FILENO
                                                      : STDERR_FILENO;
    return isatty(fd) != 0;
}

bool ReadSecretLine(const std::string& prompt, std::string& line) {
    termios saved{};
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::cerr << prompt << std::flush;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << std::endl;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return read;
}

void PrepareConsole() {}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

namespace {

void (*interruptHandler)() = nullptr;

void OnSignal(int) {
    if (interruptHandler)
        interruptHandler();
}

} // namespace

void CatchInterrupts(void (*onInterrupt)()) {
    interruptHandler = onInterrupt;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a question waiting on stdin must wake up to be abandoned.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

void ReleaseInterrupts() {
    std::signal(SIGINT, SIG_DFL);
}

} // namespace platform

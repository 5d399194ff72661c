// The console on POSIX: termios for the echo, sigaction for Ctrl-C, SIGTERM and SIGHUP.
#include "platform/Console.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

// Written in the signal handler and read by ordinary code, hence volatile sig_atomic_t; it stops
// at 2.
volatile std::sig_atomic_t interruptCount = 0;
volatile std::sig_atomic_t endRequested = 0;

constexpr int CountedSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnInterrupt(int signal) {
    if (signal == SIGTERM)
        endRequested = 1;
    if (interruptCount < 2)
        interruptCount = interruptCount + 1;
    // The second counted signal, of whichever kind, gives all three back their default action, so
    // a third ends the process even if nothing polls the count: Ctrl-C, SIGTERM, then SIGHUP
    // kills.
    if (interruptCount >= 2)
        for (int counted : CountedSignals)
            std::signal(counted, SIG_DFL);
}

int DescriptorOf(StandardStream stream) {
    switch (stream) {
    case StandardStream::Input:
        return STDIN_FILENO;
    case StandardStream::Output:
        return STDOUT_FILENO;
    case StandardStream::Error:
        break;
    }
    return STDERR_FILENO;
}

} // namespace

bool IsTerminal(StandardStream stream) {
    return isatty(DescriptorOf(stream)) != 0;
}

struct InputEchoOff::Saved {
    termios Settings{};
};

InputEchoOff::InputEchoOff() {
    auto saved = std::make_unique<Saved>();
    // Fails when stdin is no terminal; saved_ then stays null and the destructor restores nothing.
    if (tcgetattr(STDIN_FILENO, &saved->Settings) != 0)
        return;
    termios quiet = saved->Settings;
    // Only the echo bit goes: line editing and Ctrl-C keep working.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0)
        return;
    saved_ = std::move(saved);
}

InputEchoOff::~InputEchoOff() {
    if (saved_)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_->Settings);
}

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a question waiting on stdin must wake up to be abandoned.
    action.sa_flags = 0;
    for (int counted : CountedSignals)
        sigaction(counted, &action, nullptr);
    // Writing to a pipe whose reader has gone now fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

int Interrupts() {
    return interruptCount;
}

bool EndRequested() {
    return endRequested != 0;
}

void AdoptStandardStreams() {
    // Ascending order matters, since open takes the lowest free number: with 0 and 2 closed, the
    // first open yields 0 and the next 2. Otherwise a file opened later could land on 2 and
    // receive error output.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is the closed one.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void PrepareConsole() {}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    // With argc 0 there is no program name to skip, and the range is empty.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

} // namespace platform

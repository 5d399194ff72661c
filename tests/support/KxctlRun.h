#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <functional>

// Runs the real kxctl as a child process and collects what it said and how it ended. The program under test is
// the Linux kxctl (KXCTL_PATH), or the command that $KXCTL_COMMAND names (words separated by spaces: a Wine
// loader and kxctl.exe). Under Wine $KX_WINE_PREFIX names the Wine prefix whose COM links the tests set.
struct KxctlResult {
    int ExitCode = -1; // -1 when it was ended by a signal
    std::string Out;
    std::string Err;
    std::vector<std::string> ErrLines() const;
    // The last line of stderr: where a failing run puts its one error line.
    std::string LastErrLine() const;
};

struct KxctlOptions {
    std::string WorkDir; // current directory of the child; empty: the test's own
    // Text typed on stdin. With StdinTerminal the child's stdin is a pseudo-terminal, otherwise a pipe.
    std::string StdinText;
    bool StdinTerminal = false;
    // Ctrl-C: once stderr contains InterruptAfter (and InterruptWhen, looked at about every 5 ms, is true when
    // given), send SIGINT (or Signal) this many times.
    int Interrupts = 0;
    std::string InterruptAfter;
    std::function<bool()> InterruptWhen;
    int Signal = 2; // SIGINT
    // Standard streams the child starts without (a service script's, a cron job's).
    bool StdoutClosed = false;
    bool StderrClosed = false;
    // stderr a pseudo-terminal (a progress bar's home), and variables set for the child ("TERM=dumb").
    bool StderrTerminal = false;
    std::vector<std::string> Environment;
    // A reader of stdout that goes away (`| head`): once stdout contains this, the pipe's reading end is closed.
    std::string StopReadingAfter;
    // Called about every 100 ms while the child runs (to pull the device away in the middle of a job).
    std::function<void()> WhileRunning;
    // Looked at about every 5 ms while the child runs: once true, the child is killed with SIGKILL (a program
    // killed at a moment of the test's choosing, as a dying battery or the task manager would end it).
    std::function<bool()> KillWhen;
    // A program that starts kxctl, with its arguments (its path first), e.g. to run it as another user.
    std::vector<std::string> Prefix;
    // Another program to run in place of the one under test, with its first arguments (its path first).
    std::vector<std::string> Program;
};

// The command that starts the program under test, before its arguments.
std::vector<std::string> KxctlCommand();

// True when the program under test is the Windows kxctl under Wine.
bool KxctlUnderWine();

// The --port value that reaches the emulator's terminal `ptyPath`: the path itself for the Linux kxctl; under
// Wine "COM7", after pointing the prefix's dosdevices/com7 at the terminal.
std::string KxctlPort(const std::string& ptyPath);

// Runs a program (argv[0] a path) to its end with its output discarded; its exit code, -1 when it did not end
// normally.
int RunQuietly(const std::vector<std::string>& argv);

KxctlResult RunKxctl(const std::vector<std::string>& args, const KxctlOptions& options = {});

// Whole files that a kxctl run reads or writes.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);

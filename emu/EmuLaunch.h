#pragma once
// Starting kxemu and other programs as child processes, and timing a run: what the tests and kxbench both do
// around the emulator, written once. POSIX only, as kxemu is.
#include <string>
#include <vector>

#include <sys/types.h>

namespace emu {

// A kxemu started by StartEmulator: its process and the pseudo-terminal it named on its first line of output.
struct LaunchedEmulator {
    pid_t Pid = -1;
    std::string Path;
    std::string Error; // why it did not start; Pid is -1 then
    int ExitCode = -1; // of a kxemu that ended without naming a terminal (2: it refused its options)
};

// Starts `exe` with `args` and reads the terminal's path from its first line of output; fails when it names none
// within timeoutMs (the child is then killed).
LaunchedEmulator StartEmulator(const std::string& exe, const std::vector<std::string>& args, int timeoutMs = 5000);

// Waits up to timeoutMs for a child to end; true with its exit code (-1 when a signal ended it) once it has.
bool WaitChild(pid_t pid, int timeoutMs, int& exitCode);
// Asks a child to end (SIGTERM), kills it after timeoutMs, and reaps it.
void StopChild(pid_t pid, int timeoutMs = 2000);

// Runs a program (argv[0] a path) to its end with its input and output on /dev/null: its exit code (-1 when it
// did not end normally) and its wall time.
struct TimedRun {
    int ExitCode = -1;
    double Seconds = 0;
};
TimedRun RunQuietly(const std::vector<std::string>& argv);

} // namespace emu

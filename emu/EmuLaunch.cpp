/*
 * Runs child processes and reports how they ended. StartEmulator spawns a program with its
 * standard output on a pipe and takes the text before the first newline as the terminal's path;
 * after success the process is the caller's to reap, with StopChild or WaitChild. RunQuietly
 * stands apart: it forks, blocks until the child ends and times it. Deadlines use the steady
 * clock, so setting the system time does not move them.
 */
#include "emu/EmuLaunch.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace emu {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever". Part milliseconds are
// dropped: 0.9 ms left gives 0, which FirstLine takes as expired.
int MsLeft(Clock::time_point deadline) {
    return static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// The first line a child writes on `fd`, or what came before it ended or the deadline passed.
std::string FirstLine(int fd, int timeoutMs) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A pipe may deliver the line in pieces, so they are joined until a newline shows. The
    // deadline is fixed beforehand: a child that trickles bytes gets no extra time.
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int left = MsLeft(deadline);
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break; // ended before printing its path
        line.append(buf, static_cast<size_t>(n));
    }
    return line;
}

} // namespace

LaunchedEmulator StartEmulator(const std::string& exe, const std::vector<std::string>& args, int timeoutMs) {
    LaunchedEmulator emulator;
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into argv's strings, so argv must stay unchanged until posix_spawn has
    // returned.
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        emulator.Error = std::string("pipe: ") + std::strerror(errno);
        return emulator;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Must precede the read: while the parent holds a write end, a child's death gives no end of
    // file and FirstLine would sit out its whole timeout.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        emulator.Error = "spawn " + exe + ": " + std::strerror(rc);
        return emulator;
    }
    const std::string line = FirstLine(out[0], timeoutMs);
    close(out[0]);
    const size_t end = line.find('\n');
    if (end == std::string::npos || end == 0) {
        emulator.Error = "kxemu reported no terminal path";
        kill(pid, SIGKILL); // nothing to a child that has ended already: its exit code stays
        int status = 0;
        waitpid(pid, &status, 0);
        emulator.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return emulator;
    }
    emulator.Pid = pid;
    emulator.Path = line.substr(0, end);
    return emulator;
}

bool WaitChild(pid_t pid, int timeoutMs, int& exitCode) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // Asked before the deadline is looked at, so a timeout of 0 still checks once. An error,
        // such as a child already reaped, returns false and leaves exitCode alone.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (r < 0 || Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void StopChild(pid_t pid, int timeoutMs) {
    // kill treats 0 and negative numbers as groups of processes, and -1 is the Pid of a failed
    // start.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int exitCode = 0;
    if (WaitChild(pid, timeoutMs, exitCode))
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TimedRun RunQuietly(const std::vector<std::string>& argv) {
    TimedRun run;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent; the caller sees ExitCode 127.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

} // namespace emu

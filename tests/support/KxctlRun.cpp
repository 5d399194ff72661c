/*
 * Runs the command-line program under test as a child and collects what it prints and how it ends.
 * RunKxctl connects the three standard streams to pipes or pseudo-terminals, builds the arguments
 * and environment, forks, then loops on poll until both outputs are closed or the child has ended
 * and they are drained. The caller's hooks are called from inside that loop, so a slow one delays
 * the reading. The smaller functions choose the program and the port name, with or without Wine,
 * and read or write whole files.
 */
#include "tests/support/KxctlRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "emu/EmuLaunch.h"

namespace {

// A run that has not ended by then is stuck; it is killed so that the test fails instead of hanging.
constexpr auto HangLimit = std::chrono::seconds(120);

// Close-on-exec keeps the child down to the copies dup2 makes, which lose the flag. Otherwise it
// would inherit the write end of its own stdin and wait for an end of file that never comes.
void MakePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

std::string WinePrefix() {
    const char* prefix = std::getenv("KX_WINE_PREFIX");
    return prefix ? prefix : "";
}

} // namespace

std::vector<std::string> KxctlCommand() {
    std::vector<std::string> words;
    const char* command = std::getenv("KXCTL_COMMAND");
    if (!command || !*command)
        return {KXCTL_PATH};
    // Words are split at white space and quotes have no meaning here, so "a b" gives a program and
    // its first argument.
    std::istringstream in(command);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

bool KxctlUnderWine() {
    return !WinePrefix().empty();
}

std::string KxctlPort(const std::string& ptyPath) {
    if (!KxctlUnderWine())
        return ptyPath;
    const std::filesystem::path link = std::filesystem::path(WinePrefix()) / "dosdevices" / "com7";
    std::error_code ec;
    // One link name serves each call under Wine, so the latest call decides where COM7 leads. A
    // link that is not there yet is no error.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(ptyPath, link);
    return "COM7";
}

int RunQuietly(const std::vector<std::string>& argv) {
    return emu::RunQuietly(argv).ExitCode;
}

std::vector<std::string> KxctlResult::ErrLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Err);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string KxctlResult::LastErrLine() const {
    // getline yields no extra empty line after a final newline, so "a\nb\n" gives "b".
    const auto lines = ErrLines();
    return lines.empty() ? std::string() : lines.back();
}

KxctlResult RunKxctl(const std::vector<std::string>& args, const KxctlOptions& options) {
    const std::vector<std::string> command = options.Program.empty() ? KxctlCommand() : options.Program;
    int out[2], err[2];
    MakePipe(out);
    if (options.StderrTerminal) {
        err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0)
            throw std::runtime_error("no pseudo-terminal for stderr");
        // Same layout as a pipe: index 0 is the parent's end to read, index 1 the child's end to
        // write.
        err[1] = open(ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Bytes as written: no "\r" added before each "\n".
        termios t{};
        if (err[1] < 0 || tcgetattr(err[1], &t) != 0)
            throw std::runtime_error("no pseudo-terminal for stderr");
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(err[1], TCSANOW, &t);
    } else {
        MakePipe(err);
    }
    int stdinParent = -1, stdinChild = -1;
    if (options.StdinTerminal) {
        stdinParent = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (stdinParent < 0 || grantpt(stdinParent) != 0 || unlockpt(stdinParent) != 0)
            throw std::runtime_error("no pseudo-terminal for stdin");
        stdinChild = open(ptsname(stdinParent), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
        int in[2];
        MakePipe(in);
        stdinChild = in[0];
        stdinParent = in[1];
    }

    // Everything the child needs is made before the fork: between fork and exec only async-signal-safe calls are
    // made, since another thread of the test (the cut test runs twenty) may hold the allocator's lock at the fork.
    std::vector<char*> argv;
    for (const auto& p : options.Prefix)
        argv.push_back(const_cast<char*>(p.c_str()));
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its "=", so an override of "PATH=" does not also drop a variable named
        // "PATHEXT".
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(options.Environment.begin(), options.Environment.end(),
                                          [&](const std::string& v) { return v.rfind(name, 0) == 0; });
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), options.Environment.begin(), options.Environment.end());
    std::vector<char*> envp;
    // Pointers are taken only once the list is complete, since growing it could move the strings
    // they point into.
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        dup2(stdinChild, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Closed after the dup2 calls, so the program starts with no such descriptor at all.
        if (options.StdoutClosed)
            close(STDOUT_FILENO);
        if (options.StderrClosed)
            close(STDERR_FILENO);
        if (!options.WorkDir.empty() && chdir(options.WorkDir.c_str()) != 0)
            _exit(126);
        // execve does not search PATH, so the first word must be a path; a relative one is
        // resolved after the chdir above. A failed start shows up as exit code 127, a failed chdir
        // as 126.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(stdinChild);
    // While the parent held these write ends, the reads below could not reach end of file, even
    // with the child gone.
    close(out[1]);
    close(err[1]);
    if (!options.StdinText.empty() && write(stdinParent, options.StdinText.data(), options.StdinText.size()) < 0)
        throw std::runtime_error("cannot type on the child's stdin");
    // Closing the pipe gives the child end of file after the text. A terminal stays open until the
    // run is over, because closing it would hang up on the child.
    if (!options.StdinTerminal)
        close(stdinParent);

    KxctlResult result;
    bool interrupted = options.Interrupts == 0;
    const auto limit = std::chrono::steady_clock::now() + HangLimit;
    int open = 2;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int status = 0;
    bool ended = false;
    while (open > 0) {
        if (std::chrono::steady_clock::now() > limit) {
            // The child is not marked ended here, so the waitpid after the loop collects it.
            kill(pid, SIGKILL);
            break;
        }
        // A process the child started may live on with the pipes (under Wine, a service the first program of a
        // session starts): once the child has ended, what it wrote is all in the pipes, and the read stops
        // when they are empty.
        if (!ended && waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
        // An ended child needs no waiting, only draining. With a condition to watch, the wait is
        // cut to 5 ms so that it is tested soon after it becomes true; otherwise 100 ms will do.
        if (poll(fds, 2, ended ? 0 : options.KillWhen || options.InterruptWhen ? 5 : 100) < 0 && errno != EINTR)
            break;
        if (!ended && options.KillWhen && options.KillWhen()) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ended = true;
        }
        if (ended && !((fds[0].revents | fds[1].revents) & (POLLIN | POLLHUP | POLLERR)))
            break;
        if (options.WhileRunning)
            options.WhileRunning();
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.Out : result.Err).append(buf, static_cast<size_t>(n));
            } else {
                // Zero is end of file on a pipe; a pseudo-terminal reports an error instead once
                // its other side is closed. Both mean the stream is finished.
                close(fds[i].fd);
                // poll skips a negative descriptor and clears its revents, so the entry can stay
                // in the array.
                fds[i].fd = -1;
                --open;
            }
        }
        if (!options.StopReadingAfter.empty() && fds[0].fd >= 0 &&
            result.Out.find(options.StopReadingAfter) != std::string::npos) {
            // With the read end gone, the child's next write to stdout fails, as it does when a
            // reader such as head quits early.
            close(fds[0].fd);
            fds[0].fd = -1;
            --open;
        }
        // An empty InterruptAfter is found at once, which leaves the timing to InterruptWhen
        // alone.
        if (!interrupted && result.Err.find(options.InterruptAfter) != std::string::npos &&
            (!options.InterruptWhen || options.InterruptWhen())) {
            // Signals of one kind do not queue: a second one sent before the first was taken would be lost.
            for (int i = 0; i < options.Interrupts; ++i) {
                if (i > 0)
                    usleep(100000);
                kill(pid, options.Signal);
            }
            interrupted = true;
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    if (options.StdinTerminal)
        close(stdinParent);
    // Reached after the time limit, or when both streams closed before the child was seen to end.
    if (!ended)
        waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, and so do the kills above.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Stream-buffer iterators take every byte as it is; formatted reading would skip white space.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

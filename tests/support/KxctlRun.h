#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Runs the real kxctl binary (KXCTL_PATH) as a child process and collects what it said and how it ended.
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
    // Ctrl-C: once stderr contains InterruptAfter, send SIGINT this many times.
    int Interrupts = 0;
    std::string InterruptAfter;
    // A program that starts kxctl, with its arguments (its path first), e.g. to run it as another user.
    std::vector<std::string> Prefix;
};

KxctlResult RunKxctl(const std::vector<std::string>& args, const KxctlOptions& options = {});

// Whole files that a kxctl run reads or writes.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);

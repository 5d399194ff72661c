#pragma once
#include "app/JournalKeys.h"

// Exit codes of kxctl: the journal records a job's outcome by them, and every command ends with one.
enum ExitCode {
    ExitDone = 0,
    ExitLinkFailure = 1, // the device or the line failed, or the system refused a write
    ExitUsage = 2,       // the command line cannot be used, a question cannot be asked, or the device is ambiguous
    ExitBadInput = 3,    // a file or folder given on the command line cannot be used
    ExitNoDevice = 4,
    ExitCancelled = 130,  // Ctrl-C (or the terminal closed: SIGHUP), or a question answered No
    ExitTerminated = 143, // ended at a safe point on a request to end (SIGTERM)
};

// A job cancelled by a request to end (SIGTERM) ends with 143 as the shell has it for that signal; other codes
// stay as they are.
int SignalledExit(int exitCode);
// The outcome a journal line gives a job that ended with `exitCode`: done, cancelled or failed.
inline const char* JournalOutcome(int exitCode) {
    switch (exitCode) {
    case ExitDone:
        return journal::outcome::Done;
    case ExitCancelled:
    case ExitTerminated:
        return journal::outcome::Cancelled;
    default:
        return journal::outcome::Failed;
    }
}

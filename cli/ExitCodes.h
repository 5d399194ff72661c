#pragma once

// Exit codes of kxctl: the journal records a job's outcome by them, and every command ends with one.
enum ExitCode {
    ExitDone = 0,
    ExitLinkFailure = 1, // the device or the line failed, or the system refused a write
    ExitUsage = 2,       // the command line cannot be used, a question cannot be asked, or the device is ambiguous
    ExitBadInput = 3,    // a file or folder given on the command line cannot be used
    ExitNoDevice = 4,
    ExitCancelled = 130, // Ctrl-C, or a question answered No
};

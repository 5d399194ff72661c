#pragma once
#include <string>

// Exit codes of kxctl.
enum ExitCode {
    ExitDone = 0,
    ExitLinkFailure = 1, // the device or the line failed, or the system refused a write
    ExitUsage = 2,
    ExitBadInput = 3, // a file given on the command line cannot be used
    ExitNoDevice = 4,
    ExitCancelled = 130,
};

// What every command that talks to the device shares: how the port is found and how the run is watched.
struct LinkOptions {
    std::string Port; // empty: automatic device search
    std::string Ini;  // INI file with "Ports" overrides; empty: none
    bool Trace = false;
    double ConnectTimeoutSeconds = 0;
};

struct InfoOptions {
    std::string File;
    std::string DeviceFatFile; // 96 raw bytes of the device's blocks 1..3
    std::string FatSpec;       // "N:O1,L1;O2,L2;..."
};

int RunPorts(const LinkOptions& options);
int RunIdentify(const LinkOptions& options);
int RunBackup(const LinkOptions& options, const std::string& outputFolder);
int RunFlash(const LinkOptions& options, const std::string& romFile);
int RunRestore(const LinkOptions& options, const std::string& kestFile, bool assumeYes);
int RunInfo(const InfoOptions& options);

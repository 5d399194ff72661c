#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct StepResult;

// Exit codes of kxctl.
enum ExitCode {
    ExitDone = 0,
    ExitLinkFailure = 1, // the device or the line failed, or the system refused a write
    ExitUsage = 2,       // the command line cannot be used, a question cannot be asked, or the device is ambiguous
    ExitBadInput = 3,    // a file or folder given on the command line cannot be used
    ExitNoDevice = 4,
    ExitCancelled = 130, // Ctrl-C, or a question answered No
};

// What every command that talks to the device shares: how the port is found and how the run is watched.
struct LinkOptions {
    std::string Port; // empty: automatic device search
    std::string Ini;  // INI file with "Ports" overrides; empty: none
    bool Trace = false;
    double ConnectTimeoutSeconds = 0;
    // The command line as given (without the program's name), for lines that offer it again on another port.
    std::vector<std::string> Given;
};

struct InfoOptions {
    std::string File;
    std::string DeviceFatFile; // 96 raw bytes of the device's blocks 1..3
    std::string FatSpec;       // "N:O1,L1;O2,L2;..."
};

int RunPorts(const LinkOptions& options);
int RunIdentify(const LinkOptions& options);
int RunBackup(const LinkOptions& options, const std::string& outputFolder);
int RunFlash(const LinkOptions& options, const std::string& romFile, bool assumeYes);
// `verify`: the written blocks are read back and compared after the last record.
int RunRestore(const LinkOptions& options, const std::string& kestFile, bool assumeYes, bool verify = true);
// The record report of a restore, a line per record, and a line per record the read-back found differing; the
// report goes into the job's journal line too.
std::vector<std::string> RestoreReportLines(const StepResult& result);
std::vector<std::string> MismatchLines(const StepResult& result);
// Both on the terminal: the report on stdout, the differences on stderr.
void ReportRestore(const StepResult& result);
int RunInfo(const InfoOptions& options);

// Says `text` and asks whether to go on (Yes goes on without asking with `assumeYes`): nothing when it may, the
// exit code otherwise (2 when there is no terminal to ask on, 130 for No).
std::optional<int> Confirm(const std::string& text, bool assumeYes);
// "МК: тип 5, слово версии 0x1234; файл fw.rom: тип 6, слово версии 0x1234."
std::string DeviceBesideImageText(uint8_t deviceType, uint16_t versionWord, const std::string& romFile,
                                  uint8_t imageType, uint16_t imageVersion);

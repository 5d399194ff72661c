#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/LinkRun.h"

struct StepResult;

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

#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli/LinkRun.h"

struct RomTrailer;
struct StepResult;
class TMaintenance;
class TGivenFiles;

// What kxctl's job commands (backup, flash, restore, identify, upgrade) share: running a job of the step frame over
// a fresh link, the checks of their inputs before a port is opened, and their questions.

using Job = std::function<StepResult(TMaintenance&, TGivenFiles&)>;

// Runs one job of the step frame over a fresh link, with the terminal as the user seam. A job that ran to its end
// has printed its lines (nothing on Cancel); its ending adds the one line that says why where it did not. `onDone`
// gives the exit code of a job that is done (its lines printed there); without it, 0.
int RunJob(const LinkOptions& options, bool assumeYes, const Job& job,
           const std::function<int(const StepResult&)>& onDone = nullptr);

// Reads an input file up front, so that a file that cannot be used is refused before any port is opened; the
// refusal is noted in `job`'s line.
std::optional<int> CheckInput(JobJournal* job, const std::function<void()>& check);
// The folder a job writes into must be there before the device is touched.
void CheckOutputFolder(const std::string& folder);
// A file of the other kind given by mistake, named for what it is.
void RefuseOtherKind(const std::string& path, const std::string& extension, const std::string& what);
// `text` ends with `suffix` (given in lower case), in either case.
bool EndsWith(const std::string& text, const std::string& suffix);

// Says `text` and asks whether to go on (Yes goes on without asking with `assumeYes`): nothing when it may, the
// exit code otherwise (2 when there is no terminal to ask on, 130 for No).
std::optional<int> Confirm(JobJournal* job, const std::string& text, bool assumeYes);
// Before the firmware resets the settings: asked, unless the run's journal holds a copy of the settings of the
// device `job` connected to from the last day. Nothing returned: go on.
std::optional<int> ConfirmWithoutCopy(JobJournal* job, bool assumeYes);
// What the device holds after a job that ended early and the command that goes on: on stderr, and in `job`'s
// line (its message when nothing was said there before: a terminal that went away with SIGHUP never shows it).
void SayUnfinished(JobJournal* job, const std::string& holds, const std::string& text);

// "МК: тип 5, слово версии 0x1234; файл fw.rom: тип 6, слово версии 0x1234."
std::string DeviceBesideImage(uint8_t deviceType, uint16_t versionWord, const std::string& romFile,
                              const RomTrailer& image);
std::string DeviceBesideImageText(uint8_t deviceType, uint16_t versionWord, const std::string& romFile,
                                  uint8_t imageType, uint16_t imageVersion);

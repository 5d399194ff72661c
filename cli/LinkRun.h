#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Maintenance.h"
#include "cli/ExitCodes.h"
#include "cli/TerminalUI.h"
#include "platform/PortTable.h"
#include "platform/UsbDevices.h"
#include "util/KXError.h"

class IUserInterface;
class JobJournal;
struct DeviceOnPort;
class TKX_RS;

// What every kxctl command that talks to the device shares: the port table of the run, the terminal, and
// the way a failure becomes one line on stderr and an exit code.

// The options of the run: how the port is found and how the run is watched.
struct LinkOptions {
    std::string Port;         // empty: automatic device search
    std::string Ini;          // INI file with "Ports" overrides; empty: none
    bool IniOfWindow = false; // Ini is the window's own, not given: commands offered again leave it out
    bool Trace = false;
    double ConnectTimeoutSeconds = 0;
    // The command line as given (without the program's name), for lines that offer it again on another port.
    std::vector<std::string> Given;
    // The journal record of the job the run does: what the job learns and says on the way is noted there. Null for
    // a command that keeps no line (a look, a reader of the journal).
    JobJournal* Journal = nullptr;
};

// Prints `text` as one line on stderr, notes it as the failure's message in `job`'s line (null: no line is kept)
// and returns `code`: how every failure of kxctl ends.
int Fail(JobJournal* job, const std::string& text, int code);
// The same for a command that keeps no journal line (info, journal, report).
int Fail(const std::string& text, int code);
// The exit code of a failure of this kind.
int ExitCodeOf(ErrorKind kind);

// How a job over the link ended, as kxctl tells it: the exit code, and the line that says why where no line of the
// job's own did (empty when done, after Cancel, and after an error the job showed itself).
struct JobEnding {
    int Code = ExitDone;
    std::string Text;
};

// Whom a job waits for while it connects, as the line of a connect time-out names it.
enum class Awaited { Bootloader, ProgramLoader };

// The one place where kxctl turns how a job ended into its exit code and line: every step's job, the upgrade
// and the loader. A refused port and a connect time-out say what happened and what to do.
JobEnding EndingOf(const StepResult& result, const LinkOptions& options, Awaited awaited = Awaited::Bootloader);

// The connect deadline and the stop at a refused port of a kxctl job: --connect-timeout, in milliseconds (0: none).
uint32_t ConnectTimeoutMs(const LinkOptions& options);
ConnectLimits ConnectLimitsOf(const LinkOptions& options);

// The port table of the run: the system's default with the INI overrides and the --port path.
struct PortSetup {
    platform::PortTable Table;
    int Number = 0; // 0: automatic search
};

// Fills `setup` from the options; returns an exit code when they cannot be used (its line printed), nothing
// otherwise.
std::optional<int> PreparePorts(const LinkOptions& options, PortSetup& setup);

// With KXCTL_USB_RECORDS=FILE the device records come from that file ("<instance>|<friendly name>" per line, read
// at every look), which lets a bench or a test stand in for USB devices that come and go; null without it.
std::function<std::vector<platform::UsbDeviceRecord>()> RecordsFromFile();
// The device records as kxctl sees them now: the file's, or the system's.
std::vector<platform::UsbDeviceRecord> DeviceRecords(const platform::PortTable& table);

// Sets up the steps of a kxctl job over `link`: the records of the file when one is named, the search off when
// --port named the port (`portNumber` not 0), the connect limits, and the device noted in the job's journal line
// at each connect.
void PrepareJobs(TMaintenance& jobs, TKX_RS& link, int portNumber, const LinkOptions& options);

// A device of the kind whose port is there now, for lists shown to the user: "COM3 (/dev/ttyACM0, USB SN0)".
struct AttachedDevice {
    int Port = 0;
    std::string Path;
    std::string Instance;
    std::string Text() const;
};
std::vector<AttachedDevice> AttachedDevices(const PortSetup& ports);

// The kxctl command line that does `args` with the options the user gave (--port, --ini, --connect-timeout), each
// word quoted where a shell would split it: a line to paste.
std::string CommandText(const LinkOptions& options, const std::vector<std::string>& args);

// The terminal of a command's run: a progress bar when stderr is a terminal.
TerminalUI::Settings TerminalSettingsOf(bool assumeYes);

// A command's work on the link; returns the exit code. `portNumber` is the COM number named by --port (the
// link is set to it already), 0 when the device is to be searched for.
using LinkWork = std::function<int(TKX_RS& link, int portNumber)>;

// Runs `work` over a fresh link on the port the options choose, with `ui` installed as the user seam for the
// run and every frame passed to `terminal` (its tracing set from the options). A port named by hand that is
// absent or held by another program is refused with its own line rather than swapped for another; without --port,
// more than one device of the kind is refused with their list (exit 2) and `severalHint` after it. Errors that
// leave `work` end as one line and the exit code of their kind; a second Ctrl-C as "Прервано.".
int RunOnLink(const LinkOptions& options, TerminalUI& terminal, IUserInterface& ui, const LinkWork& work,
              const std::string& severalHint = {});

// After "Не вижу МК.": a line on stderr per attached record of the kind without the maker's name, offering the
// command given once more on its port.
// The window's INI ("kxservice.ini" where the window program keeps it), whether or not it exists yet.
std::string WindowIniPath();
// Without --ini the run shares the window's INI when there is one ([Ports], "Journal", the password); without
// --port (and without `all`, which searches every device) it follows the INI's "Auto" and "Port" as the window
// does: with automatic search off, the port of the INI.
void FollowWindowSettings(LinkOptions& options, bool all);

void SayNameless(const LinkOptions& options, const std::vector<DeviceOnPort>& nameless);
// "Не вижу МК." and those lines, for a command that searched the records itself: exit 4.
int NoDeviceFound(const LinkOptions& options, const PortSetup& ports);

// Exit 2 with the list when more than one device of the kind is attached and none was named with --port.
std::optional<int> RefuseSeveralDevices(const LinkOptions& options, const PortSetup& ports, const std::string& hint);

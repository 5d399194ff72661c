#pragma once
#include <functional>
#include <optional>
#include <string>

#include "cli/Jobs.h"
#include "cli/TerminalUI.h"
#include "platform/PortTable.h"
#include "platform/UsbDevices.h"
#include "util/KXError.h"

class IUserInterface;
struct DeviceOnPort;
class TKX_RS;

// What every kxctl command that talks to the device shares: the port table of the run, the terminal, and
// the way a failure becomes one line on stderr and an exit code.

// Prints `text` as one line on stderr and returns `code`: how every failure of kxctl ends.
int Fail(const std::string& text, int code);
// The exit code of a failure of this kind.
int ExitCodeOf(ErrorKind kind);

// What kxctl says when the port could not be opened for a reason that waiting does not mend, with what to do.
std::string PortRefusalText(const platform::OpenError& refusal);
// What kxctl says when the connect time-out ran out: the time, and the last failure the link saw.
std::string ConnectTimeoutText(const LinkOptions& options, const std::string& lastFailure);

// The port table of the run: the system's default with the INI overrides and the --port path.
struct PortSetup {
    platform::PortTable Table;
    int Number = 0; // 0: automatic search
};

// Fills `setup` from the options; returns an exit code when they cannot be used (its line printed), nothing
// otherwise.
std::optional<int> PreparePorts(const LinkOptions& options, PortSetup& setup);

// The device records kxctl works from: the system's, or with KXCTL_USB_RECORDS=FILE those of the file
// ("<instance>|<friendly name>" per line, read at every look), which lets a bench or a test stand in for USB devices
// that come and go.
std::function<std::vector<platform::UsbDeviceRecord>()> DeviceRecords(const platform::PortTable& table);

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

// The terminal of a command's run: a progress bar when stderr is a terminal, the connect timeout of the options.
TerminalUI::Settings TerminalSettingsOf(const LinkOptions& options, bool assumeYes);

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
void SayNameless(const LinkOptions& options, const std::vector<DeviceOnPort>& nameless);
// "Не вижу МК." and those lines, for a command that searched the records itself: exit 4.
int NoDeviceFound(const LinkOptions& options, const PortSetup& ports);

// Exit 2 with the list when more than one device of the kind is attached and none was named with --port.
std::optional<int> RefuseSeveralDevices(const PortSetup& ports, const std::string& hint);

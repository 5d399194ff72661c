#pragma once
// The parts of port probing and device listing that read the system's own trees (/proc, /sys, the UUCP lock
// folder). Their roots are parameters so tests can point them at small fixture trees; nothing outside the POSIX
// platform and its tests includes this header.
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/PortTable.h"
#include "platform/SystemHealth.h"
#include "platform/UsbDevices.h"

namespace platform {

// Availability of a device path as the scan sees it: a character device, not a phantom legacy UART (sysfs
// "type" 0), held by no process (a UUCP lock file of a live process, or an open descriptor under /proc, ours
// included). Never opens the line.
bool IsPortPathFree(const std::string& path, const std::string& procRoot = "/proc",
                    const std::string& lockDir = "/var/lock", const std::string& sysfsRoot = "/sys");

// The process that has `path` open, as "<pid> (<command name>)"; empty when /proc shows none (another user's
// processes are hidden from an ordinary user).
std::string ProcessHoldingPath(const std::string& path, const std::string& procRoot = "/proc");

// True for a terminal of the user's, which is never a device's line: /dev/tty, the console, the virtual consoles,
// the process's controlling terminal (from procRoot's stat of it) and the terminal any standard stream is on.
bool IsUsersTerminal(dev_t device, const std::string& procRoot = "/proc");

// Why `path` can be no serial line: a terminal of the user's (UserTerminalRefusal), a folder, a regular file, a FIFO, a
// character device of no tty driver (as the kernel's table under procRoot lists them). Kind None for a tty device or a
// path that does not exist.
OpenError SerialPathRefusal(const std::string& path, const std::string& procRoot = "/proc");

// ListUsbSerialDevices over a given sysfs root: every tty whose USB parent has the vendor and product id, the
// friendly name being "<manufacturer> <product> (COMn)" with n from `table`.
std::vector<UsbDeviceRecord> ListUsbSerialDevicesUnder(const std::string& sysfsRoot, const std::string& vendorId,
                                                       const std::string& productId, const PortTable& table);

// The udev rule of the package: access for the user at the seat, ModemManager kept away from the device.
inline constexpr const char* UdevRuleName = "60-kxservice.rules";

// Where the computer check looks, and what it knows of the user.
struct HealthRoots {
    std::string ProcRoot = "/proc";
    std::vector<std::string> RuleDirs = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                         "/lib/udev/rules.d"};
    bool Root = false;
    bool InDialout = false;
};
// SystemHealth over given roots.
std::vector<HealthFinding> SystemHealthUnder(const HealthRoots& roots, const std::vector<std::string>& devicePaths);

} // namespace platform

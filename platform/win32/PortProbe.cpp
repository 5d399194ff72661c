// Port availability as the scan sees it on Windows, and the system port provider. The probe opens the device
// with no access rights requested: that touches no line (no DTR), so it is safe here, unlike on Linux.
#include "platform/PortTable.h"
#include "platform/win32/WinText.h"

namespace platform {

std::string PortTable::DefaultPath(int n) {
    if (n < 1 || n > MaxPortNumber)
        return {};
    return "\\\\?\\COM" + std::to_string(n);
}

bool SystemPortProvider::Probe(int n) {
    const std::string path = table_.Path(n);
    if (path.empty())
        return false;
    // No sharing: a port that another program holds is refused, and so counts as not free.
    win32::Handle probe(
        CreateFileW(win32::Wide(path).c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return probe.Valid();
}

bool SystemPortProvider::Exists(int n) const {
    const std::string path = table_.Path(n);
    if (path.empty())
        return false;
    win32::Handle probe(
        CreateFileW(win32::Wide(path).c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (probe.Valid())
        return true;
    const DWORD err = GetLastError();
    return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
}

// A COM port is a name, not a node that could be looked at without opening the line: a return is seen by the
// name going and coming back, or by the device's answers.
std::string SystemPortProvider::NodeOf(int) const {
    return {};
}

// Windows keeps no record a program may read of which process holds a device.
std::string SystemPortProvider::HolderOf(int) const {
    return {};
}

} // namespace platform

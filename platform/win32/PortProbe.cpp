// Port availability as the scan sees it on Windows, and the system port provider. Only the ports in the system's
// own lists are probed, and the probe opens the device with no access rights requested: that touches no line (no
// DTR), so it is safe here, unlike on Linux. Probes run off the calling thread with a deadline, since an open of a
// Bluetooth port can block for seconds.
#include "platform/DevicePresence.h"
#include "platform/PortTable.h"
#include "platform/win32/PortList.h"
#include "platform/win32/WinText.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace win32 {
namespace {

// The data of each value of SERIALCOMM is the name of a port ("COM40"); the value names are the drivers' devices.
std::vector<std::string> SerialCommNames() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[256];
        DWORD nameLength = 256;
        wchar_t data[64] = {};
        DWORD dataBytes = sizeof data - sizeof(wchar_t); // room for a terminating zero the value may lack
        DWORD type = 0;
        const LSTATUS status = RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type,
                                             reinterpret_cast<BYTE*>(data), &dataBytes);
        if (status == ERROR_MORE_DATA)
            continue; // no port name is that long
        if (status != ERROR_SUCCESS)
            break;
        if (type == REG_SZ)
            names.push_back(Utf8(std::wstring(data, wcsnlen(data, dataBytes / sizeof(wchar_t)))));
    }
    RegCloseKey(key);
    return names;
}

// Every DOS device name the system has ("C:", "COM3", "NUL", ...).
std::vector<std::string> DosDeviceNames() {
    std::vector<std::string> names;
    std::vector<wchar_t> buffer(16384);
    DWORD got = 0;
    while ((got = QueryDosDeviceW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()))) == 0 &&
           GetLastError() == ERROR_INSUFFICIENT_BUFFER && buffer.size() < (1u << 22))
        buffer.resize(buffer.size() * 2);
    for (size_t at = 0; at < got && buffer[at] != L'\0';) {
        const std::wstring name(&buffer[at]);
        names.push_back(Utf8(name));
        at += name.size() + 1;
    }
    return names;
}

// Wine enters in its lists only the ports it mapped at its start; one mapped later answers on its path only.
bool ListsLagBehind() {
    static const bool wine = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

std::vector<int> ListedNumbers() {
    std::vector<std::string> names = SerialCommNames();
    const std::vector<std::string> dos = DosDeviceNames();
    names.insert(names.end(), dos.begin(), dos.end());
    return ComPortNumbers(names);
}

} // namespace

std::vector<int> SystemComPorts() {
    std::vector<int> numbers = ListedNumbers();
    if (ListsLagBehind()) {
        for (int n = 1; n <= MaxPortNumber; ++n)
            if (PathAnswers(PortTable::DefaultPath(n)))
                numbers.push_back(n);
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    }
    return numbers;
}

bool ComPortListed(int n) {
    if (n < 1 || n > MaxPortNumber)
        return false;
    if (ListsLagBehind() && PathAnswers(PortTable::DefaultPath(n)))
        return true;
    const std::vector<int> listed = ListedNumbers();
    return std::binary_search(listed.begin(), listed.end(), n);
}

bool PathAnswers(const std::string& path) {
    Handle probe(CreateFileW(Wide(path).c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (probe.Valid())
        return true;
    const DWORD err = GetLastError();
    return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
}

std::vector<bool> ProbeFreeWithin(const std::vector<std::string>& paths, unsigned deadlineMs) {
    struct Outcomes {
        std::mutex lock;
        std::condition_variable ended;
        size_t done = 0;
        std::vector<bool> free;
    };
    const auto outcomes = std::make_shared<Outcomes>();
    outcomes->free.assign(paths.size(), false);
    for (size_t i = 0; i < paths.size(); ++i) {
        auto probe = [outcomes, i, wide = Wide(paths[i])] {
            // No sharing: a port that another program holds is refused, and so counts as not free.
            Handle h(CreateFileW(wide.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            const std::lock_guard<std::mutex> hold(outcomes->lock);
            outcomes->free[i] = h.Valid();
            ++outcomes->done;
            outcomes->ended.notify_one();
        };
        try {
            std::thread(probe).detach();
        } catch (const std::system_error&) {
            probe(); // no thread to be had: the probe runs here
        }
    }
    std::unique_lock<std::mutex> hold(outcomes->lock);
    outcomes->ended.wait_for(hold, std::chrono::milliseconds(deadlineMs),
                             [&] { return outcomes->done == paths.size(); });
    // An open still under way is not waited for: that port was not free within the deadline.
    return outcomes->free;
}

} // namespace win32

std::string PortTable::DefaultPath(int n) {
    if (n < 1 || n > MaxPortNumber)
        return {};
    return "\\\\?\\COM" + std::to_string(n);
}

std::vector<int> SystemPortProvider::Listed() const {
    std::vector<int> numbers = win32::SystemComPorts();
    // A number the table points elsewhere ([Ports]) is the table's, listed or not.
    for (int n = 1; n <= MaxPortNumber; ++n)
        if (table_.Path(n) != PortTable::DefaultPath(n) && !table_.Path(n).empty())
            numbers.push_back(n);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

bool SystemPortProvider::Probe(int n) {
    return ProbeAll({n}) == std::vector<int>{n};
}

std::vector<int> SystemPortProvider::ProbeAll(const std::vector<int>& numbers) {
    std::vector<int> there;
    std::vector<std::string> paths;
    for (int n : numbers)
        if (Exists(n)) {
            there.push_back(n);
            paths.push_back(table_.Path(n));
        }
    const std::vector<bool> free = win32::ProbeFreeWithin(paths);
    std::vector<int> result;
    for (size_t i = 0; i < there.size(); ++i)
        if (free[i])
            result.push_back(there[i]);
    return result;
}

bool SystemPortProvider::Exists(int n) const {
    const std::string path = table_.Path(n);
    if (path.empty())
        return false;
    return path == PortTable::DefaultPath(n) ? win32::ComPortListed(n) : win32::PathAnswers(path);
}

// A COM port is a name, not a node that could be looked at without opening the line, and what stands behind it
// keeps its identity across a restart (the device instance, and usually the driver's device name): a return is
// seen by the name going and coming back, by the line hanging up under the link, or by the device's answers.
std::string SystemPortProvider::NodeOf(int) const {
    return {};
}

// Windows keeps no record a program may read of which process holds a device.
std::string SystemPortProvider::HolderOf(int) const {
    return {};
}

} // namespace platform

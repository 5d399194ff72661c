// Device records from the system's device registry: one key per device instance under the vendor and product
// key, read only and never created. The friendly name already carries "(COMn)", so no port table is needed.
#include "platform/UsbDevices.h"
#include "platform/win32/WinText.h"

#include <cfgmgr32.h>

#include <cwctype>

namespace platform {
namespace {

std::wstring UsbKeyPath(const std::string& vendorId, const std::string& productId) {
    return win32::Wide("SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_" + vendorId + "&Pid_" + productId);
}

// Subkey names in the order the registry enumerates them; none when the key is missing.
std::vector<std::wstring> SubkeyNames(const std::wstring& path) {
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256]; // the longest key name the registry allows is 255 characters
        DWORD length = 256;
        const LSTATUS status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

// The string value "FriendlyName" of one instance's key; empty when the key or the value is missing or is not
// a string.
std::string FriendlyName(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    std::wstring value;
    DWORD type = 0;
    DWORD bytes = 0;
    LSTATUS status = RegQueryValueExW(key, L"FriendlyName", nullptr, &type, nullptr, &bytes);
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && bytes > 0) {
        value.resize(bytes / sizeof(wchar_t) + 1);
        status = RegQueryValueExW(key, L"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
        if (status == ERROR_SUCCESS)
            value.resize(bytes / sizeof(wchar_t));
        else
            value.clear();
        // A stored string may or may not carry its terminating zero.
        while (!value.empty() && value.back() == L'\0')
            value.pop_back();
    }
    RegCloseKey(key);
    return win32::Utf8(value);
}

// The COM number of the last "COMn" in a friendly name; 0 when it names none.
int PortNamed(const std::wstring& friendlyName) {
    for (size_t at = friendlyName.rfind(L"COM"); at != std::wstring::npos;
         at = at == 0 ? std::wstring::npos : friendlyName.rfind(L"COM", at - 1)) {
        int n = 0;
        size_t i = at + 3;
        for (; i < friendlyName.size() && std::iswdigit(friendlyName[i]) && n < 1000; ++i)
            n = n * 10 + (friendlyName[i] - L'0');
        if (i > at + 3 && n > 0 && n < 1000)
            return n;
    }
    return 0;
}

// The port exists while its device is attached: the probe opens it with no access rights, which touches no
// line. A port that another program holds exists too.
bool PortExists(int n) {
    const std::wstring path = L"\\\\?\\COM" + std::to_wstring(n);
    win32::Handle probe(CreateFileW(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (probe.Valid())
        return true;
    const DWORD err = GetLastError();
    return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
}

// The device tree holds a device node only while the device is attached. An answer other than "found" or
// "no such node" (a system without the configuration manager) decides nothing.
bool DeviceNodeAbsent(const std::wstring& instancePath) {
    DEVINST node = 0;
    std::wstring id = instancePath;
    return CM_Locate_DevNodeW(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL) == CR_NO_SUCH_DEVNODE;
}

} // namespace

std::vector<UsbDeviceRecord> ListUsbSerialDevices(const std::string& vendorId, const std::string& productId,
                                                  const PortTable&) {
    const std::wstring path = UsbKeyPath(vendorId, productId);
    std::vector<UsbDeviceRecord> records;
    const std::wstring instancePrefix = win32::Wide("USB\\VID_" + vendorId + "&PID_" + productId + "\\");
    for (const std::wstring& name : SubkeyNames(path)) {
        const std::string friendly = FriendlyName(path + L"\\" + name);
        const int port = PortNamed(win32::Wide(friendly));
        // The record stays when the device goes: it is present while the port it names is there (after a
        // restart the record names the port the device came back on) and the device tree has its node.
        const bool present = port > 0 && PortExists(port) && !DeviceNodeAbsent(instancePrefix + name);
        records.push_back({win32::Utf8(name), friendly, present});
    }
    return records;
}

std::string NamelessRecordCause() {
    return "драйвер Windows";
}

} // namespace platform

// Device records from the system's device registry: one key per device instance under the vendor and product
// key, read only and never created. The friendly name already carries "(COMn)", so no port table is needed.
#include "platform/UsbDevices.h"
#include "platform/win32/WinText.h"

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

} // namespace

std::vector<UsbDeviceRecord> ListUsbSerialDevices(const std::string& vendorId, const std::string& productId,
                                                  const PortTable&) {
    const std::wstring path = UsbKeyPath(vendorId, productId);
    std::vector<UsbDeviceRecord> records;
    for (const std::wstring& name : SubkeyNames(path))
        records.push_back({win32::Utf8(name), FriendlyName(path + L"\\" + name)});
    return records;
}

} // namespace platform

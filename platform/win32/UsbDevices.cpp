// Device records from the system's device registry: one key per device instance under the vendor and product
// key, read only and never created. The friendly name already carries "(COMn)", so no port table is needed.
#include "platform/UsbDevices.h"
#include "platform/win32/WinText.h"

#include "platform/win32/PortList.h"
#include "platform/win32/Presence.h"

#include <cfgmgr32.h>
#include <setupapi.h>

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

win32::AttachedInstancesSource presenceSource = nullptr;

} // namespace

namespace win32 {

// Microsoft: applications must not read the Enum tree for the state of a device; the device-installation
// functions say which instances are attached (DIGCF_PRESENT). Every computer with USB lists its root hubs there,
// so a list without any device is a system that cannot tell.
AttachedInstances SystemAttachedInstances() {
    AttachedInstances attached;
    const HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE)
        return attached;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (SetupDiGetDeviceInstanceIdW(set, &device, id, MAX_DEVICE_ID_LEN + 1, nullptr))
            attached.Ids.push_back(Utf8(id));
    }
    SetupDiDestroyDeviceInfoList(set);
    attached.Known = !attached.Ids.empty();
    return attached;
}

AttachedInstancesSource SetAttachedInstancesSource(AttachedInstancesSource source) {
    const AttachedInstancesSource before = presenceSource;
    presenceSource = source;
    return before;
}

} // namespace win32

namespace {

AttachedInstances AttachedNow() {
    return presenceSource ? presenceSource() : win32::SystemAttachedInstances();
}

} // namespace

std::vector<UsbDeviceRecord> ListUsbSerialDevices(const std::string& vendorId, const std::string& productId,
                                                  const PortTable&) {
    const std::wstring path = UsbKeyPath(vendorId, productId);
    std::vector<UsbDeviceRecord> records;
    const std::vector<std::wstring> names = SubkeyNames(path);
    if (names.empty())
        return records;
    // The record stays when the device goes, with the port it had: only the device tree says whether the
    // instance is attached. Where it cannot tell, the port the record names must be there.
    const AttachedInstances attached = AttachedNow();
    for (const std::wstring& name : names) {
        const std::string instance = win32::Utf8(name);
        const std::string friendly = FriendlyName(path + L"\\" + name);
        const int port = PortNamed(win32::Wide(friendly));
        const bool portThere = !attached.Known && port > 0 && win32::ComPortListed(port);
        records.push_back(
            {instance, friendly, InstanceAttached(attached, UsbInstanceId(vendorId, productId, instance), portThere)});
    }
    return records;
}

std::string NamelessRecordCause() {
    return "драйвер Windows";
}

} // namespace platform

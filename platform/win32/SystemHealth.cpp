#include "platform/SystemHealth.h"
#include "platform/win32/PortList.h"
#include "platform/win32/WinText.h"

namespace platform {
namespace {

// The version as the system reports it: GetVersionEx answers what the manifest claims, RtlGetVersion the truth.
std::string WindowsVersion() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                 reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                           : nullptr;
    if (!get || get(&info) != 0)
        return "неизвестна";
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
}

// The COM ports the system has now, from its own lists.
std::string ExistingComPorts() {
    std::string list;
    for (int n : win32::SystemComPorts())
        list += (list.empty() ? "COM" : ", COM") + std::to_string(n);
    return list.empty() ? "нет" : list;
}

} // namespace

std::vector<HealthFinding> SystemHealth(const std::vector<std::string>& /*devicePaths*/) {
    // Access to a port is the system's to give whole: every user may open a free one.
    return {{true, "Windows " + WindowsVersion(), ""}, {true, "COM-порты в системе: " + ExistingComPorts(), ""}};
}

} // namespace platform

/*
 * Builds a list of findings about the computer, good and bad, in the order they are to be shown.
 * CheckComputer starts with the program's own line, then goes through the attached devices and
 * their ports, the devices without a maker's name, the INI file and the journal, and ends with the
 * system's findings for the ports it has seen. Problems become findings with Ok false and a
 * remedy, so one fault does not stop the later checks; AllInOrder then reduces the list to one
 * answer.
 */
#include "app/Doctor.h"

#include <algorithm>
#include <filesystem>

#include "app/Maintenance.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "util/FileIO.h"

namespace {

namespace fs = std::filesystem;
using platform::HealthFinding;

// The path is added only when it says something new: 3 with /dev/ttyACM0 gives "COM3
// (/dev/ttyACM0)", while a path that already contains "COM" gives plain "COM3".
std::string PortText(const platform::IPortProvider& ports, int n) {
    const std::string path = ports.PathOf(n);
    return "COM" + std::to_string(n) + (path.empty() || path.find("COM") != std::string::npos ? "" : " (" + path + ")");
}

HealthFinding DeviceFinding(platform::IPortProvider& ports, const DeviceOnPort& device) {
    const std::string who = "МК " + device.Record.InstanceName;
    // The range comes first because the calls below hand this number to the port provider; then
    // existence, then whether the port is free, each test relying on the one before.
    if (device.Port <= 0 || device.Port > platform::MaxPortNumber)
        return {false, who + ": имя \"" + device.Record.FriendlyName + "\" не называет COM1..COM256",
                "переподключите МК; если не поможет, назначьте ему порт COM1..COM256 в диспетчере устройств"};
    const std::string port = PortText(ports, device.Port);
    if (!ports.Exists(device.Port))
        return {false, who + ": порта " + port + " нет", "переподключите МК"};
    if (ports.Probe(device.Port))
        return {true, who + " на " + port + ": порт свободен", ""};
    // The holder may be unknown; an empty name just drops that part of the text.
    const std::string holder = ports.HolderOf(device.Port);
    return {false, who + " на " + port + ": порт занят" + (holder.empty() ? "" : " программой " + holder),
            "закройте программу, которая держит порт"};
}

// Attached records of the vendor and product without the maker's name: Windows' own driver names every port
// alike, and other makers' products use the same pair.
void NamelessFindings(const DoctorInputs& inputs, std::vector<HealthFinding>& findings) {
    for (const DeviceOnPort& device : NamelessDevicesOnPorts(inputs.Records)) {
        const std::string n = std::to_string(device.Port);
        findings.push_back({false,
                            "на COM" + n + " есть устройство USB 04D8:000A без имени изготовителя (\"" +
                                device.Record.FriendlyName + "\")",
                            "если это МК: kxctl --port " + n + " ...; или установите пакет драйвера изготовителя"});
    }
}

// A file the tool writes: fine when it can be written, or when the nearest folder that exists can take it.
HealthFinding WritableFinding(const std::string& what, const std::string& path) {
    std::error_code ec;
    fs::path at = Utf8Path(path);
    if (fs::exists(at, ec)) {
        if (platform::FileWritable(path))
            return {true, what + ": " + path, ""};
        return {false, what + ": " + path + " не записывается", "проверьте права на файл"};
    }
    // Climbs to the nearest existing ancestor: for /home/u/a/b/x.ini with only /home/u present it
    // stops at /home/u. The test against parent_path() ends the climb at a root, which is its own
    // parent.
    while (at.has_parent_path() && at.parent_path() != at && !fs::exists(at, ec))
        at = at.parent_path();
    if (fs::is_directory(at, ec) && platform::IsDirectoryWritable(Utf8Text(at)))
        return {true, what + ": " + path + " (будет создан)", ""};
    return {false, what + ": " + path + " нельзя создать: папка " + Utf8Text(at) + " не записывается",
            "проверьте права на папку"};
}

} // namespace

std::vector<HealthFinding> CheckComputer(const DoctorInputs& inputs) {
    std::vector<HealthFinding> findings{{true, inputs.Program, ""}};
    std::vector<std::string> devicePaths;
    // The record of an unplugged device stays on Windows: only attached devices are looked at.
    std::vector<DeviceOnPort> devices = DevicesOnPorts(inputs.Records);
    std::erase_if(devices, [](const DeviceOnPort& d) { return !d.Record.Present; });
    for (const DeviceOnPort& device : devices) {
        findings.push_back(DeviceFinding(*inputs.Ports, device));
        // DeviceFinding returns only text, so the range and existence are tested again here; a
        // busy port still counts, a missing one does not.
        if (device.Port > 0 && device.Port <= platform::MaxPortNumber && inputs.Ports->Exists(device.Port))
            devicePaths.push_back(inputs.Ports->PathOf(device.Port));
    }
    NamelessFindings(inputs, findings);
    // Looks at the filtered list alone, so a nameless device reported above does not suppress this
    // finding.
    if (devices.empty())
        findings.push_back({false, "МК не подключён (нет USB-устройства 04D8:000A изготовителя)",
                            "подключите МК кабелем USB"});

    findings.push_back(WritableFinding("INI", inputs.IniPath));
    if (inputs.JournalPath.empty())
        findings.push_back({true, "журнал выключен", ""});
    else
        findings.push_back(WritableFinding("журнал", inputs.JournalPath));

    for (HealthFinding& finding : platform::SystemHealth(devicePaths))
        findings.push_back(std::move(finding));
    return findings;
}

// An empty list counts as in order.
bool AllInOrder(const std::vector<HealthFinding>& findings) {
    return std::all_of(findings.begin(), findings.end(), [](const HealthFinding& f) { return f.Ok; });
}

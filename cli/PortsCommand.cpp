#include "cli/PortsCommand.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "app/Maintenance.h"
#include "cli/LinkRun.h"
#include "link/KX_RS232.h"

namespace {

int RunPorts(const LinkOptions& options) {
    PortSetup ports;
    if (auto code = PreparePorts(options, ports))
        return *code;
    platform::SystemPortProvider provider(ports.Table);
    const std::vector<AttachedDevice> devices = AttachedDevices(ports);
    const std::vector<DeviceOnPort> nameless = NamelessDevicesOnPorts(DeviceRecords(ports.Table));
    // The ports that are there (Windows' own list of them), or those the table names.
    for (int n : provider.Listed()) {
        const std::string path = provider.PathOf(n);
        const char* state = !provider.Exists(n) ? "нет" : provider.Probe(n) ? "свободен" : "занят";
        char line[512];
        std::snprintf(line, sizeof line, "COM%-3d %-40s %s", n, path.c_str(), state);
        std::cout << line;
        for (const AttachedDevice& d : devices)
            if (d.Port == n)
                std::cout << "  МК" << (d.Instance.empty() ? "" : " (USB " + d.Instance + ")");
        // The system's own driver names the device without its maker: the user decides by the name.
        for (const DeviceOnPort& d : nameless)
            if (d.Port == n)
                std::cout << "  USB 04D8:000A без имени изготовителя: \"" << d.Record.FriendlyName << "\"";
        std::cout << "\n";
    }
    std::cout << std::flush;
    return ExitDone;
}

} // namespace

int PortsCommand::Run(const CommandRun& run) {
    return RunPorts(run.Link);
}

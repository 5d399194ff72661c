#include "cli/PortChoice.h"

#include <iostream>

#include "util/FileIO.h"
#include "util/IniFls.h"
#include "util/IniPorts.h"

void ApplyIniPorts(const std::string& iniPath, platform::PortTable& table) {
    // Reading it first gives the system's message for a missing or unreadable file, and keeps the INI store
    // from creating one.
    ReadWholeFile(iniPath, FileKind::Ini);
    for (const std::string& key : ApplyPortsSection(TMIniFile(iniPath), table))
        std::cerr << "kxctl: " << iniPath << ", секция [Ports]: ключ \"" << key
                  << "\" не номер COM-порта (COM1..COM256), пропущен." << std::endl;
}

int ResolvePort(const std::string& value, platform::PortTable& table) {
    const int n = PortNumberOf(value);
    if (n >= 0)
        return n;
    const int known = table.NumberOf(value);
    if (known > 0)
        return known;
    table.Override(BorrowedPortNumber, value);
    return BorrowedPortNumber;
}

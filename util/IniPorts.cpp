#include "util/IniPorts.h"

#include <cctype>

#include "util/IniFls.h"

namespace {

bool StartsWithCom(const std::string& text) {
    return text.size() > 3 && std::toupper(static_cast<unsigned char>(text[0])) == 'C' &&
           std::toupper(static_cast<unsigned char>(text[1])) == 'O' &&
           std::toupper(static_cast<unsigned char>(text[2])) == 'M';
}

} // namespace

int PortNumberOf(const std::string& text) {
    const std::string digits = StartsWithCom(text) ? text.substr(3) : text;
    if (digits.empty())
        return -1;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
    if (digits.size() > 2)
        return 0;
    const int n = std::stoi(digits);
    return n >= 1 && n <= platform::MaxPortNumber ? n : 0;
}

void ApplyPortsSection(const TMIniFile& ini, platform::PortTable& table) {
    for (const auto& [key, path] : ini.ReadSectionValues("Ports")) {
        const int n = StartsWithCom(key) ? PortNumberOf(key) : 0;
        if (n <= 0)
            continue;
        if (!path.empty())
            table.Override(n, path);
    }
}

platform::PortTable PortTableFromIni(const std::string& iniPath) {
    platform::PortTable table;
    ApplyPortsSection(TMIniFile(iniPath), table);
    return table;
}

/*
 * Turns port text into a number and puts the INI's overrides into a port table. PortNumberOf tells
 * a usable number from one out of range (0) and from other text (-1). ApplyPortsSection passes on
 * positive results alone, and PortTableFromIni runs it on a fresh table.
 */
#include "util/IniPorts.h"

#include <cctype>

#include "util/IniFls.h"

namespace {

bool StartsWithCom(const std::string& text) {
    // A character must follow the prefix, so bare "COM" fails and PortNumberOf's substr(3) is
    // never empty.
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
    // Windows numbers its ports up to COM256; a third digit is no padding ("COM007" is not COM7).
    if (digits.size() > 3 || (digits.size() == 3 && digits[0] == '0'))
        return 0;
    // At most three digits remain, so stoi cannot overflow; "COM300" becomes 300 and gives 0.
    const int n = std::stoi(digits);
    return n >= 1 && n <= platform::MaxPortNumber ? n : 0;
}

bool LooksLikePortNumber(const std::string& text) {
    if (text.find_first_of("/\\") != std::string::npos)
        return false;
    const unsigned char first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    // The added "1" lets a bare "COM" pass the prefix test, which needs a fourth character.
    return std::isdigit(first) || first == '-' || first == '+' || StartsWithCom(text) ||
           (text.size() == 3 && StartsWithCom(text + "1"));
}

std::vector<std::string> ApplyPortsSection(const TMIniFile& ini, platform::PortTable& table) {
    std::vector<std::string> skipped;
    for (const auto& [key, path] : ini.ReadSectionValues("Ports")) {
        const int n = StartsWithCom(key) ? PortNumberOf(key) : 0;
        if (n <= 0) {
            skipped.push_back(key);
            continue;
        }
        if (!path.empty())
            table.Override(n, path);
    }
    return skipped;
}

platform::PortTable PortTableFromIni(const std::string& iniPath) {
    platform::PortTable table;
    ApplyPortsSection(TMIniFile(iniPath), table);
    return table;
}

#include "cli/PortChoice.h"

#include <cctype>

#include "util/FileIO.h"
#include "util/IniFls.h"

namespace {

// 1..32 from "n" or "COMn"; 0 when the text is not of that form or out of range; -1 when it is no number at
// all (then it is taken as a path).
int PortNumberOf(const std::string& text) {
    std::string digits = text;
    if (digits.size() > 3 && std::toupper(static_cast<unsigned char>(digits[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(digits[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(digits[2])) == 'M')
        digits = digits.substr(3);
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

} // namespace

void ApplyIniPorts(const std::string& iniPath, platform::PortTable& table) {
    // Reading it first gives the system's message for a missing or unreadable file, and keeps the INI store
    // from creating one.
    ReadWholeFile(iniPath);
    TMIniFile ini(iniPath);
    for (const std::string& key : ini.ReadSection("Ports")) {
        const int n = PortNumberOf(key);
        if (n <= 0 || std::tolower(static_cast<unsigned char>(key[0])) != 'c')
            continue;
        const std::string path = ini.ReadString("Ports", key, "");
        if (!path.empty())
            table.Override(n, path);
    }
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

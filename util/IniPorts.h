#pragma once
#include <string>
#include <vector>

#include "platform/PortTable.h"

class TMIniFile;

// How a COM port is named in the INI's "Ports" section and on kxctl's command line, read in one place for
// the window and kxctl.

// "n" or "COMn" (COM in any letter case, n of one to three decimal digits): n when it is 1..256, 0 when it is out
// of that range; -1 when the text is no port number at all (a device path, say).
int PortNumberOf(const std::string& text);

// True when the text is meant as a port number rather than a device path: it starts with a digit, a sign or "COM"
// (any letter case) and holds no folder separator. "-1", "com7x" and "COM999" are, "/dev/ttyACM0" is not.
bool LooksLikePortNumber(const std::string& text);

// Applies the "Ports" section ("COM7=/dev/serial/by-id/...") to the table. Keys other than "COMn" with n in
// 1..256 (a bare number among them) and empty paths are skipped; the keys skipped for their name are returned.
std::vector<std::string> ApplyPortsSection(const TMIniFile& ini, platform::PortTable& table);

// The ports the link reaches by number: the default table with the single numbers that the INI's "Ports"
// section overrides.
platform::PortTable PortTableFromIni(const std::string& iniPath);

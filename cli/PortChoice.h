#pragma once
#include <string>

#include "platform/PortTable.h"

// A device path given with --port that no COM number of the table names is lent this number for the run.
// COM32 is the last legacy UART (/dev/ttyS7), the entry least likely to be the device itself.
constexpr int BorrowedPortNumber = 32;

// Reads "COMn=path" overrides from the "Ports" section of an INI file into the table. Keys that do not name
// COM1..COM256 are ignored, each named on stderr. The file must exist: the INI store would create a missing one. Throws
// KXError (input file) when it cannot be read.
void ApplyIniPorts(const std::string& iniPath, platform::PortTable& table);

// Resolves the --port value: a number 1..256, "COMn" in any letter case, or a device path. A path the table
// does not know is placed at BorrowedPortNumber. Returns 0 for a number or name outside 1..256.
int ResolvePort(const std::string& value, platform::PortTable& table);

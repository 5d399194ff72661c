#pragma once
// The serial ports Windows has now, from its own lists, and the probes of one port: shared by the port provider
// and the device records.
#include <string>
#include <vector>

namespace platform::win32 {

// The COM numbers the system names now, ascending: the port names of HARDWARE\DEVICEMAP\SERIALCOMM (every serial
// driver enters its ports there while they exist) together with the DOS device names QueryDosDevice lists. No
// port is opened for it.
std::vector<int> SystemComPorts();

// True when COM n is among them.
bool ComPortListed(int n);

// True when the device path answers an open with no access rights (which touches no line): it exists, free or
// held by another program.
bool PathAnswers(const std::string& path);

// How long a probe of a port may take: an open of a Bluetooth port whose far end is away blocks for seconds.
constexpr unsigned ProbeDeadlineMs = 500;

// Opens each path with no access rights and no sharing, each on a thread of its own and all at once: true for those
// whose open succeeded within `deadlineMs` of the start (the port exists and no program holds it). An open that
// has not returned by then counts as not free; it ends on its own thread.
std::vector<bool> ProbeFreeWithin(const std::vector<std::string>& paths, unsigned deadlineMs = ProbeDeadlineMs);

} // namespace platform::win32

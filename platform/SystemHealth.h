#pragma once
#include <string>
#include <vector>

namespace platform {

// One finding of the computer check before a job: what was looked at, whether it is in order, and what puts it
// right when it is not.
struct HealthFinding {
    bool Ok = true;
    std::string Text;
    std::string Fix; // empty when Ok
};

// What this system itself may put between the user and the device's ports (`devicePaths`, the ports of the
// attached devices): access rights, programs that take serial ports, the system's version.
std::vector<HealthFinding> SystemHealth(const std::vector<std::string>& devicePaths);

} // namespace platform

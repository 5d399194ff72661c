#pragma once
#include <string>
#include <vector>

namespace platform {

// Which device instances are attached now, as the system's device-installation functions list them. Known is
// false where the system cannot tell: it lists no device of the bus at all, not even the root hubs that every
// computer with USB has.
struct AttachedInstances {
    bool Known = false;
    std::vector<std::string> Ids; // device instance IDs as the system spells them ("USB\VID_04D8&PID_000A\...")
};

// The instance ID of a device record: the bus, the vendor and product key and the instance's own key, as the
// system's device tree names it (the vendor and product in upper case).
std::string UsbInstanceId(const std::string& vendorId, const std::string& productId, const std::string& instance);

// Whether the record of `instanceId` is of a device attached now. Where the system lists its attached devices,
// the ID must be among them (instance IDs do not depend on letter case); the port the record names then plays
// no part, since an unplugged device's old number may belong to another port by now. Where it cannot tell, the
// record counts as attached while the port it names exists.
bool InstanceAttached(const AttachedInstances& attached, const std::string& instanceId, bool portExists);

// The COM numbers 1..256 among the names of a system's serial port list ("COM40"; other names, such as a
// device path or "COM0", are left out), in ascending order and each once.
std::vector<int> ComPortNumbers(const std::vector<std::string>& names);

} // namespace platform

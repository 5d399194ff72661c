#pragma once
#include <string>
#include <vector>

#include "platform/PortTable.h"

namespace platform {

// One device instance of a given USB vendor and product, as the device registry lists it.
struct UsbDeviceRecord {
    std::string InstanceName; // stable per instance (the USB serial number, or the bus path)
    std::string FriendlyName; // "<manufacturer> <product> (COMn)"
};

// Every tty whose USB parent has the given vendor and product id, in a stable order. `sysfsRoot` is "/sys"
// normally; tests point it at a fixture tree. n in the friendly name comes from `table`.
std::vector<UsbDeviceRecord> ListUsbSerialDevices(const std::string& vendorId, const std::string& productId,
                                                  const PortTable& table, const std::string& sysfsRoot = "/sys");

} // namespace platform

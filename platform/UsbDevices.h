#pragma once
#include <string>
#include <vector>

#include "platform/PortTable.h"

namespace platform {

// One device instance of a given USB vendor and product, as the device registry lists it.
struct UsbDeviceRecord {
    std::string InstanceName; // stable per instance (the USB serial number, or the bus path)
    std::string FriendlyName; // "<manufacturer> <product> (COMn)"
    // Attached now. Windows keeps the records of devices that were unplugged (with the port they had); theirs
    // is false. Where the system lists attached devices only, it is always true.
    bool Present = true;
};

// Every serial device of the given USB vendor and product, in a stable order. Where the system names ports by
// path, n in the friendly name comes from `table`; where it names them COMn itself, the table is not needed.
std::vector<UsbDeviceRecord> ListUsbSerialDevices(const std::string& vendorId, const std::string& productId,
                                                  const PortTable& table);

// Why an attached device of the vendor and product may carry no maker's name in its record on this system, in the
// user's words ("драйвер Windows": the system's own driver names every port alike); empty where the record takes
// its name from the device itself.
std::string NamelessRecordCause();

} // namespace platform

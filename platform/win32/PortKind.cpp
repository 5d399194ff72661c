// What a port's name is, on Windows: the table's names are the system's COM devices, which only the open itself
// can tell apart (a name that is no serial line fails there with the system's reason).
#include "platform/PortTable.h"

namespace platform {

OpenError SystemPortProvider::NotSerial(int) const {
    return {};
}

} // namespace platform

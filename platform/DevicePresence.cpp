/*
 * Decides from plain strings whether a recorded USB device is attached and which COM numbers a
 * list of names holds; nothing here asks the system. A record's keys are joined into an instance
 * ID, which is then looked up in the attached list. Port names are parsed strictly, and a name
 * that does not fit is dropped without an error.
 */
#include "platform/DevicePresence.h"

#include <algorithm>
#include <cctype>

#include "platform/PortTable.h"

namespace platform {
namespace {

std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool SameId(const std::string& a, const std::string& b) {
    return a.size() == b.size() && Upper(a) == Upper(b);
}

// n for "COMn" (COM in capitals, as the system's lists have it, n without leading zeros), 0 otherwise.
int ComNumber(const std::string& name) {
    // Six characters leave at most three digits, so n cannot overflow below; "COM0" and "COM07"
    // stop at the zero check.
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0 || name[3] == '0')
        return 0;
    int n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        n = n * 10 + (name[i] - '0');
    }
    // "COM256" gives 256, while "COM300" parses to 300 and becomes 0.
    return n <= MaxPortNumber ? n : 0;
}

} // namespace

std::string UsbInstanceId(const std::string& vendorId, const std::string& productId, const std::string& instance) {
    return "USB\\VID_" + Upper(vendorId) + "&PID_" + Upper(productId) + "\\" + instance;
}

bool InstanceAttached(const AttachedInstances& attached, const std::string& instanceId, bool portExists) {
    if (!attached.Known)
        return portExists;
    return std::any_of(attached.Ids.begin(), attached.Ids.end(),
                       [&instanceId](const std::string& id) { return SameId(id, instanceId); });
}

std::vector<int> ComPortNumbers(const std::vector<std::string>& names) {
    std::vector<int> numbers;
    for (const std::string& name : names)
        if (const int n = ComNumber(name); n > 0)
            numbers.push_back(n);
    std::sort(numbers.begin(), numbers.end());
    // unique drops only neighbouring repeats, so the sort must come first.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

} // namespace platform

/*
 * Translates between COM numbers and device paths, and gives port providers their default listing,
 * probing and existence check. Both directions go through Path, so an override counts in either.
 * Opening a system port resolves its number first and leaves the rest to the system's open.
 */
#include "platform/PortTable.h"

#include <filesystem>

namespace platform {
namespace {

std::string RealPath(const std::string& path) {
    std::error_code ec;
    // canonical fails for a path that does not exist; the error code makes that an empty result
    // instead of an exception.
    const auto real = std::filesystem::canonical(path, ec);
    return ec ? std::string() : real.string();
}

} // namespace

PortTable::PortTable() = default;

std::vector<int> IPortProvider::Listed() const {
    std::vector<int> numbers;
    for (int n = 1; n <= MaxPortNumber; ++n)
        numbers.push_back(n);
    return numbers;
}

std::vector<int> IPortProvider::ProbeAll(const std::vector<int>& numbers) {
    std::vector<int> free;
    for (int n : numbers)
        if (Probe(n))
            free.push_back(n);
    return free;
}

bool IPortProvider::Exists(int n) const {
    std::error_code ec;
    const std::string path = PathOf(n);
    return !path.empty() && std::filesystem::exists(path, ec);
}

std::string PortTable::Path(int n) const {
    if (n < 1 || n > MaxPortNumber)
        return {};
    const auto it = overrides_.find(n);
    // An override with an empty path still wins over the default, which leaves the number without
    // a device.
    return it != overrides_.end() ? it->second : DefaultPath(n);
}

void PortTable::Override(int n, const std::string& path) {
    if (n >= 1 && n <= MaxPortNumber)
        overrides_[n] = path;
}

int PortTable::NumberOf(const std::string& path) const {
    if (path.empty())
        return 0;
    // Names are compared as written first, which needs no file system and so also works while the
    // device is unplugged.
    for (int n = 1; n <= MaxPortNumber; ++n)
        if (Path(n) == path)
            return n;
    const std::string real = RealPath(path);
    if (real.empty())
        return 0;
    for (int n = 1; n <= MaxPortNumber; ++n) {
        const std::string candidate = Path(n);
        // A link to /dev/ttyUSB0 resolves to the same file as the Linux default of COM17 and gives
        // 17; when several numbers match, the lowest is returned.
        if (!candidate.empty() && RealPath(candidate) == real)
            return n;
    }
    return 0;
}

// The same on every system: the table names the device, the system's open does the rest.
std::unique_ptr<ISerialPort> SystemPortProvider::Open(int n, OpenError* error) {
    const std::string path = table_.Path(n);
    if (path.empty()) {
        if (error)
            *error = {OpenFailure::NotFound, "COM" + std::to_string(n) + " has no device path", {}};
        return nullptr;
    }
    return OpenSerialDevice(path, error);
}

} // namespace platform

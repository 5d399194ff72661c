#include "platform/PortTable.h"

#include <filesystem>

namespace platform {
namespace {

std::string RealPath(const std::string& path) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    return ec ? std::string() : real.string();
}

} // namespace

PortTable::PortTable() = default;

bool IPortProvider::Exists(int n) const {
    std::error_code ec;
    const std::string path = PathOf(n);
    return !path.empty() && std::filesystem::exists(path, ec);
}

std::string PortTable::Path(int n) const {
    if (n < 1 || n > MaxPortNumber)
        return {};
    const auto it = overrides_.find(n);
    return it != overrides_.end() ? it->second : DefaultPath(n);
}

void PortTable::Override(int n, const std::string& path) {
    if (n >= 1 && n <= MaxPortNumber)
        overrides_[n] = path;
}

int PortTable::NumberOf(const std::string& path) const {
    if (path.empty())
        return 0;
    for (int n = 1; n <= MaxPortNumber; ++n)
        if (Path(n) == path)
            return n;
    const std::string real = RealPath(path);
    if (real.empty())
        return 0;
    for (int n = 1; n <= MaxPortNumber; ++n) {
        const std::string candidate = Path(n);
        if (!candidate.empty() && RealPath(candidate) == real)
            return n;
    }
    return 0;
}

} // namespace platform

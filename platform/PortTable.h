#pragma once
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/SerialPort.h"

namespace platform {

constexpr int MaxPortNumber = 32;

// Maps the link's COM numbers 1..32 to device paths. Default: COM1-16 = /dev/ttyACM0-15,
// COM17-24 = /dev/ttyUSB0-7, COM25-32 = /dev/ttyS0-7; single numbers can be overridden.
class PortTable {
public:
    PortTable();
    std::string Path(int n) const;                 // empty for numbers outside 1..32
    void Override(int n, const std::string& path); // ignored outside 1..32
    // The number whose path is `path` (compared as given and after resolving links), 0 if none.
    int NumberOf(const std::string& path) const;
    static std::string DefaultPath(int n);

private:
    std::map<int, std::string> overrides_;
};

// How the link reaches its ports by number. The system provider probes without opening the line; tests
// and the in-process emulator supply their own.
class IPortProvider {
public:
    virtual ~IPortProvider() = default;
    // True when COM n exists and no process holds it. Never opens the line.
    virtual bool Probe(int n) = 0;
    virtual std::unique_ptr<ISerialPort> Open(int n) = 0;
    virtual std::string PathOf(int n) const = 0;
};

class SystemPortProvider : public IPortProvider {
public:
    explicit SystemPortProvider(PortTable table = PortTable()) : table_(std::move(table)) {}
    bool Probe(int n) override;
    std::unique_ptr<ISerialPort> Open(int n) override;
    std::string PathOf(int n) const override { return table_.Path(n); }
    PortTable& Table() { return table_; }

private:
    PortTable table_;
};

// Availability of a device path as the scan sees it: a character device, not a phantom legacy UART (sysfs
// "type" 0), held by no process (a UUCP lock file of a live process, or an open descriptor under /proc, ours
// included). Never opens the line. The roots are parameters for tests.
bool IsPortPathFree(const std::string& path, const std::string& procRoot = "/proc",
                    const std::string& lockDir = "/var/lock", const std::string& sysfsRoot = "/sys");

} // namespace platform

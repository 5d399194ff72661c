#pragma once
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/SerialPort.h"

namespace platform {

// Windows numbers its serial ports up to COM256, and a laptop that has seen many devices passes COM32.
constexpr int MaxPortNumber = 256;

// Maps the link's COM numbers 1..256 to device paths. The defaults are the system's own names for its ports
// (DefaultPath); single numbers can be overridden, e.g. from the "Ports" section of an INI file.
class PortTable {
public:
    PortTable();
    std::string Path(int n) const;                 // empty for numbers outside 1..256
    void Override(int n, const std::string& path); // ignored outside 1..256
    // The number whose path is `path` (compared as given and after resolving links), 0 if none.
    int NumberOf(const std::string& path) const;
    // The system's path of COM n: /dev/ttyACM0-15, /dev/ttyUSB0-7, /dev/ttyS0-7 for COM1-16, 17-24, 25-32 on
    // Linux (none above 32: those come from the table's overrides); \\?\COMn for COM1-256 on Windows. Empty
    // outside that.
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
    // The numbers that may name a port, ascending: where the system keeps a list of its serial ports, those in
    // it, so that a scan never opens a number without a port. By default every number, left to Probe.
    virtual std::vector<int> Listed() const;
    // The numbers among `numbers` that Probe finds free, in their order. A system whose probes may block (a
    // Bluetooth port) runs them side by side with one deadline for all.
    virtual std::vector<int> ProbeAll(const std::vector<int>& numbers);
    // Null when the port cannot be opened; `error` (may be null) then says why.
    virtual std::unique_ptr<ISerialPort> Open(int n, OpenError* error = nullptr) = 0;
    virtual std::string PathOf(int n) const = 0;
    // The table behind the numbers when they name system devices (for naming them in device records), null
    // for providers of their own lines.
    virtual const PortTable* Table() const { return nullptr; }
    // The program holding COM n ("1234 (minicom)"), where the system tells; empty otherwise.
    virtual std::string HolderOf(int /*n*/) const { return {}; }
    // True when COM n names a device at all, free or held by another program (by default: its path exists).
    virtual bool Exists(int n) const;
    // Which node of the system stands behind COM n now, so that a device that went away and came back between
    // two looks is told from one that stayed; empty where the system does not tell.
    virtual std::string NodeOf(int /*n*/) const { return {}; }
    // Why COM n's path can be no serial line at all (a regular file, a folder, /dev/zero): Kind NotSerial with the
    // system's reason, found without opening a line. Kind None when it may be one.
    virtual OpenError NotSerial(int /*n*/) const { return {}; }
};

class SystemPortProvider : public IPortProvider {
public:
    explicit SystemPortProvider(PortTable table = PortTable()) : table_(std::move(table)) {}
    bool Probe(int n) override;
    std::vector<int> Listed() const override;
    std::vector<int> ProbeAll(const std::vector<int>& numbers) override;
    bool Exists(int n) const override;
    std::string NodeOf(int n) const override;
    std::unique_ptr<ISerialPort> Open(int n, OpenError* error = nullptr) override;
    std::string PathOf(int n) const override { return table_.Path(n); }
    const PortTable* Table() const override { return &table_; }
    std::string HolderOf(int n) const override;
    OpenError NotSerial(int n) const override;

private:
    PortTable table_;
};

} // namespace platform

#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emu/EmuDevice.h"
#include "platform/Clock.h"
#include "platform/PortTable.h"
#include "platform/SerialPort.h"

namespace emu {

// One emulated serial line: what stays with the "hardware" from one open to the next, and what tests look at.
struct LoopbackLine {
    TEmuDevice* Device = nullptr; // null: nothing answers on this line
    bool Available = true;        // false: the port does not exist
    bool Broken = false;          // the line fails (an unplugged adapter): reads report -1, writes fail
    std::set<uint32_t> RefusedBaudRates;

    platform::LineSettings Line{9600, 8, 0, 0};
    bool Dtr = false;
    bool Rts = false;
    int ReceivePurges = 0;
    int TransmitPurges = 0;
    std::vector<bool> RtsAtWrite; // RTS as it was at each write
    bool Open = false;
    int Opens = 0;
};

// An in-process serial port wired to a device model. Replies become readable when the device's reply delay
// has passed on the given clock; on a FakeClock, WaitReadable moves the clock itself, so the transport's
// timing rules run exactly and in no time.
class LoopbackPort : public platform::ISerialPort {
public:
    LoopbackPort(TEmuDevice* device, platform::IClock& clock);
    LoopbackPort(std::shared_ptr<LoopbackLine> line, platform::IClock& clock);
    ~LoopbackPort() override;

    LoopbackLine& Line() { return *line_; }
    // Bytes readable now.
    size_t Available();

    bool GetLine(platform::LineSettings& out) override;
    bool SetLine(const platform::LineSettings& in) override;
    bool SetQueues(uint32_t, uint32_t) override { return true; }
    long Read(uint8_t* buf, size_t max) override;
    bool WaitReadable(uint32_t timeoutMs) override;
    bool Write(const uint8_t* buf, size_t len) override;
    bool SetDTR(bool on) override;
    bool SetRTS(bool on) override;
    void PurgeReceive() override;
    void PurgeTransmit() override;

private:
    struct Incoming {
        uint32_t Due; // tick count from which the byte can be read
        uint8_t Byte;
    };
    bool IsDue(uint32_t due) const;
    void Pass(uint32_t ms);

    std::shared_ptr<LoopbackLine> line_;
    platform::IClock& clock_;
    std::deque<Incoming> incoming_;
};

// Ports by COM number for in-process link tests. A number never attached does not exist.
class LoopbackPortProvider : public platform::IPortProvider {
public:
    explicit LoopbackPortProvider(platform::IClock& clock) : clock_(clock) {}

    // Makes COM n exist with `device` on it (null: a free port with nothing connected).
    LoopbackLine& Attach(int n, TEmuDevice* device);
    // The line of COM n, or null when n was never attached.
    LoopbackLine* Line(int n);

    // True when the port exists and nobody holds it open, as the system scan sees it.
    bool Probe(int n) override;
    // Null when the port does not exist or is already open.
    std::unique_ptr<platform::ISerialPort> Open(int n, platform::OpenError* error = nullptr) override;
    std::string PathOf(int n) const override;

private:
    platform::IClock& clock_;
    std::map<int, std::shared_ptr<LoopbackLine>> lines_;
};

} // namespace emu

/*
 * Emulates a serial port within one process. Write feeds the device model at once and queues its
 * answers, each byte with the tick from which it can be read; Read and WaitReadable then work from
 * that queue and the clock. Settings, control lines and counters sit in a shared LoopbackLine and
 * outlast the port, while queued bytes go with it. The provider keeps one line per number and uses
 * its Open flag to refuse a second port.
 */
#include "emu/LoopbackPort.h"

#include <algorithm>

#include "platform/FakeClock.h"

namespace emu {

LoopbackPort::LoopbackPort(TEmuDevice* device, platform::IClock& clock)
    : LoopbackPort(std::make_shared<LoopbackLine>(), clock) {
    line_->Device = device;
}

LoopbackPort::LoopbackPort(std::shared_ptr<LoopbackLine> line, platform::IClock& clock)
    : line_(std::move(line)), clock_(clock) {
    line_->Open = true;
    ++line_->Opens;
}

LoopbackPort::~LoopbackPort() {
    line_->Open = false;
}

// The signed difference survives the 32-bit tick wrapping: due 5 at tick 0xFFFFFFFE gives 7, not
// yet due. It holds while the two are less than 2^31 ticks apart.
bool LoopbackPort::IsDue(uint32_t due) const {
    return static_cast<int32_t>(due - clock_.TickCount()) <= 0;
}

// Stops at the first byte not yet due, which keeps the bytes in order. With a 50 ms delay, a write
// at 100 queues a reply for 150; the echo of a write at 120 waits behind it until 150.
size_t LoopbackPort::Available() {
    size_t n = 0;
    while (n < incoming_.size() && IsDue(incoming_[n].Due))
        ++n;
    return n;
}

void LoopbackPort::Pass(uint32_t ms) {
    if (ms == 0)
        return;
    // A wait is not a pause of the caller's: it must not count in the fake clock's Slept().
    if (auto* fake = dynamic_cast<platform::FakeClock*>(&clock_))
        fake->Advance(ms);
    else
        clock_.Sleep(ms);
}

bool LoopbackPort::GetLine(platform::LineSettings& out) {
    out = line_->Line;
    return true;
}

bool LoopbackPort::SetLine(const platform::LineSettings& in) {
    // A refused rate still lets the other settings through: at 9600, a refused 115200 with new
    // parity stores the parity, stays at 9600 and returns false.
    bool refused = line_->RefusedBaudRates.count(in.BaudRate) != 0;
    uint32_t keep = line_->Line.BaudRate;
    line_->Line = in;
    if (refused)
        line_->Line.BaudRate = keep;
    return !refused;
}

long LoopbackPort::Read(uint8_t* buf, size_t max) {
    if (line_->Broken)
        return -1;
    size_t n = std::min(max, Available());
    for (size_t i = 0; i < n; ++i) {
        buf[i] = incoming_.front().Byte;
        incoming_.pop_front();
    }
    return static_cast<long>(n);
}

bool LoopbackPort::WaitReadable(uint32_t timeoutMs) {
    // A broken line counts as readable so that the caller goes on to Read and gets its -1 instead
    // of waiting out the timeout.
    if (line_->Broken || Available() > 0)
        return true;
    if (incoming_.empty()) {
        Pass(timeoutMs);
        return false;
    }
    // With a byte due at 150 and the clock at 100, a timeout of 80 passes 50 and returns true; a
    // timeout of 20 passes 20 and returns false.
    uint32_t wait = incoming_.front().Due - clock_.TickCount();
    if (wait <= timeoutMs) {
        Pass(wait);
        return true;
    }
    Pass(timeoutMs);
    return false;
}

bool LoopbackPort::Write(const uint8_t* buf, size_t len) {
    if (line_->Broken)
        return false;
    // Noted before the device check, so writes to a line with nothing connected are recorded too.
    line_->RtsAtWrite.push_back(line_->Rts);
    if (!line_->Device)
        return true;
    uint32_t now = clock_.TickCount();
    uint32_t replyDue = now + line_->Device->Faults.ReplyDelayMs;
    // Feed gets microseconds; widening before the multiplication keeps large tick counts from
    // overflowing 32 bits.
    for (const TEmuDevice::Response& r : line_->Device->Feed(buf, len, uint64_t(now) * 1000)) {
        if (r.Echo)
            for (uint8_t b : r.Request)
                incoming_.push_back({now, b});
        for (uint8_t b : r.Reply)
            incoming_.push_back({replyDue, b});
    }
    return true;
}

bool LoopbackPort::SetDTR(bool on) {
    line_->Dtr = on;
    return true;
}

bool LoopbackPort::SetRTS(bool on) {
    line_->Rts = on;
    return true;
}

void LoopbackPort::PurgeReceive() {
    ++line_->ReceivePurges;
    // Only what has arrived is in the driver's buffer; a reply still on its way comes afterwards.
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<long>(Available()));
}

void LoopbackPort::PurgeTransmit() {
    // Write hands its bytes over at once, so there is nothing to discard, only a call to count.
    ++line_->TransmitPurges;
}

LoopbackLine& LoopbackPortProvider::Attach(int n, TEmuDevice* device) {
    // Attaching again keeps the line with its settings and counters; a port already open on it
    // talks to the new device from its next Write.
    auto& line = lines_[n];
    if (!line)
        line = std::make_shared<LoopbackLine>();
    line->Device = device;
    line->Available = true;
    return *line;
}

LoopbackLine* LoopbackPortProvider::Line(int n) {
    auto it = lines_.find(n);
    return it == lines_.end() ? nullptr : it->second.get();
}

bool LoopbackPortProvider::Probe(int n) {
    LoopbackLine* line = Line(n);
    return line && line->Available && !line->Open;
}

std::unique_ptr<platform::ISerialPort> LoopbackPortProvider::Open(int n, platform::OpenError* error) {
    if (!Probe(n)) {
        if (error) {
            // Probe also fails for a line that exists but is held open, so the two cases are told
            // apart here.
            const LoopbackLine* line = Line(n);
            *error = line && line->Available
                         ? platform::OpenError{platform::OpenFailure::Busy, "Device or resource busy", {}}
                         : platform::OpenError{platform::OpenFailure::NotFound, "No such device", {}};
        }
        return nullptr;
    }
    return std::make_unique<LoopbackPort>(lines_[n], clock_);
}

std::string LoopbackPortProvider::PathOf(int n) const {
    if (n < 1 || n > platform::MaxPortNumber)
        return {};
    return "loopback:COM" + std::to_string(n);
}

} // namespace emu

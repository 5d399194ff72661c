/*
 * Simulates a serial line on a fake clock. Write queues echo and answer bytes, each stamped with
 * the tick at which it is due; WaitReadable moves the clock to the first of them or by the whole
 * timeout; Read hands over what is due by then. The provider opens such ports by number, and the
 * free functions build reply frames and convert bytes to and from hex text.
 */
#include "tests/support/ScriptedPort.h"

#include <cstdio>
#include <sstream>

long ScriptedPort::Read(uint8_t* buf, size_t max) {
    size_t n = 0;
    // The queue keeps the order of writing, so a byte not yet due holds back those behind it, even
    // if they are due.
    while (n < max && !pending_.empty() && pending_.front().DueAt <= clock_.TickCount()) {
        buf[n++] = pending_.front().Value;
        pending_.pop_front();
    }
    // Hang-up shows only once nothing could be delivered; without it an empty read gives 0.
    if (n == 0 && HungUp)
        return -1;
    return static_cast<long>(n);
}

bool ScriptedPort::WaitReadable(uint32_t timeoutMs) {
    const uint32_t now = clock_.TickCount();
    // At tick 1000 with a timeout of 50, a byte due at 1030 moves the clock to 1030 and gives
    // true; one due at 1060 moves it to 1050 and gives false.
    if (!pending_.empty() && pending_.front().DueAt <= now + timeoutMs) {
        if (pending_.front().DueAt > now)
            clock_.Advance(pending_.front().DueAt - now);
        return true;
    }
    clock_.Advance(timeoutMs);
    return false;
}

bool ScriptedPort::Write(const uint8_t* buf, size_t len) {
    Events.push_back("write");
    Written.emplace_back(buf, buf + len);
    WriteTimes.push_back(clock_.TickCount());
    const uint32_t now = clock_.TickCount();
    if (Echo)
        for (size_t i = 0; i < len; ++i)
            pending_.push_back({buf[i], now});
    if (!Answers.empty()) {
        // An answer without bytes is used up too, which makes this one write go unanswered.
        Answer a = Answers.front();
        Answers.pop_front();
        for (uint8_t b : a.Bytes)
            pending_.push_back({b, now + a.DelayMs});
    }
    return true;
}

// The link owns what Open returns; the provider keeps a plain pointer for the test, cleared on destruction.
struct ScriptedPortProvider::Handle : ScriptedPort {
    Handle(platform::FakeClock& clock, ScriptedPort*& slot) : ScriptedPort(clock), slot_(slot) {}
    ~Handle() override {
        // A newer port may have taken the slot already; an older one that goes later must not
        // clear it.
        if (slot_ == this)
            slot_ = nullptr;
    }
    ScriptedPort*& slot_;
};

std::unique_ptr<platform::ISerialPort> ScriptedPortProvider::Open(int n, platform::OpenError* error) {
    Opened.push_back(n);
    if (!Available.count(n)) {
        if (error)
            *error = {platform::OpenFailure::NotFound, "No such file or directory", {}};
        return nullptr;
    }
    auto port = std::make_unique<Handle>(clock_, last_);
    // Set before Prepare runs, so Last() already gives the new port there.
    last_ = port.get();
    if (Prepare)
        Prepare(*port);
    return port;
}

std::vector<uint8_t> ReplyFrame(uint8_t address, uint8_t status, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f{0, address, 1, 0, status};
    for (uint8_t b : data)
        f.push_back(b);
    // The length counts itself and the checksum still to come: 6 for a frame without data.
    f[0] = static_cast<uint8_t>(f.size() + 1);
    unsigned sum = 0;
    for (uint8_t b : f)
        sum += b;
    // Brings the sum of the whole frame to 0 modulo 256. Address 5, status 0 and no data sum to
    // 12, so the checksum is 244; the outer modulo turns 256 into 0.
    f.push_back(static_cast<uint8_t>((256 - sum % 256) % 256));
    return f;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
    std::istringstream in(hex);
    std::vector<uint8_t> out;
    std::string tok;
    while (in >> tok)
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

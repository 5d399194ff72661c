#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/FakeClock.h"
#include "platform/PortTable.h"
#include "platform/SerialPort.h"

// A serial line whose far end is a script: every written frame is recorded, and the next scripted answer
// becomes readable `delayMs` later on the fake clock. Waits advance the fake clock, so timing rules show
// exactly and take no real time.
class ScriptedPort : public platform::ISerialPort {
public:
    struct Answer {
        std::vector<uint8_t> Bytes; // empty: silence
        uint32_t DelayMs = 0;
    };

    explicit ScriptedPort(platform::FakeClock& clock) : clock_(clock) {}

    // Answers are used one per written frame, in order; when they run out the line stays silent.
    std::deque<Answer> Answers;
    // Bytes sent back at once for every write, before the answer (an RS485 echo).
    bool Echo = false;
    // The line hung up (the device went away under the handle): once what had arrived is read, reads fail.
    bool HungUp = false;
    std::vector<std::vector<uint8_t>> Written;
    std::vector<uint32_t> WriteTimes;
    std::vector<std::string> Events; // "write", "purge-rx", "purge-tx", "rts+", "rts-", "dtr+"
    platform::LineSettings Line{9600, 8, 0, 0};
    std::set<uint32_t> RefusedRates;

    bool GetLine(platform::LineSettings& out) override {
        out = Line;
        return true;
    }
    bool SetLine(const platform::LineSettings& in) override {
        uint32_t keep = Line.BaudRate;
        Line = in;
        if (RefusedRates.count(in.BaudRate))
            Line.BaudRate = keep;
        return true;
    }
    bool SetQueues(uint32_t, uint32_t) override { return true; }
    long Read(uint8_t* buf, size_t max) override;
    bool WaitReadable(uint32_t timeoutMs) override;
    bool Write(const uint8_t* buf, size_t len) override;
    bool SetDTR(bool on) override {
        Events.push_back(on ? "dtr+" : "dtr-");
        return true;
    }
    bool SetRTS(bool on) override {
        Events.push_back(on ? "rts+" : "rts-");
        return true;
    }
    void PurgeReceive() override {
        Events.push_back("purge-rx");
        pending_.clear();
    }
    void PurgeTransmit() override { Events.push_back("purge-tx"); }

private:
    struct Byte {
        uint8_t Value;
        uint32_t DueAt;
    };
    platform::FakeClock& clock_;
    std::deque<Byte> pending_;
};

// Ports 1..32 for the link, each available or not; opening an available one hands out a ScriptedPort that the
// test can reach through Last().
class ScriptedPortProvider : public platform::IPortProvider {
public:
    explicit ScriptedPortProvider(platform::FakeClock& clock) : clock_(clock) {}
    std::set<int> Available;
    std::vector<int> Opened; // numbers opened, in order
    // Called for each new port so a test can script it before the link uses it.
    std::function<void(ScriptedPort&)> Prepare;

    bool Probe(int n) override { return Available.count(n) > 0; }
    std::unique_ptr<platform::ISerialPort> Open(int n, platform::OpenError* error = nullptr) override;
    std::string PathOf(int n) const override { return "/dev/scripted" + std::to_string(n); }
    ScriptedPort* Last() const { return last_; }

private:
    platform::FakeClock& clock_;
    ScriptedPort* last_ = nullptr;
    struct Handle;
};

// A complete reply frame from address, header word 1, status and data, with its length byte and checksum.
std::vector<uint8_t> ReplyFrame(uint8_t address, uint8_t status, const std::vector<uint8_t>& data = {});
std::string Hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Bytes(const std::string& hex);

// Reply reception: the bootloader's commands run over a line whose far end the fuzzer writes, byte by byte and
// with its own timing, on the fake clock. Every exchange must end in a result or in one of the link's texts;
// a result must be a checked frame made of the last bytes that arrived after the last request; the port is never
// asked to write outside the reply buffer; and no exchange waits longer than its deadlines allow: the attempts'
// first-byte waits, a byte timeout per piece received, and the pauses between attempts, which are slept exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>

#include "app/BootCommands.h"
#include "link/KX_RS232.h"
#include "platform/FakeClock.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// KX_FUZZ_TRACE=1 prints what the line does, to read a finding's input.
const bool Trace = std::getenv("KX_FUZZ_TRACE") != nullptr;

// What the line did during one command.
struct LineRecord {
    std::vector<std::vector<uint8_t>> Requests;
    std::vector<uint8_t> SinceLastWrite; // bytes handed to the link after the last request
    uint64_t DataReads = 0;
    uint64_t EmptyReads = 0;
    bool Failed = false;
    // 1-based attempt whose reply was a sound frame, complete at once; 0 when none was.
    int PromptAttempt = 0;
};

// The far end of the line as the fuzzer writes it. After each request: an optional echo of it, then the
// scripted bytes, each due at the write time plus the gaps before it; the line may refuse the request or fail.
class FuzzPort : public platform::ISerialPort {
public:
    FuzzPort(platform::FakeClock& clock, FuzzedDataProvider& data, const uint8_t* buffer)
        : clock_(clock), data_(data), buffer_(buffer) {}

    bool Echo = false;
    // In the echo mode a reply can only be taken when the echo came before it.
    bool EchoExpected = false;
    uint8_t ExpectedCommand = 0;
    LineRecord Record;

    bool LineFailed() const { return failed_; }

    bool GetLine(platform::LineSettings& out) override {
        out = line_;
        return true;
    }
    bool SetLine(const platform::LineSettings& in) override {
        line_ = in;
        return true;
    }
    bool SetQueues(uint32_t, uint32_t) override { return true; }
    bool SetDTR(bool) override { return true; }
    bool SetRTS(bool) override { return true; }
    void PurgeReceive() override { pending_.clear(); }
    void PurgeTransmit() override {}

    long Read(uint8_t* buf, size_t max) override {
        FUZZ_CHECK(buf >= buffer_ && max > 0 && buf + max <= buffer_ + 256,
                   "read of " + std::to_string(max) + " bytes at offset " + std::to_string(buf - buffer_));
        if (failed_) {
            if (Trace)
                std::fprintf(stderr, "  %u: read on a failed line\n", clock_.TickCount());
            return -1;
        }
        size_t n = 0;
        while (n < max && !pending_.empty() && Due(pending_.front().DueAt)) {
            if (failAfter_ == 0) {
                // The line fails here; what came before still arrives.
                failed_ = Record.Failed = true;
                if (n == 0)
                    return -1;
                break;
            }
            if (failAfter_ > 0)
                --failAfter_;
            buf[n] = pending_.front().Value;
            Record.SinceLastWrite.push_back(buf[n]);
            ++n;
            pending_.pop_front();
        }
        ++(n > 0 ? Record.DataReads : Record.EmptyReads);
        if (Trace && n > 0)
            std::fprintf(stderr, "  %u: read %zu of %zu\n", clock_.TickCount(), n, max);
        return static_cast<long>(n);
    }

    bool WaitReadable(uint32_t timeoutMs) override {
        if (failed_)
            return true;
        const uint32_t now = clock_.TickCount();
        if (!pending_.empty() && pending_.front().DueAt - now <= timeoutMs) {
            clock_.Advance(pending_.front().DueAt - now);
            return true;
        }
        clock_.Advance(timeoutMs);
        return false;
    }

    bool Write(const uint8_t* buf, size_t len) override {
        Record.Requests.emplace_back(buf, buf + len);
        Record.SinceLastWrite.clear();
        const uint32_t now = clock_.TickCount();
        if (Trace)
            std::fprintf(stderr, "  %u: write %zu bytes\n", now, len);
        if (data_.ConsumeIntegralInRange(0, 15) == 0)
            return false; // refused: nothing goes out, nothing comes back
        if (Echo)
            for (size_t i = 0; i < len; ++i)
                pending_.push_back({buf[i], now});
        bool sound = false;
        std::vector<uint8_t> reply = Script(sound);
        // Up to four pauses inside the reply, and one before it.
        std::vector<std::pair<size_t, uint32_t>> gaps{{0, Gap()}};
        for (int k = data_.ConsumeIntegralInRange(0, 4); k > 0; --k)
            gaps.emplace_back(data_.ConsumeIntegralInRange<size_t>(0, reply.size()), Gap());
        std::sort(gaps.begin(), gaps.end());
        uint32_t due = now;
        size_t g = 0;
        bool prompt = sound;
        for (size_t i = 0; i < reply.size(); ++i) {
            for (; g < gaps.size() && gaps[g].first <= i; ++g) {
                due += gaps[g].second;
                prompt = prompt && gaps[g].second == 0;
            }
            pending_.push_back({reply[i], due});
            if (Trace)
                std::fprintf(stderr, "    byte %02X due %u\n", reply[i], due);
        }
        if (data_.ConsumeIntegralInRange(0, 15) == 0) {
            failAfter_ = data_.ConsumeIntegralInRange<long>(0, static_cast<long>(len + reply.size()));
            prompt = false;
        }
        prompt = prompt && !failed_ && failAfter_ < 0 && (Echo || !EchoExpected);
        if (prompt && Record.PromptAttempt == 0)
            Record.PromptAttempt = static_cast<int>(Record.Requests.size());
        return true;
    }

private:
    struct Byte {
        uint8_t Value;
        uint32_t DueAt;
    };

    bool Due(uint32_t at) const { return static_cast<int32_t>(at - clock_.TickCount()) <= 0; }

    uint32_t Gap() {
        switch (data_.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return 0;
        case 1:
            return data_.ConsumeIntegralInRange<uint32_t>(0, 30);
        case 2:
            return data_.ConsumeIntegralInRange<uint32_t>(90, 260);
        default:
            return data_.ConsumeIntegralInRange<uint32_t>(0, 2600);
        }
    }

    // The reply's bytes. `sound` says whether they start with a frame the link must accept.
    std::vector<uint8_t> Script(bool& sound) {
        sound = false;
        const int kind = data_.ConsumeIntegralInRange(0, 3);
        if (kind == 0)
            return {};
        if (kind == 1)
            return data_.ConsumeBytes<uint8_t>(data_.ConsumeIntegralInRange(0, 260));
        std::vector<uint8_t> frame{0};
        frame.push_back(data_.ConsumeBool() ? BootloaderAddress : data_.ConsumeIntegral<uint8_t>());
        const uint16_t header = data_.ConsumeBool() ? 1 : data_.ConsumeIntegral<uint16_t>();
        frame.push_back(static_cast<uint8_t>(header));
        frame.push_back(static_cast<uint8_t>(header >> 8));
        const int status = data_.ConsumeIntegralInRange(0, 2);
        frame.push_back(status == 0 ? ExpectedCommand : status == 1 ? 255 : data_.ConsumeIntegral<uint8_t>());
        const std::vector<uint8_t> body = data_.ConsumeBytes<uint8_t>(data_.ConsumeIntegralInRange(0, 40));
        frame.insert(frame.end(), body.begin(), body.end());
        frame[0] = static_cast<uint8_t>(frame.size() + 1);
        unsigned sum = 0;
        for (uint8_t b : frame)
            sum += b;
        frame.push_back(static_cast<uint8_t>(256 - sum % 256));
        sound = (frame[1] | frame[2] | frame[3]) != 0 && frame[4] != 255;
        if (kind == 3) {
            const std::vector<uint8_t> tail = data_.ConsumeBytes<uint8_t>(data_.ConsumeIntegralInRange(0, 8));
            frame.insert(frame.end(), tail.begin(), tail.end());
        }
        return frame;
    }

    platform::FakeClock& clock_;
    FuzzedDataProvider& data_;
    const uint8_t* buffer_;
    platform::LineSettings line_{9600, 8, 0, 0};
    std::deque<Byte> pending_;
    bool failed_ = false;
    long failAfter_ = -1;
};

class FuzzPortProvider : public platform::IPortProvider {
public:
    FuzzPortProvider(platform::FakeClock& clock, FuzzedDataProvider& data) : clock_(clock), data_(data) {}
    const uint8_t* Buffer = nullptr;
    FuzzPort* Port = nullptr;

    bool Probe(int n) override { return n == 1; }
    std::unique_ptr<platform::ISerialPort> Open(int n, platform::OpenError*) override {
        if (n != 1 || !Buffer)
            return nullptr;
        auto port = std::make_unique<FuzzPort>(clock_, data_, Buffer);
        Port = port.get();
        return port;
    }
    std::string PathOf(int) const override { return "/dev/fuzz1"; }

private:
    platform::FakeClock& clock_;
    FuzzedDataProvider& data_;
};

bool IsLinkText(const std::string& text) {
    for (const std::string& t :
         {std::string(MsgNoConnection), std::string(MsgByteDelay), std::string(MsgExchange) + "(0)",
          std::string(MsgExchange) + "(4)", std::string(MsgBusy)})
        if (text == t)
            return true;
    return false;
}

// The device's verdict on a programmed page, read from a reply the link accepted.
std::string ProgramVerdict(const std::array<uint8_t, 256>& reply) {
    if (reply[5] & 0x01)
        return MsgLowPower1;
    if (reply[5] & 0x02)
        return MsgEraseFailed;
    switch (reply[6]) {
    case 1:
        return MsgAddressing1;
    case 2:
        return MsgAddressing2;
    case 3:
        return MsgWriteFailed;
    case 4:
        return MsgLowPower2;
    default:
        return {};
    }
}

// The link in the echo mode would raise this process to real-time priority for every request. A fuzzer must
// never run so: without the right to do it the raise is refused, and the link carries on as it must anyway.
void GiveUpRealTimePriority() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &header, caps) == 0) {
        caps[0].effective &= ~(1u << CAP_SYS_NICE);
        caps[0].permitted &= ~(1u << CAP_SYS_NICE);
        syscall(SYS_capset, &header, caps);
    }
    rlimit none{0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    GiveUpRealTimePriority();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    FuzzUI ui;
    platform::FakeClock clock;
    FuzzPortProvider ports(clock, data);
    TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, &clock});
    ports.Buffer = link.RxFrame.data();
    link.OpenPort(1);
    FuzzPort* port = ports.Port;
    FUZZ_CHECK(port != nullptr && link.Active(), "the port did not open");

    link.SetLineMode(data.ConsumeIntegralInRange<uint8_t>(0, 3));
    port->Echo = link.LineMode == 2 && data.ConsumeBool();
    port->EchoExpected = link.LineMode == 2;
    static constexpr uint32_t Rates[] = {9600, 19200, 38400, 57600, 115200};
    link.SetBaudRate(Rates[data.ConsumeIntegralInRange<size_t>(0, 4)]);
    static constexpr uint16_t ByteTimeouts[] = {200, 20, 1};
    link.ByteTimeout = ByteTimeouts[data.ConsumeIntegralInRange<size_t>(0, 2)];
    link.OnFrame = [&link](bool sent, const uint8_t* frame, size_t len) {
        const uint8_t* buffer = sent ? link.TxFrame.data() : link.RxFrame.data();
        FUZZ_CHECK(frame == buffer && len >= 1 && len <= 256, "traced frame outside its buffer");
    };

    for (int exchange = 0; exchange < 16 && data.remaining_bytes() > 0; ++exchange) {
        static constexpr uint16_t Timeouts[] = {IdentifyTimeout, ChunkTimeout, ProgramTimeout, RecordTimeout};
        link.ReplyTimeout = Timeouts[data.ConsumeIntegralInRange<size_t>(0, 3)];
        const int op = data.ConsumeIntegralInRange(0, 7);
        static constexpr uint8_t Commands[] = {cmdIdentify,     cmdReadBlock, cmdBeginRecord, cmdWriteBlock,
                                               cmdCommitRecord, cmdFinish,    cmdLoadChunk,   cmdProgramPage};
        port->ExpectedCommand = Commands[op];
        port->Record = {};
        port->Record.Failed = port->LineFailed();
        const uint32_t start = clock.TickCount();
        const uint64_t sleptBefore = clock.Slept();
        if (Trace)
            std::fprintf(stderr, "%u: op %d, mode %u, %u baud, reply timeout %u, byte timeout %u\n", start, op,
                         link.LineMode, link.BaudRate, link.ReplyTimeout, link.ByteTimeout);

        std::string error;
        bool shortIdentify = false; // an identify reply refused for its length, after the link took it
        std::vector<uint8_t> readBack;
        size_t readCount = 0;
        try {
            switch (op) {
            case 0: {
                const IdentifyReply id = boot::Identify(link);
                readBack = {id.DeviceType, static_cast<uint8_t>(id.VersionWord),
                            static_cast<uint8_t>(id.VersionWord >> 8)};
                break;
            }
            case 1:
                readCount = data.ConsumeIntegralInRange<size_t>(1, SettingsBlockSize);
                readBack = boot::ReadBlock(link, data.ConsumeIntegral<uint16_t>(), readCount, link.ReplyTimeout);
                break;
            case 2:
                boot::BeginRecord(link, data.ConsumeIntegral<uint16_t>(), data.ConsumeIntegral<uint16_t>());
                break;
            case 3: {
                const std::vector<uint8_t> block =
                    data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange<size_t>(1, SettingsBlockSize));
                const auto index = data.ConsumeIntegral<uint16_t>();
                if (!block.empty())
                    boot::WriteBlock(link, index, block.data(), static_cast<uint16_t>(block.size()), link.ReplyTimeout);
                break;
            }
            case 4:
                boot::CommitRecord(link, data.ConsumeIntegral<uint16_t>(), data.ConsumeIntegral<uint16_t>(),
                                   link.ReplyTimeout);
                break;
            case 5:
                boot::Finish(link);
                break;
            case 6: {
                const std::vector<uint8_t> chunk(data.ConsumeBool() ? 128 : 32, data.ConsumeIntegral<uint8_t>());
                boot::LoadChunk(link, data.ConsumeIntegral<uint8_t>(), chunk.data(), chunk.size());
                break;
            }
            case 7:
                boot::ProgramPage(link, data.ConsumeIntegral<uint32_t>());
                break;
            }
        } catch (const KXError& e) {
            FUZZ_CHECK(e.Kind() == ErrorKind::Link, std::string("error of another kind: ") + e.what());
            error = e.what();
            shortIdentify = op == 0 && e.SystemReason().starts_with(ShortIdentifyReason);
        } catch (...) {
            FUZZ_CHECK(false, "an exchange ended in something other than a result or a link error");
        }

        const LineRecord& line = port->Record;
        const auto attempts = static_cast<uint32_t>(line.Requests.size());
        if (attempts == 0) // a write of no bytes is not sent at all
            continue;
        FUZZ_CHECK(attempts <= 3, std::to_string(attempts) + " requests for one command");
        for (const auto& request : line.Requests) {
            FUZZ_CHECK(request == line.Requests[0], "an attempt sent another request than the first");
            FUZZ_CHECK(request.size() == request[0] && request.size() >= 6 && request[1] == BootloaderAddress &&
                           request[4] == Commands[op],
                       "malformed request");
        }

        // Deadlines: each wait for a first byte, one byte timeout after every piece that arrived, the pauses.
        const uint32_t elapsed = clock.TickCount() - start;
        const uint32_t requestIndex = static_cast<uint32_t>(line.Requests[0].size()) - 1;
        const auto allowance = static_cast<uint32_t>(std::nearbyint(9600.0 / link.BaudRate * requestIndex));
        const uint32_t receives = attempts * (link.LineMode == 2 ? 2 : 1);
        const uint64_t pauses = 50ull * (attempts - 1) + (link.LineMode != 0 ? 20 : 0);
        const uint64_t bound = uint64_t(receives) * (link.ReplyTimeout + allowance + 1) +
                               line.DataReads * (link.ByteTimeout + 1ull) + pauses;
        FUZZ_CHECK(elapsed <= bound,
                   "waited " + std::to_string(elapsed) + " ms, deadlines allow " + std::to_string(bound));
        if (!line.Failed)
            FUZZ_CHECK(clock.Slept() - sleptBefore == pauses, "slept " + std::to_string(clock.Slept() - sleptBefore) +
                                                                  " ms, pauses are " + std::to_string(pauses));
        // No spinning: every read that found nothing is followed by a wait of at least a millisecond, except the
        // last one of each wait.
        FUZZ_CHECK(line.EmptyReads <= uint64_t(elapsed) + receives + line.DataReads,
                   std::to_string(line.EmptyReads) + " empty reads in " + std::to_string(elapsed) + " ms");

        const bool accepted = error.empty() || (op == 7 && !IsLinkText(error)) || shortIdentify;
        if (!accepted) {
            FUZZ_CHECK(IsLinkText(error), "unknown error text: " + error);
            // A line that failed under a read is given up at once: another try on it cannot be answered.
            FUZZ_CHECK(attempts == 3 || line.Failed, "failed after " + std::to_string(attempts) + " attempts");
            FUZZ_CHECK(line.PromptAttempt == 0, "a sound reply that came at once was refused: " + error);
            continue;
        }
        FUZZ_CHECK(line.PromptAttempt == 0 || attempts <= static_cast<uint32_t>(line.PromptAttempt),
                   "a sound reply that came at once was not taken");
        // A result stands on a checked frame: the last bytes that arrived after the last request.
        const std::array<uint8_t, 256>& rx = link.RxFrame;
        const size_t length = rx[0];
        FUZZ_CHECK(length >= 6, "accepted a frame of " + std::to_string(length) + " bytes");
        unsigned sum = 0;
        for (size_t i = 0; i < length; ++i)
            sum += rx[i];
        FUZZ_CHECK(sum % 256 == 0 && (rx[1] | rx[2] | rx[3]) != 0 && rx[4] != 255, "accepted a bad frame");
        const std::vector<uint8_t>& got = line.SinceLastWrite;
        FUZZ_CHECK(got.size() >= length && std::equal(rx.begin(), rx.begin() + length, got.end() - length),
                   "the accepted frame is not what arrived last");
        if (op == 0 && shortIdentify)
            FUZZ_CHECK(error == MsgNoConnection && length < 9,
                       "an identify reply of " + std::to_string(length) + " bytes refused as too short");
        else if (op == 0)
            FUZZ_CHECK(length >= 9 && link.ReadIndex == 8 &&
                           readBack == std::vector<uint8_t>(rx.begin() + 5, rx.begin() + 8),
                       "identify values not read from the reply");
        else if (op == 1)
            FUZZ_CHECK(link.ReadIndex == static_cast<int32_t>(5 + readCount) &&
                           readBack == std::vector<uint8_t>(rx.begin() + 5, rx.begin() + 5 + readCount),
                       "block bytes not read from the reply");
        else if (op == 7)
            FUZZ_CHECK(error == ProgramVerdict(rx), "programming verdict \"" + error + "\"");
        else
            FUZZ_CHECK(link.ReadIndex == 5, "reply not positioned on its data");
    }
    return 0;
}

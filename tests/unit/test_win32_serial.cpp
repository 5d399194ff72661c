// The Win32 serial line against a driver played by the test: what an earlier program left on the port, the
// write time limit, and which errors end the line and which spoil one exchange only, up to the link's retries.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "link/KX_RS232.h"
#include "platform/FakeClock.h"
#include "platform/win32/CommPort.h"
#include "tests/support/RecordingUI.h"
#include "tests/support/ScriptedPort.h"
#include "util/KXError.h"

namespace {

using platform::win32::ICommCalls;

// The driver's side of one port. Reads honour the armed wait on the fake clock; a write that the device does not
// take runs out after the armed write time limit.
struct Driver {
    platform::FakeClock& Clock;
    DCB Dcb{};
    COMMTIMEOUTS Timeouts{};
    std::deque<uint8_t> Inbound;
    std::deque<DWORD> ReadFailures; // the next reads fail with these errors
    DWORD PendingLineErrors = 0;    // reported and cleared by the next ClearCommError
    DWORD GoneWith = 0;             // every call fails with this error (the device was unplugged)
    bool Stalled = false;           // the device takes no data
    int Reads = 0;
    std::vector<std::vector<uint8_t>> Written;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> Reply;

    explicit Driver(platform::FakeClock& clock) : Clock(clock) {
        Dcb.DCBlength = sizeof Dcb;
        Dcb.BaudRate = 9600;
        Dcb.ByteSize = 8;
    }
};

class FakeCalls : public ICommCalls {
public:
    explicit FakeCalls(Driver& d) : d_(d) {}
    BOOL GetState(DCB& dcb) override { return Gone() ? FALSE : (dcb = d_.Dcb, TRUE); }
    BOOL SetState(DCB& dcb) override { return Gone() ? FALSE : (d_.Dcb = dcb, TRUE); }
    BOOL SetTimeouts(COMMTIMEOUTS& t) override { return Gone() ? FALSE : (d_.Timeouts = t, TRUE); }
    BOOL Setup(DWORD, DWORD) override { return !Gone(); }
    BOOL Escape(DWORD) override { return !Gone(); }
    BOOL Purge(DWORD flags) override {
        if (flags & PURGE_RXCLEAR)
            d_.Inbound.clear();
        return !Gone();
    }
    BOOL ClearError(DWORD& errors, COMSTAT& status) override {
        if (Gone())
            return FALSE;
        errors = d_.PendingLineErrors;
        d_.PendingLineErrors = 0;
        status = {};
        status.cbInQue = static_cast<DWORD>(d_.Inbound.size());
        return TRUE;
    }
    BOOL Read(void* buf, DWORD want, DWORD& got) override {
        ++d_.Reads;
        got = 0;
        if (Gone())
            return FALSE;
        if (!d_.ReadFailures.empty()) {
            SetLastError(d_.ReadFailures.front());
            d_.ReadFailures.pop_front();
            return FALSE;
        }
        if (d_.Inbound.empty()) {
            d_.Clock.Advance(d_.Timeouts.ReadTotalTimeoutConstant);
            return TRUE;
        }
        while (got < want && !d_.Inbound.empty()) {
            static_cast<uint8_t*>(buf)[got++] = d_.Inbound.front();
            d_.Inbound.pop_front();
        }
        return TRUE;
    }
    BOOL Write(const void* buf, DWORD len, DWORD& wrote) override {
        wrote = 0;
        if (Gone())
            return FALSE;
        const auto* bytes = static_cast<const uint8_t*>(buf);
        if (d_.Stalled) {
            d_.Clock.Advance(d_.Timeouts.WriteTotalTimeoutConstant + d_.Timeouts.WriteTotalTimeoutMultiplier * len);
            return TRUE; // what a serial driver answers when the write time limit ran out
        }
        wrote = len;
        d_.Written.emplace_back(bytes, bytes + len);
        if (d_.Reply)
            for (uint8_t b : d_.Reply(d_.Written.back()))
                d_.Inbound.push_back(b);
        return TRUE;
    }

private:
    bool Gone() {
        if (d_.GoneWith)
            SetLastError(d_.GoneWith);
        return d_.GoneWith != 0;
    }
    Driver& d_;
};

std::unique_ptr<platform::ISerialPort> Open(Driver& d) {
    return platform::win32::MakeSerialPort(std::make_unique<FakeCalls>(d));
}

TEST(Win32Serial, OpeningUndoesWhatAnEarlierProgramLeft) {
    platform::FakeClock clock;
    Driver d(clock);
    // A terminal program's settings: software and hardware flow, parity checks with an error character, null
    // stripping, DTR and RTS given to the handshake.
    d.Dcb.fAbortOnError = TRUE;
    d.Dcb.fBinary = FALSE;
    d.Dcb.fParity = TRUE;
    d.Dcb.fErrorChar = TRUE;
    d.Dcb.fNull = TRUE;
    d.Dcb.fOutX = TRUE;
    d.Dcb.fInX = TRUE;
    d.Dcb.fOutxCtsFlow = TRUE;
    d.Dcb.fOutxDsrFlow = TRUE;
    d.Dcb.fDsrSensitivity = TRUE;
    d.Dcb.fTXContinueOnXoff = FALSE;
    d.Dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    d.Dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    d.Timeouts = {0, 0, 0, 0, 0}; // reads and writes without any limit
    d.PendingLineErrors = CE_FRAME;
    auto port = Open(d);

    EXPECT_FALSE(d.Dcb.fAbortOnError);
    EXPECT_TRUE(d.Dcb.fBinary);
    EXPECT_FALSE(d.Dcb.fParity || d.Dcb.fErrorChar || d.Dcb.fNull);
    EXPECT_FALSE(d.Dcb.fOutX || d.Dcb.fInX);
    EXPECT_FALSE(d.Dcb.fOutxCtsFlow || d.Dcb.fOutxDsrFlow || d.Dcb.fDsrSensitivity);
    EXPECT_TRUE(d.Dcb.fTXContinueOnXoff);
    EXPECT_EQ(d.Dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(d.Dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_EQ(d.Dcb.BaudRate, 9600u); // the line setters' business
    EXPECT_EQ(d.Timeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(d.Timeouts.ReadTotalTimeoutMultiplier, MAXDWORD);
    EXPECT_GT(d.Timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(d.Timeouts.WriteTotalTimeoutConstant, platform::win32::WriteTimeoutConstantMs);
    EXPECT_EQ(d.Timeouts.WriteTotalTimeoutMultiplier, 2u); // 12 bits at 9600 baud: 1.25 ms a character
    // The framing error was the earlier program's: the first exchange is not spoilt by it.
    uint8_t byte = 0;
    EXPECT_EQ(port->Read(&byte, 1), 0);

    // The write time limit follows the line speed; the wait armed for reads stays.
    ASSERT_TRUE(port->SetLine({115200, 8, 0, 2}));
    EXPECT_EQ(d.Timeouts.WriteTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(d.Timeouts.WriteTotalTimeoutConstant, platform::win32::WriteTimeoutConstantMs);
    EXPECT_FALSE(d.Dcb.fAbortOnError);
    EXPECT_EQ(platform::win32::CharacterTimeMs(1200), 10u);
}

TEST(Win32Serial, AWriteTheDeviceDoesNotTakeEndsWithinItsLimit) {
    platform::FakeClock clock;
    Driver d(clock);
    auto port = Open(d);
    ASSERT_TRUE(port->SetLine({115200, 8, 0, 2}));
    d.Stalled = true;
    const uint8_t frame[6] = {6, 0xFC, 1, 0, 1, 0xFC};
    const uint32_t start = clock.TickCount();
    EXPECT_FALSE(port->Write(frame, sizeof frame));
    EXPECT_EQ(clock.TickCount() - start, 1006u); // one try of the limit, not one per remaining byte
    uint8_t byte = 0;
    EXPECT_EQ(port->Read(&byte, 1), platform::ReadLineError); // the attempt has failed, at once
    d.Stalled = false;
    EXPECT_TRUE(port->Write(frame, sizeof frame));
    EXPECT_EQ(port->Read(&byte, 1), 0); // the line goes on
}

// A failed read: the port gone ends the line for good; any other error spoils this exchange and is cleared.
TEST(Win32Serial, ReadErrorsEitherEndTheLineOrPass) {
    struct Case {
        const char* name;
        DWORD error;
        bool gone;
    };
    const Case cases[] = {
        {"unplugged (usbser.sys)", ERROR_BAD_COMMAND, true},
        {"device removed", ERROR_DEVICE_REMOVED, true},
        {"device not connected", ERROR_DEVICE_NOT_CONNECTED, true},
        {"general failure", ERROR_GEN_FAILURE, true},
        {"access denied after removal", ERROR_ACCESS_DENIED, true},
        {"far end hung up (Wine)", ERROR_BROKEN_PIPE, true},
        {"aborted by fAbortOnError", ERROR_OPERATION_ABORTED, false},
        {"timeout", ERROR_SEM_TIMEOUT, false},
        {"device I/O error", ERROR_IO_DEVICE, false},
    };
    for (const Case& c : cases) {
        platform::FakeClock clock;
        Driver d(clock);
        auto port = Open(d);
        d.ReadFailures = {c.error};
        EXPECT_TRUE(port->WaitReadable(10)) << c.name; // the next Read tells what happened
        uint8_t byte = 0;
        if (c.gone) {
            EXPECT_EQ(port->Read(&byte, 1), -1) << c.name;
            d.Inbound = {0x42}; // whatever the driver says later: the line stays failed
            EXPECT_EQ(port->Read(&byte, 1), -1) << c.name;
            EXPECT_TRUE(port->WaitReadable(10)) << c.name;
        } else {
            EXPECT_EQ(port->Read(&byte, 1), platform::ReadLineError) << c.name;
            d.Inbound = {0x42};
            EXPECT_EQ(port->Read(&byte, 1), 1) << c.name;
            EXPECT_EQ(byte, 0x42) << c.name;
        }
    }
}

TEST(Win32Serial, ALineErrorDropsTheBytesThatCameWithIt) {
    platform::FakeClock clock;
    Driver d(clock);
    auto port = Open(d);
    d.Inbound = {6, 0xFC, 1};
    d.PendingLineErrors = CE_OVERRUN;
    uint8_t buf[8] = {};
    EXPECT_EQ(port->Read(buf, sizeof buf), platform::ReadLineError);
    EXPECT_TRUE(d.Inbound.empty());
    EXPECT_EQ(port->Read(buf, sizeof buf), 0);
}

// The link over the Win32 line: a passing error costs one attempt, an unplugged device costs the exchange.
struct LinkOverDriver : ::testing::Test {
    platform::FakeClock clock;
    Driver driver{clock};

    class Provider : public platform::IPortProvider {
    public:
        explicit Provider(Driver& d) : d_(d) {}
        bool Probe(int n) override { return n == 1; }
        std::unique_ptr<platform::ISerialPort> Open(int n, platform::OpenError*) override {
            return n == 1 ? platform::win32::MakeSerialPort(std::make_unique<FakeCalls>(d_)) : nullptr;
        }
        std::string PathOf(int) const override { return "\\\\?\\COM1"; }

    private:
        Driver& d_;
    } ports{driver};
    RecordingUI ui;
    std::unique_ptr<TKX_RS> link;

    void SetUp() override {
        SetUserInterface(&ui);
        driver.Reply = [](const std::vector<uint8_t>&) { return ReplyFrame(0xFC, 0, {5, 0}); };
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        link->OpenPort(1);
        link->ReplyTimeout = 100;
    }
    void TearDown() override { SetUserInterface(nullptr); }
};

TEST_F(LinkOverDriver, APassingErrorCostsOneAttempt) {
    driver.ReadFailures = {ERROR_OPERATION_ABORTED};
    link->Command(252, 1);
    EXPECT_EQ(driver.Written.size(), 2u);
    EXPECT_EQ(link->GetByte(), 5);

    driver.Written.clear();
    driver.Stalled = true; // the device stops taking data: each attempt ends at the write's limit
    const uint32_t start = clock.TickCount();
    EXPECT_THROW(link->Command(252, 1), KXError);
    EXPECT_LT(clock.TickCount() - start, 3 * (platform::win32::WriteTimeoutConstantMs + 100) + 200);
    driver.Stalled = false;
    link->Command(252, 1);
    EXPECT_EQ(driver.Written.size(), 1u);
}

TEST_F(LinkOverDriver, AnUnpluggedDeviceFailsEveryAttemptWithoutReadingAgain) {
    driver.GoneWith = ERROR_BAD_COMMAND;
    try {
        link->Command(252, 1);
        FAIL() << "an unplugged device answered";
    } catch (const KXError& e) {
        EXPECT_STREQ(e.what(), MsgNoConnection);
    }
    const int reads = driver.Reads;
    driver.GoneWith = 0; // the driver would answer again, but this handle's device is gone
    EXPECT_THROW(link->Command(252, 1), KXError);
    EXPECT_EQ(driver.Reads, reads);
}

} // namespace

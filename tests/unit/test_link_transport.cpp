/*
 * Checks the serial link's exchange layer against a scripted port and a fake clock, so timeouts,
 * retries and pauses are compared to the exact millisecond. The fixture installs the pump counter
 * as the user interface, opens port 1 and keeps a pointer to the port that was opened. A test then
 * queues replies, starts an exchange and inspects three records: the frames written, the log of
 * line events and the clock. Replies have to be queued before the call, because the exchange runs
 * to its end inside it.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include "link/KX_RS232.h"
#include "tests/support/ScriptedPort.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"

namespace {

// Counts pumps, answers questions, and can stop a job at once after a number of pumps.
class PumpCounter : public IUserInterface {
public:
    int Pumps = 0;
    int AbortAfter = -1;
    bool Answer = false;
    // Kept so that a test can tell a question that was asked and refused from one that was not
    // asked at all.
    std::vector<std::string> Questions;
    void ShowError(const std::string&) override {}
    void ShowInfo(const std::string&) override {}
    bool AskYesNo(const std::string& text) override {
        Questions.push_back(text);
        return Answer;
    }
    void ProcessMessages() override {
        // The count goes up before the comparison, so the first pump is number 1 and the default
        // AbortAfter of -1 is not met. A positive value throws at exactly that pump and lets later
        // ones pass, so a test zeroes Pumps before it sets AbortAfter.
        if (++Pumps == AbortAfter)
            throw OperationAborted{};
    }
    std::unique_ptr<IProgressView> CreateProgressForm() override { return nullptr; }
};

struct TransportFixture : ::testing::Test {
    // The link receives the addresses of clock and ports. Both are declared before it and so are
    // destroyed after it; keep that order.
    platform::FakeClock clock;
    ScriptedPortProvider ports{clock};
    PumpCounter ui;
    std::unique_ptr<TKX_RS> link;
    ScriptedPort* port = nullptr;

    void SetUp() override {
        SetUserInterface(&ui);
        // The provider has to list the port before OpenPort runs, since a port missing from this
        // list fails to open.
        ports.Available = {1};
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        link->OpenPort(1);
        port = ports.Last();
        ASSERT_NE(port, nullptr);
    }
    // The interface pointer outlives the test while ui is a member of the fixture, so it is
    // cleared before ui goes away.
    void TearDown() override { SetUserInterface(nullptr); }

    // One queued answer serves one attempt, and its bytes arrive `delay` fake milliseconds after
    // the request. The empty answer that Silence queues uses up an attempt with nothing coming
    // back.
    void Answer(std::vector<uint8_t> bytes, uint32_t delay = 0) { port->Answers.push_back({std::move(bytes), delay}); }
    void Silence() { port->Answers.push_back({{}, 0}); }
    // Runs `job` and returns the error text ("" when it succeeded) and the fake milliseconds it took.
    std::pair<std::string, uint32_t> Timed(const std::function<void()>& job) {
        const uint32_t start = clock.TickCount();
        std::string error;
        // Only link errors are turned into text. An exception of another kind passes through to
        // the test runner and fails the test there.
        try {
            job();
        } catch (const KXError& e) {
            error = e.what();
        }
        // The subtraction is unsigned, so the difference stays right even if the tick count wraps
        // between the two readings.
        return {error, clock.TickCount() - start};
    }
};

TEST_F(TransportFixture, OpenPortAppliesTheLineSettings) {
    EXPECT_EQ(port->Line.BaudRate, 115200u);
    EXPECT_EQ(port->Line.ByteSize, 8);
    EXPECT_EQ(port->Line.Parity, 0);
    EXPECT_EQ(port->Line.StopBits, 2);
    EXPECT_EQ(port->Events, (std::vector<std::string>{"dtr+", "purge-rx"}));
}

TEST_F(TransportFixture, CommandSendsTheIdentifyFrameAndPositionsTheReply) {
    Answer(ReplyFrame(252, 1, {5, 0x34, 0x12}));
    link->Command(252, 1);
    ASSERT_EQ(port->Written.size(), 1u);
    // The last byte makes the whole frame sum to zero modulo 256: 06 + FC + 01 + 00 + 01 is 104
    // hex, and FC brings it to 200. The first byte is the length of the frame, itself and the
    // checksum included.
    EXPECT_EQ(Hex(port->Written[0]), "06 FC 01 00 01 FC");
    EXPECT_EQ(link->GetByte(), 5);
    // Words travel low byte first, so 34 12 reads as 0x1234. The data begin after five header
    // bytes, and each read moves the position on.
    EXPECT_EQ(link->GetWord(), 0x1234);
    // Both buffers are purged before the request goes out.
    EXPECT_EQ(std::vector<std::string>(port->Events.end() - 3, port->Events.end()),
              (std::vector<std::string>{"purge-rx", "purge-tx", "write"}));
}

// The rows follow (request length - 1) * 9600 / baud rate, rounded to the nearest whole
// millisecond with halves going to the even one. For 40 bytes at 115200 baud that is 39 / 12 =
// 3.25, hence 3.
TEST_F(TransportFixture, ReplyAllowanceRoundsHalfToEven) {
    struct Case {
        uint32_t baud;
        int requestLength;
        uint32_t allowance;
    } cases[] = {
        {19200, 2, 0}, // 0.5 -> 0
        {19200, 4, 2}, // 1.5 -> 2
        {19200, 6, 2}, // 2.5 -> 2
        {9600, 6, 5},  // the request length minus one
        {9600, 40, 39}, {115200, 6, 0}, {115200, 40, 3},
    };
    for (const auto& c : cases) {
        link->SetBaudRate(c.baud);
        link->BeginFrame();
        // The length byte and the checksum make up the other two bytes of the request.
        for (int i = 0; i < c.requestLength - 2; ++i)
            link->PutByte(0);
        link->EndFrame();
        EXPECT_EQ(link->ReplyAllowance(), c.allowance) << c.baud << " baud, " << c.requestLength << " bytes";

        // A silent device: the single attempt fails one tick after ReplyTimeout + allowance.
        link->ReplyTimeout = 100;
        Silence();
        auto [error, took] = Timed([&] { link->ExchangeFrame(); });
        EXPECT_EQ(error, MsgNoConnection);
        EXPECT_EQ(took, 100 + c.allowance + 1) << c.baud << " baud, " << c.requestLength << " bytes";
    }
}

// At 115200 baud the six-byte request earns no allowance, so a silent attempt lasts 100 + 1 ms and
// the whole failure 3 * 101 + 2 * 50 = 403 ms. A busy reply arrives at once and costs just the two
// pauses, 100 ms. A cut-off reply is ruled by ByteTimeout instead, which gives 3 * 201 + 100 = 703
// ms.
TEST_F(TransportFixture, TimingOfTheExchange) {
    const auto identify = ReplyFrame(252, 1, {5, 0, 0});
    auto cutOff = identify;
    // The length byte still promises more than these four bytes, so the link keeps waiting for the
    // rest until the byte timeout passes.
    cutOff.resize(4);
    auto busy = ReplyFrame(252, 255);
    struct Case {
        const char* name;
        uint8_t lineMode;
        std::vector<ScriptedPort::Answer> answers;
        std::string error;
        uint32_t took;
        size_t writes;
        uint64_t slept;
    } cases[] = {
        {"answer at once", 0, {{identify, 0}}, "", 0, 1, 0},
        {"answer just in time", 0, {{identify, 100}}, "", 100, 1, 0},
        {"silent: three waits and two pauses", 0, {}, MsgNoConnection, 3 * 101 + 2 * 50, 3, 100},
        {"answer on the second attempt", 0, {{{}, 0}, {identify, 30}}, "", 101 + 50 + 30, 2, 50},
        {"busy on every attempt", 0, {{busy, 0}, {busy, 0}, {busy, 0}}, MsgBusy, 2 * 50, 3, 100},
        {"cut off: byte timeout after the last byte",
         0,
         {{cutOff, 0}, {cutOff, 0}, {cutOff, 0}},
         MsgByteDelay,
         3 * 201 + 2 * 50,
         3,
         100},
        {"line mode 1 pauses 20 ms first", 1, {{identify, 0}}, "", 20, 1, 20},
        {"line mode 2, no echo: the echo wait passes, then the reply comes", 2, {{identify, 150}}, "", 20 + 150, 1, 20},
    };
    for (const auto& c : cases) {
        link->SetLineMode(c.lineMode);
        link->ReplyTimeout = 100;
        link->ByteTimeout = 200;
        // Assigning replaces the whole queue, so answers that one case left unused cannot leak
        // into the next.
        port->Answers.assign(c.answers.begin(), c.answers.end());
        port->Written.clear();
        // Slept covers the deliberate pauses but not the waiting for bytes: the silent case takes
        // 403 ms, of which 100 are slept.
        const uint64_t sleptBefore = clock.Slept();
        auto [error, took] = Timed([&] { link->Command(252, 1); });
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(took, c.took) << c.name;
        EXPECT_EQ(port->Written.size(), c.writes) << c.name;
        EXPECT_EQ(clock.Slept() - sleptBefore, c.slept) << c.name;
    }
}

// Each reply is meant to fail one check alone. The first has a correct checksum and fails by its
// length; the second differs from a good frame in its last byte. A single attempt is made per row,
// so the error is that of the reply itself and no retry hides it.
TEST_F(TransportFixture, ReplyChecksAndTheirTexts) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        std::string error;
    } cases[] = {
        {"length below 6", Bytes("05 FC 01 00 01 FD"), MsgNoConnection},
        {"checksum wrong", Bytes("06 FC 01 00 01 FD"), std::string(MsgExchange) + "(0)"},
        {"address and header zero", Bytes("06 00 00 00 00 FA"), std::string(MsgExchange) + "(4)"},
        {"non-zero address passes", Bytes("06 01 00 00 00 F9"), ""},
        {"busy", ReplyFrame(252, 255), MsgBusy},
        {"cut off", Bytes("08 FC 01 00"), MsgByteDelay},
    };
    for (const auto& c : cases) {
        Answer(c.reply);
        link->BeginCommand(252, 1);
        auto [error, took] = Timed([&] { link->TransactOnce(); });
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// With the short header the frame is length, address, code, data and checksum, two bytes less than
// usual. The position of the all-zero check in the error text drops from 4 to 2 accordingly, and
// the data start at index 3 instead of 5.
TEST_F(TransportFixture, ShortHeaderShiftsTheChecks) {
    link->ShortHeader = true;
    Answer(Bytes("04 00 00 FC"));
    link->BeginCommand(5, 1);
    auto [error, took] = Timed([&] { link->TransactOnce(); });
    EXPECT_EQ(error, std::string(MsgExchange) + "(2)");
    EXPECT_EQ(Hex(port->Written.back()), "04 05 01 F6");

    Answer(Bytes("05 07 09 2A C1"));
    link->BeginCommand(7, 9);
    link->TransactOnce();
    EXPECT_EQ(link->ReadIndex, 3);
    EXPECT_EQ(link->GetByte(), 0x2A);
}

TEST_F(TransportFixture, LineModeTwoBracketsTheEchoWithRts) {
    link->SetLineMode(2);
    port->Echo = true;
    Answer(ReplyFrame(252, 1, {7, 0, 0}));
    link->ReplyTimeout = 100;
    // Opening the port has already logged events; clearing them leaves the ones of this command.
    port->Events.clear();
    link->Command(252, 1);
    EXPECT_EQ(link->GetByte(), 7);
    EXPECT_EQ(port->Events, (std::vector<std::string>{"rts+", "purge-rx", "purge-tx", "write", "rts-"}));
}

TEST_F(TransportFixture, LineModeTwoLowersRtsAndRestoresPriorityWhenTheEchoIsMissing) {
    // Whether this process may raise its scheduling at all; without the privilege only the restore shows.
    auto policy = [] {
        int p = 0;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &p, &param);
        return std::make_pair(p, param.sched_priority);
    };
    const auto before = policy();
    // A trial raise and restore shows what the process is permitted to do. Where the raise has no
    // effect, the later check of the priority during the write is left out, as it could not
    // succeed.
    RaisePriority();
    const bool canRaise = policy() != before;
    RestorePriority();
    ASSERT_EQ(policy(), before);

    // In mode 2 the reply comes after the echo wait has given up.
    struct Case {
        uint8_t lineMode;
        uint32_t replyDelay;
        std::vector<std::string> events;
    } cases[] = {
        {0, 50, {"purge-rx", "purge-tx", "write"}},
        {2, 150, {"rts+", "purge-rx", "purge-tx", "write", "rts-"}},
    };
    for (const auto& c : cases) {
        link->SetLineMode(c.lineMode);
        link->ReplyTimeout = 100;
        port->Echo = false;
        Answer(ReplyFrame(252, 1, {9, 0, 0}), c.replyDelay);
        port->Events.clear();
        std::pair<int, int> duringWrite;
        // The hook runs for the sent frame while the exchange is still under way, which is the one
        // moment at which a raised priority can be observed from here.
        link->OnFrame = [&](bool sent, const uint8_t*, size_t) {
            if (sent)
                duringWrite = policy();
        };
        link->Command(252, 1);
        link->OnFrame = nullptr;
        EXPECT_EQ(link->GetByte(), 9) << int(c.lineMode);
        EXPECT_EQ(port->Events, c.events) << int(c.lineMode);
        EXPECT_EQ(policy(), before) << int(c.lineMode);
        if (canRaise) {
            // The priority may differ during the write in line mode 2 and must be unchanged in
            // mode 0.
            EXPECT_EQ(duringWrite != before, c.lineMode == 2) << int(c.lineMode);
        }
    }
}

TEST_F(TransportFixture, EveryAttemptSendsTheSameSealedRequest) {
    link->ReplyTimeout = 100;
    link->BeginCommand(252, 5);
    // The word grows the frame to 8 bytes: five of header, two of data and the checksum. Sealing
    // it again on a retry would alter the length or the checksum, so the three frames are compared
    // byte for byte.
    link->PutWord(3);
    EXPECT_THROW(link->Transact(), KXError);
    ASSERT_EQ(port->Written.size(), 3u);
    for (const auto& frame : port->Written)
        EXPECT_EQ(Hex(frame), "08 FC 01 00 05 03 00 F3");
}

TEST_F(TransportFixture, SetLineModeRefusesUnknownModes) {
    for (uint8_t mode : {3, 255}) {
        // Starting from mode 1 shows that an unknown mode resets the link to 0 and does not simply
        // leave the former mode in place.
        link->SetLineMode(1);
        link->SetLineMode(mode);
        EXPECT_EQ(link->LineMode, 0);
    }
}

TEST_F(TransportFixture, ZeroLengthByteSendsAFull256ByteFrame) {
    // The length is one byte, so 256 cannot be stored in it and zero stands for that size. The
    // exchange may fail afterwards; what counts is the number of bytes written.
    link->TxFrame[0] = 0;
    link->ReplyTimeout = 0;
    try {
        link->SendFrame();
    } catch (const KXError&) {
    }
    ASSERT_EQ(port->Written.size(), 1u);
    EXPECT_EQ(port->Written[0].size(), 256u);
}

// In line mode 0 the request goes to address 0 and the answer is the address in the reply's own
// header, here 17, with no question asked. In modes 1 and 2 the user is asked first, and a refusal
// yields -1 before anything is written.
TEST_F(TransportFixture, QueryAddress) {
    Answer(ReplyFrame(17, 0));
    EXPECT_EQ(link->QueryAddress(), 17);
    EXPECT_EQ(Hex(port->Written.back()), "06 00 00 00 00 FA");
    EXPECT_TRUE(ui.Questions.empty());

    for (uint8_t mode : {1, 2}) {
        link->SetLineMode(mode);
        port->Written.clear();
        ui.Answer = false;
        EXPECT_EQ(link->QueryAddress(), -1);
        EXPECT_TRUE(port->Written.empty());
        EXPECT_EQ(ui.Questions.back(), MsgSingleDevice);
    }
}

TEST_F(TransportFixture, GetStringStopsAtTheZeroByte) {
    Answer(ReplyFrame(252, 1, Bytes("41 42 00 43")));
    link->Command(252, 1);
    EXPECT_EQ(link->GetString(), "AB");
    // The zero byte is consumed with the string, so the next read yields the byte behind it.
    EXPECT_EQ(link->GetByte(), 0x43);

    // No zero byte before the end of the buffer: the range error.
    link->RxFrame.fill(0x41);
    // Reading starts at the first data byte of a buffer filled with 0x41, so the search for the
    // end runs off the buffer.
    link->ReadIndex = 5;
    EXPECT_THROW(link->GetString(), ERangeError);
}

TEST_F(TransportFixture, TheFrontEndIsPumpedWhileWaiting) {
    link->ReplyTimeout = 100;
    Silence();
    ui.Pumps = 0;
    link->BeginCommand(252, 1);
    EXPECT_THROW(link->TransactOnce(), KXError);
    // A pump at least every 10 ms of the wait.
    EXPECT_GE(ui.Pumps, 10);
}

TEST_F(TransportFixture, AnAbortFromTheFrontEndIsNotRetried) {
    link->ReplyTimeout = 100;
    ui.Pumps = 0;
    ui.AbortAfter = 3;
    // No answer is queued, so the link is in its first wait when the third pump throws. One
    // written frame proves that the retry loop let the exception through.
    link->BeginCommand(252, 1);
    EXPECT_THROW(link->Transact(), OperationAborted);
    EXPECT_EQ(port->Written.size(), 1u);
}

// A line that hung up under the handle ends the exchange at once: no reply can come on it, and another try on the
// same handle fails alike (a device that restarts is back sooner than three reply times).
TEST_F(TransportFixture, AHungUpLineFailsAtOnceWithoutMoreTries) {
    link->ReplyTimeout = 100;
    port->HungUp = true;
    const uint32_t start = clock.TickCount();
    try {
        link->Command(252, 1);
        ADD_FAILURE() << "an exchange on a hung-up line succeeded";
    } catch (const KXError& e) {
        EXPECT_STREQ(e.what(), MsgNoConnection);
        EXPECT_EQ(e.SystemReason(), "линия порта оборвалась (устройство отключено?)");
    }
    // Even the two 50 ms pauses between attempts are skipped, so no fake time passes at all.
    EXPECT_EQ(clock.TickCount() - start, 0u);
    EXPECT_EQ(port->Written.size(), 1u);
    EXPECT_TRUE(link->LineLost());
}

TEST_F(TransportFixture, AFailedOpenBehavesLikeASilentDevice) {
    ports.Available = {1, 2};
    // The scan takes place while COM2 is still listed, and the later open has to cope with a list
    // that is out of date.
    link->ScanPorts();
    ports.Available = {1}; // COM2 disappears between the scan and the open
    link->OpenPort(2);
    EXPECT_EQ(link->PortNumber, 2);
    EXPECT_FALSE(link->Active());
    EXPECT_EQ(link->LastOpenError.Kind, platform::OpenFailure::NotFound);
    link->ReplyTimeout = 100;
    auto [error, took] = Timed([&] { link->Command(252, 1); });
    // The window's text stays the link's own; the system's reason travels with it.
    EXPECT_EQ(error, MsgNoConnection);
    // The missing port costs the same 403 ms as a device that does not answer, so callers see the
    // usual retries and timing.
    EXPECT_EQ(took, 3 * 101 + 2 * 50);
    try {
        link->Command(252, 1);
        ADD_FAILURE() << "an exchange without a port succeeded";
    } catch (const KXError& e) {
        EXPECT_EQ(e.SystemReason(), "порт не открыт: No such file or directory");
    }
}

} // namespace

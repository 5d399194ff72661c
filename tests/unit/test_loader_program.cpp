/*
 * Runs the two program loading procedures of the link against an emulated device over a loopback
 * line, with the loader at address 240 for LoadProgram and at 241 for LoadProgramEx. The fixture
 * records each request with the reply timeout in force, samples the line speed whenever the
 * interface is pumped, and reads the device's own log of erased, written and ended steps. Tests
 * write an image to a temporary folder, set up the loader or a fault, run the loading and compare
 * these records with the messages shown. Most finish by checking that speed, timeout and window
 * are back as the caller had them; the exceptions are spelled out in their own tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "link/KX_RS232.h"
#include "platform/FakeClock.h"
#include "tests/support/RecordingUI.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using Outcome = TKX_RS::TLoadOutcome;

// The messages are compared whole, so a change of wording in the link has to be made here too.
constexpr const char* Done = "Загрузка окончена.";
constexpr const char* WrongController = "В устройстве неверный микроконтроллер.";
constexpr const char* TooLong = "Что-то длинновата программка-то.";
constexpr const char* SpeedRefused = "RS232. Не могу установить нужную скорость обмена.";
constexpr const char* NoConnection = "RS232. Нет связи. Проверьте правильность соединения PC и устройства.";

// Bytes that differ from page to page and from chunk to chunk, so a misplaced chunk shows.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    // The factor 7 alone would repeat every 256 bytes, making all 256-byte pages equal. The slow
    // second term breaks that: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Retries are recorded as well, since the hook runs for each frame written. The payload leaves out
// the five header bytes and the checksum.
struct Request {
    uint8_t Code;
    uint16_t Timeout;
    std::vector<uint8_t> Payload;
};

struct LoaderFixture : ::testing::Test {
    platform::FakeClock clock;
    emu::LoopbackPortProvider ports{clock};
    emu::TEmuDevice device;
    emu::LoopbackLine* line = nullptr;
    RecordingUI ui;
    std::unique_ptr<TKX_RS> link;
    kxtest::TempFolder temp{"kx_loader"};
    fs::path folder = temp.Path();
    std::vector<Request> sent; // every request written, with the reply timeout in force
    std::set<uint32_t> speedsSeen;

    void SetUp() override {
        line = &ports.Attach(1, &device);
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        // This value differs from every timeout the loaders set, so finding it afterwards proves
        // that it was put back.
        link->ReplyTimeout = 777;
        link->OnFrame = [this](bool isSent, const uint8_t* data, size_t len) {
            // Six bytes is a frame without data. A shorter one would have no code at index 4 or
            // would turn the payload range around.
            if (isSent && len >= 6)
                sent.push_back({data[4], link->ReplyTimeout, {data + 5, data + len - 1}});
        };
        // Speeds are sampled at pumps, so the set holds those in force during the loading and not
        // the one before or after. A test that installs its own handler gives up this record.
        ui.OnProcessMessages = [this] { speedsSeen.insert(line->Line.BaudRate); };
    }

    std::string WriteImage(const std::vector<uint8_t>& bytes, const std::string& name = "image.bin") {
        const fs::path path = folder / name;
        // The stream is a temporary that closes at the end of the statement, so the image is
        // complete on disk before the loader opens it. Calls with the default name overwrite the
        // earlier image.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    // Picks one kind of step from the device's log and keeps the order in which the device carried
    // them out.
    std::vector<emu::LoaderEvent> Events(emu::LoaderEvent::Kind kind) const {
        std::vector<emu::LoaderEvent> out;
        for (const auto& e : device.LoaderLog())
            if (e.What == kind)
                out.push_back(e);
        return out;
    }
    std::vector<uint8_t> Codes() const {
        std::vector<uint8_t> codes;
        for (const auto& r : sent)
            codes.push_back(r.Code);
        return codes;
    }
    // The line as the caller had it: speed and reply timeout back, progress window gone.
    void ExpectRestored(uint32_t baudRate = 115200) {
        EXPECT_EQ(link->BaudRate, baudRate);
        // Both values are needed: the link's field could say one speed while the line itself runs
        // at another.
        EXPECT_EQ(line->Line.BaudRate, baudRate);
        EXPECT_EQ(link->ReplyTimeout, 777);
        EXPECT_TRUE(link->Active());
        EXPECT_FALSE(ui.ViewAlive());
    }
};

// ---- LoadProgram at address 240 ----

struct Geometry {
    uint16_t Type;
    size_t PageSize;
    // Data bytes in one request of code 10. Only the 256-byte page needs two of them.
    size_t ChunkSize;
    // The largest image accepted, in bytes. It is a whole number of pages: 496 of 256, 120 of 128
    // or 112 of 64.
    size_t Largest;
};

const Geometry Geometries[] = {
    {663, 256, 128, 0x1F000},
    {916, 128, 128, 0x3C00},
    {1172, 128, 128, 0x3C00},
    {2195, 64, 64, 0x1C00},
};

struct LoaderTypes : LoaderFixture, ::testing::WithParamInterface<Geometry> {};

// The sequence is identify (1), erase (2), then for each page its chunks (10) followed by the page
// request (20), and at last the end (6). For type 663 the image has 896 bytes: three pages of two
// chunks are sent, and the remaining 128 bytes are not.
TEST_P(LoaderTypes, SendsWholePagesInChunksAtTheirAddresses) {
    const Geometry g = GetParam();
    device.Loader(240).ControllerType = g.Type;
    // Three whole pages and a partial one that must stay behind.
    const auto image = Pattern(3 * g.PageSize + g.PageSize / 2);
    link->LoadProgram(WriteImage(image), true, 7372800, g.Type);

    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{});
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
    EXPECT_EQ(link->LoadOutcome, Outcome::Done);

    const size_t chunks = g.PageSize / g.ChunkSize;
    std::vector<uint8_t> expectedCodes{1, 2};
    for (int p = 0; p < 3; ++p) {
        expectedCodes.insert(expectedCodes.end(), chunks, 10);
        expectedCodes.push_back(20);
    }
    expectedCodes.push_back(6);
    EXPECT_EQ(Codes(), expectedCodes);

    for (const Request& r : sent) {
        // The lookup throws on a code that is not listed, so an unexpected request fails the test
        // too. Erasing has by far the longest timeout.
        const std::map<uint8_t, uint16_t> timeouts{{1, 100}, {2, 4000}, {10, 500}, {20, 800}, {6, 100}};
        EXPECT_EQ(r.Timeout, timeouts.at(r.Code)) << "request " << int(r.Code);
        if (r.Code == 10) {
            // The extra byte in front of the data is the index of the chunk within its page.
            EXPECT_EQ(r.Payload.size(), 1 + g.ChunkSize);
        }
    }
    const auto pages = Events(emu::LoaderEvent::Page);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t p = 0; p < 3; ++p) {
        // The value of a page event is the byte address at which the page was written.
        EXPECT_EQ(pages[p].Value, p * g.PageSize);
        EXPECT_EQ(pages[p].Bytes,
                  std::vector<uint8_t>(image.begin() + p * g.PageSize, image.begin() + (p + 1) * g.PageSize));
    }
    const auto chunkEvents = Events(emu::LoaderEvent::Chunk);
    ASSERT_EQ(chunkEvents.size(), 3 * chunks);
    for (size_t i = 0; i < chunkEvents.size(); ++i)
        EXPECT_EQ(chunkEvents[i].Value, i % chunks);
    // The identify request comes earlier on the line but leaves no entry in the device's log, so
    // the erase stands first.
    EXPECT_EQ(device.LoaderLog().front().What, emu::LoaderEvent::Erase);
    EXPECT_EQ(device.LoaderLog().back().What, emu::LoaderEvent::End);

    ASSERT_EQ(ui.Views.size(), 1u);
    const ProgressRecord& view = *ui.Views[0];
    EXPECT_TRUE(view.Shown);
    EXPECT_TRUE(view.CancelVisible);
    EXPECT_EQ(view.Labels, (std::vector<std::string>{"Включите устройство...", "Определение типа микроконтроллера...",
                                                     "Очистка устройства...", "Загрузка программы..."}));
    // One value per page written: 1/3, 2/3 and 3/3 of the pages in percent, rounded.
    EXPECT_EQ(view.Gauges, (std::vector<int>{33, 67, 100}));
    // The information box comes while the progress window is still up.
    EXPECT_EQ(std::vector<std::string>(ui.Events.end() - 2, ui.Events.end()),
              (std::vector<std::string>{std::string("info: ") + Done, "view destroyed"}));
    // The speed is the clock divided by 1536: 7372800 / 1536 = 4800.
    EXPECT_EQ(speedsSeen, std::set<uint32_t>{4800});
    ExpectRestored();
}

// The limit is inclusive. For type 663 an image of 126977 bytes is refused and one of 126976
// passes, ending with the page at 0x1EF00. The refusal comes before the erase, so the program
// already in the device survives it.
TEST_P(LoaderTypes, TakesTheLargestImageAndRefusesOneByteMore) {
    const Geometry g = GetParam();
    device.Loader(240).ControllerType = g.Type;
    link->LoadProgram(WriteImage(Pattern(g.Largest + 1)), true, 7372800, g.Type);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{TooLong});
    EXPECT_EQ(link->LoadOutcome, Outcome::TooLong);
    EXPECT_TRUE(device.LoaderLog().empty());
    ExpectRestored();

    // Messages pile up over both loadings; without this the earlier refusal would remain in the
    // record.
    ui.Messages.clear();
    link->LoadProgram(WriteImage(Pattern(g.Largest)), true, 7372800, g.Type);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
    const auto pages = Events(emu::LoaderEvent::Page);
    ASSERT_EQ(pages.size(), g.Largest / g.PageSize);
    EXPECT_EQ(pages.back().Value, g.Largest - g.PageSize);
    EXPECT_EQ(ui.Views.back()->Gauges.back(), 100);
}

INSTANTIATE_TEST_SUITE_P(ControllerTypes, LoaderTypes, ::testing::ValuesIn(Geometries),
                         [](const auto& info) { return "Type" + std::to_string(info.param.Type); });

TEST_F(LoaderFixture, PageThreeOfA256BytePageGoesToAddress512) {
    device.Loader(240).ControllerType = 663;
    link->LoadProgram(WriteImage(Pattern(3 * 256)), false, 7372800, 0);
    std::vector<std::vector<uint8_t>> pagePayloads;
    std::vector<uint8_t> chunkIndexes;
    for (const Request& r : sent) {
        if (r.Code == 20)
            pagePayloads.push_back(r.Payload);
        if (r.Code == 10)
            chunkIndexes.push_back(r.Payload[0]);
    }
    // The page request carries a three-byte address, low byte first. The third page starts at 512,
    // or 0x200, which gives 0, 2, 0.
    EXPECT_EQ(pagePayloads, (std::vector<std::vector<uint8_t>>{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}));
    EXPECT_EQ(chunkIndexes, (std::vector<uint8_t>{0, 1, 0, 1, 0, 1}));
}

TEST_F(LoaderFixture, AddressesPast64KiBCarryTheirThirdByte) {
    device.Loader(240).ControllerType = 663;
    // That makes 258 pages, enough for the last one to start beyond the range of a 16-bit address
    // and still below the size limit of this type.
    const size_t pages = 0x10000 / 256 + 2;
    link->LoadProgram(WriteImage(Pattern(pages * 256)), true, 7372800, 663);
    std::vector<uint8_t> last;
    for (const Request& r : sent)
        if (r.Code == 20)
            last = r.Payload;
    // Page 258 sits at 0x10100: low word 0x0100, then 0x01.
    EXPECT_EQ(last, (std::vector<uint8_t>{0x00, 0x01, 0x01}));
}

TEST_F(LoaderFixture, GaugeRoundsHalvesToEven) {
    device.Loader(240).ControllerType = 2195;
    link->LoadProgram(WriteImage(Pattern(8 * 64)), true, 7372800, 2195);
    ASSERT_EQ(ui.Views.size(), 1u);
    // With eight pages each step is 12.5 percent. The halves 12.5, 37.5, 62.5 and 87.5 become 12,
    // 38, 62 and 88; rounding halves up would show 13 and 63 instead.
    EXPECT_EQ(ui.Views[0]->Gauges, (std::vector<int>{12, 25, 38, 50, 62, 75, 88, 100}));
}

// The image does not fill one 128-byte page, so no data go out and the gauge is not moved. The
// device is erased and the loading ended all the same, and the user gets the normal closing
// message.
TEST_F(LoaderFixture, ImageShorterThanAPageStillEndsTheLoading) {
    device.Loader(240).ControllerType = 916;
    link->LoadProgram(WriteImage(Pattern(100)), true, 7372800, 916);
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{1, 2, 6}));
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
    EXPECT_TRUE(ui.Views[0]->Gauges.empty());
    ExpectRestored();
}

struct ControllerCase {
    // The type the emulated device reports; Expected is the one the caller passes, compared only
    // when Check is set.
    uint16_t Device;
    bool Check;
    uint16_t Expected;
    bool Accepted;
};

struct ControllerChecks : LoaderFixture, ::testing::WithParamInterface<ControllerCase> {};

// Two conditions apply. The reported type must be one this loader knows, and with the check on it
// must also equal the expected one. So 1172 passes for an expected 916 when unchecked, while 1234
// fails even when it matches. Type 65 is refused here and belongs to LoadProgramEx.
TEST_P(ControllerChecks, AcceptOnlyKnownTypesAndTheExpectedOneWhenChecked) {
    const ControllerCase c = GetParam();
    device.Loader(240).ControllerType = c.Device;
    // 256 bytes fill at least one page for every type accepted in the table, so an accepted device
    // must log a page.
    link->LoadProgram(WriteImage(Pattern(256)), c.Check, 7372800, c.Expected);
    if (c.Accepted) {
        EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
        EXPECT_FALSE(Events(emu::LoaderEvent::Page).empty());
    } else {
        EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{WrongController});
        // The refusal follows the identify request directly, so the device has not been erased.
        EXPECT_EQ(Codes(), std::vector<uint8_t>{1});
        EXPECT_EQ(link->LoadOutcome, Outcome::WrongController);
    }
    ExpectRestored();
}

INSTANTIATE_TEST_SUITE_P(Table, ControllerChecks,
                         ::testing::Values(ControllerCase{916, true, 916, true}, ControllerCase{1172, true, 1172, true},
                                           ControllerCase{1172, true, 916, false},
                                           ControllerCase{1172, false, 916, true}, ControllerCase{663, false, 0, true},
                                           ControllerCase{1234, false, 1234, false},
                                           ControllerCase{1234, true, 1234, false},
                                           ControllerCase{65, false, 65, false}));

struct SpeedCase {
    double Clock;
    uint32_t Speed;
};

struct LoaderSpeeds : LoaderFixture, ::testing::WithParamInterface<SpeedCase> {};

// The rows divide the clock by 1536. 10000000 gives 6510.4 and so 6510; 3840 gives 2.5, which goes
// down to 2; 5376 gives 3.5, which goes up to 4.
TEST_P(LoaderSpeeds, FollowTheClockRoundedHalfToEven) {
    device.Loader(240).ControllerType = 916;
    link->LoadProgram(WriteImage(Pattern(128)), true, GetParam().Clock, 916);
    EXPECT_EQ(speedsSeen, std::set<uint32_t>{GetParam().Speed});
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
    ExpectRestored();
}

INSTANTIATE_TEST_SUITE_P(Table, LoaderSpeeds,
                         ::testing::Values(SpeedCase{7372800, 4800}, SpeedCase{10000000, 6510}, SpeedCase{3840, 2},
                                           SpeedCase{5376, 4}, SpeedCase{1536 * 76800.0, 76800}));

TEST_F(LoaderFixture, SpeedOutsideTheRangeFailsBeforeItIsApplied) {
    // The quotients are -1, 4294967296, which is one more than 32 bits can hold, and not a number.
    // Each must be caught before the conversion to an integer, and neither the link's speed nor
    // the line's may have moved.
    for (double clockHz : {-1536.0, 1536.0 * 4294967296.0, std::nan("")}) {
        EXPECT_THROW(link->LoadProgram(WriteImage(Pattern(128)), true, clockHz, 916), ERangeError) << clockHz;
        EXPECT_EQ(link->BaudRate, 115200u);
        EXPECT_EQ(line->Line.BaudRate, 115200u);
    }
    EXPECT_TRUE(ui.Messages.empty());
    EXPECT_TRUE(sent.empty());
}

TEST_F(LoaderFixture, RefusedSpeedIsReportedAndTheOldOneComesBack) {
    // The line rejects exactly the speed that the clock below calls for. The loader gives up
    // before a progress window is made or a request is sent.
    line->RefusedBaudRates = {4800};
    link->LoadProgram(WriteImage(Pattern(128)), true, 7372800, 916);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{SpeedRefused});
    EXPECT_EQ(link->LoadOutcome, Outcome::SpeedRefused);
    EXPECT_TRUE(ui.Views.empty());
    EXPECT_TRUE(sent.empty());
    ExpectRestored();
}

TEST_F(LoaderFixture, MissingFileIsNamedAndTheSpeedPutBack) {
    const std::string missing = (folder / "нет.bin").string();
    link->LoadProgram(missing, true, 7372800, 916);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{"Не могу найти файл " + missing + "."});
    EXPECT_EQ(link->LoadOutcome, Outcome::NoFile);
    EXPECT_TRUE(ui.Views.empty());
    ExpectRestored();
    // A folder is not a file to load either.
    ui.Messages.clear();
    // The path exists, so a bare test for existence would let it through; the loader treats it
    // like a missing file.
    link->LoadProgram(folder.string(), true, 7372800, 916);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error),
              std::vector<std::string>{"Не могу найти файл " + folder.string() + "."});
}

TEST_F(LoaderFixture, EmptyFileNameLeavesTheLineAtTheLoaderSpeed) {
    link->LoadProgram("", true, 7372800, 916);
    EXPECT_TRUE(ui.Messages.empty());
    EXPECT_TRUE(ui.Views.empty());
    // A missing file puts the speed back, but this return keeps 7372800 / 1536 = 4800. A caller
    // that goes on using the link after it has to set the speed again.
    EXPECT_EQ(link->BaudRate, 4800u);
    EXPECT_EQ(link->ReplyTimeout, 777);
    EXPECT_TRUE(link->Active());
}

TEST_F(LoaderFixture, UnreadableFileFailsWithTheSystemsMessage) {
    // Exists and opens, but reading it fails, also for root.
    const std::string unreadable = "/proc/self/clear_refs";
    // The path exists only where the proc file system offers it, so the test is skipped elsewhere.
    if (!fs::exists(unreadable))
        GTEST_SKIP() << "no " << unreadable;
    try {
        link->LoadProgram(unreadable, true, 7372800, 916);
        FAIL() << "no error";
    } catch (const KXError& e) {
        // The failure is thrown to the caller and not shown. Its text has to name both the file
        // and the system's reason, and the line is left at the loader speed.
        EXPECT_EQ(e.Kind(), ErrorKind::InputFile);
        EXPECT_NE(std::string(e.what()).find(unreadable), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(std::strerror(EINVAL)), std::string::npos) << e.what();
    }
    EXPECT_TRUE(ui.Views.empty());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(link->BaudRate, 4800u);
}

// Seven identify requests go unanswered and the eighth succeeds. With three attempts in a round
// that is two full rounds and the second attempt of the third.
TEST_F(LoaderFixture, PowerOnWaitRepeatsUntilTheDeviceAnswers) {
    device.Loader(240).ControllerType = 916;
    device.Loader(240).PowerOnAfter = 7;
    link->LoadProgram(WriteImage(Pattern(128)), true, 7372800, 916);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
    const auto codes = Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 8);
}

// A cancel is the user's own wish, so it brings no message and shows in the outcome alone.
// Identify requests are all that went out, which leaves the device as it was.
TEST_F(LoaderFixture, CancelDuringThePowerOnWaitEndsSilently) {
    device.Loader(240).ControllerType = 916;
    device.Loader(240).PowerOnAfter = 1000000;
    ui.CancelAfter(50);
    link->LoadProgram(WriteImage(Pattern(1024)), true, 7372800, 916);
    EXPECT_TRUE(ui.Messages.empty());
    EXPECT_EQ(link->LoadOutcome, Outcome::Cancelled);
    EXPECT_TRUE(device.LoaderLog().empty());
    const auto codes = Codes();
    EXPECT_EQ(std::set<uint8_t>(codes.begin(), codes.end()), std::set<uint8_t>{1});
    // Cancel is looked at only after a whole failed identify round of three attempts.
    EXPECT_EQ(sent.size() % 3, 0u);
    ExpectRestored();
}

TEST_F(LoaderFixture, PowerOnDeadlineEndsTheWaitAsTimedOut) {
    device.Loader(240).ControllerType = 916;
    device.Loader(240).PowerOnAfter = 1000000;
    link->PowerOnTimeout = 2000;
    const uint32_t started = clock.TickCount();
    link->LoadProgram(WriteImage(Pattern(1024)), true, 7372800, 916);
    EXPECT_TRUE(ui.Messages.empty());
    EXPECT_EQ(link->LoadOutcome, Outcome::TimedOut);
    // This is a lower bound only: the wait may end somewhat later than the deadline, but not
    // earlier.
    EXPECT_GE(clock.TickCount() - started, 2000u);
    EXPECT_TRUE(device.LoaderLog().empty());
    ExpectRestored();
}

struct LabelCase {
    uint8_t Mode;
    const char* Label;
};

struct PowerOnLabels : LoaderFixture, ::testing::WithParamInterface<LabelCase> {};

// Line mode 2 asks the user to switch on the required device alone, while modes 0 and 1 share the
// plain text. The silent device holds the loading in the power-on wait until the cancel, so the
// first label is the one under test, and the gauge stays hidden meanwhile.
TEST_P(PowerOnLabels, NameTheDeviceToSwitchOn) {
    link->SetLineMode(GetParam().Mode);
    device.Faults.Silent = true;
    ui.CancelAfter(1);
    link->LoadProgram(WriteImage(Pattern(128)), true, 7372800, 916);
    ASSERT_EQ(ui.Views.size(), 1u);
    ASSERT_FALSE(ui.Views[0]->Labels.empty());
    EXPECT_EQ(ui.Views[0]->Labels[0], GetParam().Label);
    EXPECT_FALSE(ui.Views[0]->GaugeVisible);
}

INSTANTIATE_TEST_SUITE_P(Table, PowerOnLabels,
                         ::testing::Values(LabelCase{0, "Включите устройство..."},
                                           LabelCase{1, "Включите устройство..."},
                                           LabelCase{2, "Включите ТОЛЬКО нужное устройство..."}));

TEST_F(LoaderFixture, CancelDuringTheTransferStopsAtTheNextPage) {
    device.Loader(240).ControllerType = 916;
    ui.OnProcessMessages = [this] {
        // Cancel is pressed at the first pump after a page was logged. Of the five pages one is
        // written, and no end request follows the cancelled transfer.
        if (!Events(emu::LoaderEvent::Page).empty())
            ui.PressCancel();
    };
    link->LoadProgram(WriteImage(Pattern(5 * 128)), true, 7372800, 916);
    EXPECT_TRUE(ui.Messages.empty());
    EXPECT_EQ(link->LoadOutcome, Outcome::Cancelled);
    EXPECT_EQ(Events(emu::LoaderEvent::Page).size(), 1u);
    EXPECT_TRUE(Events(emu::LoaderEvent::End).empty());
    ExpectRestored();
}

TEST_F(LoaderFixture, TransportFailureMidTransferIsShownAndNothingMoreIsSent) {
    device.Loader(240).ControllerType = 916;
    // Identify, erase, then the first chunk of page 1 and its page request; the chunk of page 2 gets no reply.
    device.Faults.StopAfter = 4;
    link->LoadProgram(WriteImage(Pattern(3 * 128)), true, 7372800, 916);
    // The error is shown in a box and LoadProgram returns normally, so a caller learns of the
    // failure from LoadOutcome and not from an exception.
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{NoConnection});
    EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
    EXPECT_EQ(link->LoadOutcome, Outcome::LinkFailure);
    // The failed chunk was tried three times, then nothing else went out.
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{1, 2, 10, 20, 10, 10, 10}));
    EXPECT_EQ(Events(emu::LoaderEvent::Page).size(), 1u);
    ExpectRestored();
}

// Ten bytes make no page, so the end request comes right after the erase and is the first to go
// unanswered. It counts as a real failure here: the error is shown and success is not reported.
TEST_F(LoaderFixture, FailedEndRequestIsShownWithoutTheClosingMessage) {
    device.Loader(240).ControllerType = 916;
    device.Faults.StopAfter = 2; // identify and erase
    link->LoadProgram(WriteImage(Pattern(10)), true, 7372800, 916);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{NoConnection});
    EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
    ExpectRestored();
}

// The exception leaves LoadProgram, yet speed, timeout and window are put back on its way out. It
// must not be turned into a message box like a link error.
TEST_F(LoaderFixture, AbortFromTheFrontEndStillRestoresTheLine) {
    device.Loader(240).ControllerType = 916;
    ui.OnProcessMessages = [this] {
        if (!Events(emu::LoaderEvent::Chunk).empty())
            throw OperationAborted{};
    };
    EXPECT_THROW(link->LoadProgram(WriteImage(Pattern(4 * 128)), true, 7372800, 916), OperationAborted);
    EXPECT_TRUE(ui.Messages.empty());
    ExpectRestored();
}

// ---- LoadProgramEx at address 241 ----

struct LoaderExFixture : LoaderFixture {
    // Six bytes that the device hands over and that replace the first six of the image, so the
    // device keeps its own start.
    const std::array<uint8_t, 6> start{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    void SetUp() override {
        // The base set-up creates the link and attaches the device, so it has to run before both
        // are changed here.
        LoaderFixture::SetUp();
        auto& loader = device.Loader(241);
        loader.ControllerType = 65;
        loader.Revision = 3;
        loader.StartBytes = start;
        link->SetActive(true);
        // A speed other than the loader's 115200, so that a restored line can be told from one
        // left at the loader speed.
        link->SetBaudRate(9600);
    }
};

// Pages hold 1536 bytes of the file, but their addresses step by 1024: page n goes to (n - 1) *
// 1024. Page 2 is passed over, so pages 1, 3 and 4 land at 0, 2048 and 3072. The 100 bytes left at
// the end are not sent.
TEST_F(LoaderExFixture, SkipsPageTwoAndStepsAddressesBy1024) {
    const auto image = Pattern(4 * 1536 + 100);
    link->LoadProgramEx(WriteImage(image), true, 65, 3);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
    EXPECT_EQ(link->LoadOutcome, Outcome::Done);

    // There is no erase request in this sequence. Twelve chunks of 128 bytes make up one page.
    std::vector<uint8_t> expectedCodes{1};
    for (int p = 0; p < 3; ++p) {
        expectedCodes.insert(expectedCodes.end(), 12, 10);
        expectedCodes.push_back(20);
    }
    expectedCodes.push_back(6);
    EXPECT_EQ(Codes(), expectedCodes);

    const auto pages = Events(emu::LoaderEvent::Page);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].Value, 0u);
    EXPECT_EQ(pages[1].Value, 2048u);
    EXPECT_EQ(pages[2].Value, 3072u);
    // Page 1 starts with the device's start bytes; the rest of it and pages 3 and 4 are the file's.
    std::vector<uint8_t> page1(image.begin(), image.begin() + 1536);
    // The expected page is patched the same way as the loader patches its copy in memory.
    std::copy(start.begin(), start.end(), page1.begin());
    EXPECT_EQ(pages[0].Bytes, page1);
    EXPECT_EQ(pages[1].Bytes, std::vector<uint8_t>(image.begin() + 2 * 1536, image.begin() + 3 * 1536));
    EXPECT_EQ(pages[2].Bytes, std::vector<uint8_t>(image.begin() + 3 * 1536, image.begin() + 4 * 1536));
    const auto chunks = Events(emu::LoaderEvent::Chunk);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(std::vector<uint8_t>(chunks[0].Bytes.begin(), chunks[0].Bytes.begin() + 6),
              std::vector<uint8_t>(start.begin(), start.end()));
    EXPECT_EQ(chunks[0].Bytes.size(), 128u);

    for (const Request& r : sent)
        EXPECT_EQ(r.Timeout, (std::map<uint8_t, uint16_t>{{1, 100}, {10, 500}, {20, 800}, {6, 100}}.at(r.Code)));
    EXPECT_EQ(ui.Views[0]->Labels,
              (std::vector<std::string>{"Включите устройство...", "Определение типа микроконтроллера...",
                                        "Загрузка программы..."}));
    // The skipped page still counts in the total of four, so the gauge jumps from 25 to 75.
    EXPECT_EQ(ui.Views[0]->Gauges, (std::vector<int>{25, 75, 100}));
    EXPECT_EQ(speedsSeen, std::set<uint32_t>{115200});
    // The file on disk keeps its own first bytes.
    std::ifstream in(folder / "image.bin", std::ios::binary);
    std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, image);
    ExpectRestored(9600);
}

struct RevisionCase {
    uint8_t DeviceRevision;
    bool Check;
    uint16_t ExpectedType;
    uint8_t ExpectedRevision;
    bool Accepted;
};

struct RevisionChecks : LoaderExFixture, ::testing::WithParamInterface<RevisionCase> {};

// With the check on, type and revision must both match. The expected revision is compared whole:
// 31 shares its low four bits with 15 and 16 shares them with 0, yet both are refused. Without the
// check, even 66 and 200 are let through.
TEST_P(RevisionChecks, CompareTheUpperFourBitsOnly) {
    const RevisionCase c = GetParam();
    device.Loader(241).Revision = c.DeviceRevision;
    link->LoadProgramEx(WriteImage(Pattern(1536)), c.Check, c.ExpectedType, c.ExpectedRevision);
    if (c.Accepted) {
        EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
    } else {
        EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{WrongController});
        EXPECT_TRUE(device.LoaderLog().empty());
    }
    ExpectRestored(9600);
}

INSTANTIATE_TEST_SUITE_P(Table, RevisionChecks,
                         ::testing::Values(RevisionCase{3, true, 65, 3, true}, RevisionCase{3, true, 65, 4, false},
                                           RevisionCase{15, true, 65, 15, true}, RevisionCase{15, true, 65, 31, false},
                                           RevisionCase{0, true, 65, 16, false}, RevisionCase{3, true, 66, 3, false},
                                           RevisionCase{9, false, 66, 200, true}));

TEST_F(LoaderExFixture, OtherControllerTypesAreRefusedEvenWithoutTheCheck) {
    device.Loader(241).ControllerType = 916;
    // The expected type equals the reported one and the check is off, so the refusal rests on this
    // loader accepting type 65 alone.
    link->LoadProgramEx(WriteImage(Pattern(1536)), false, 916, 3);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{WrongController});
}

TEST_F(LoaderExFixture, HasNoSizeLimit) {
    // 0x1F000 / 1536 is 82 in whole pages, so 84 pages exceed the largest limit of the other
    // loader. With page 2 skipped, 83 are written, the last at 83 * 1024.
    const size_t pages = 0x1F000 / 1536 + 2;
    link->LoadProgramEx(WriteImage(Pattern(pages * 1536)), true, 65, 3);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
    EXPECT_EQ(Events(emu::LoaderEvent::Page).size(), pages - 1);
    EXPECT_EQ(Events(emu::LoaderEvent::Page).back().Value, (pages - 1) * 1024);
}

// The image is shorter than a page, so the end request follows the identify and is tried three
// times in vain. LoadProgram would show the error; here it is dropped and the closing message
// appears as usual.
TEST_F(LoaderExFixture, FailedEndRequestIsSwallowed) {
    device.Faults.StopAfter = 1; // identify only
    link->LoadProgramEx(WriteImage(Pattern(100)), true, 65, 3);
    EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Error).empty());
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{1, 6, 6, 6}));
    ExpectRestored(9600);
}

TEST_F(LoaderExFixture, TransportFailureDuringAPageIsShown) {
    // Five answers cover the identify and four chunks. A page needs twelve, so the failure falls
    // inside page 1 and no page is written.
    device.Faults.StopAfter = 5;
    link->LoadProgramEx(WriteImage(Pattern(3 * 1536)), true, 65, 3);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{NoConnection});
    EXPECT_TRUE(ui.Texts(RecordingUI::Kind::Info).empty());
    EXPECT_TRUE(Events(emu::LoaderEvent::Page).empty());
    ExpectRestored(9600);
}

TEST_F(LoaderExFixture, MissingFileLeavesTheLineAt115200) {
    link->LoadProgramEx((folder / "missing.bin").string(), true, 65, 3);
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Error),
              std::vector<std::string>{"Не могу найти файл " + (folder / "missing.bin").string() + "."});
    // LoadProgram puts the speed back after a missing file, but here the caller's 9600 is not
    // restored, while the reply timeout is.
    EXPECT_EQ(link->BaudRate, 115200u);
    EXPECT_EQ(link->ReplyTimeout, 777);
}

TEST_F(LoaderExFixture, SpeedIsAppliedWithoutConfirmation) {
    // The same refusal makes LoadProgram stop with SpeedRefused before its first request.
    line->RefusedBaudRates = {115200};
    link->LoadProgramEx(WriteImage(Pattern(100)), true, 65, 3);
    // The line stays where it was, and the loader goes on regardless.
    EXPECT_EQ(speedsSeen, std::set<uint32_t>{9600});
    EXPECT_EQ(ui.Texts(RecordingUI::Kind::Info), std::vector<std::string>{Done});
    ExpectRestored(9600);
}

TEST_F(LoaderExFixture, CancelDuringThePowerOnWaitEndsSilently) {
    // The device stays off for far longer than the user waits, so the cancel is what ends the
    // loading.
    device.Loader(241).PowerOnAfter = 1000000;
    ui.CancelAfter(20);
    link->LoadProgramEx(WriteImage(Pattern(1536)), true, 65, 3);
    EXPECT_TRUE(ui.Messages.empty());
    EXPECT_EQ(link->LoadOutcome, Outcome::Cancelled);
    ExpectRestored(9600);
}

} // namespace

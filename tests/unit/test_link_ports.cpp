/*
 * Checks how TKX_RS finds, opens and switches serial ports, with scripted ports and dialogs in
 * place of hardware and windows. Construction scans the available ports and notes the first free
 * one without opening it; OpenPort, SetActive, LoadSettings and the Select calls then act on that
 * state. The tests compare PortNumber, Active and BaudRate with what the provider opened and which
 * errors were shown. The user interface, the dialogs and AccessGranted are process-wide and must
 * be in place before a link is built, since construction can already report an error. The last
 * tests cover menu entries and change notification.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "link/AccessGate.h"
#include "link/KX_RS232.h"
#include "link/LinkDialogs.h"
#include "tests/support/ScriptedPort.h"
#include "tests/support/TempFolder.h"
#include "util/IniFls.h"
#include "util/UserIO.h"

namespace fs = std::filesystem;

namespace {

// Only errors are kept. Questions are answered with No, and information texts are dropped, so a
// test here cannot notice them.
class ErrorRecorder : public IUserInterface {
public:
    std::vector<std::string> Errors;
    void ShowError(const std::string& text) override { Errors.push_back(text); }
    void ShowInfo(const std::string&) override {}
    bool AskYesNo(const std::string&) override { return false; }
    void ProcessMessages() override {}
    std::unique_ptr<IProgressView> CreateProgressForm() override { return nullptr; }
};

// Answers the port and speed dialogs as the test says and remembers what they were shown.
class ScriptedDialogs : public ILinkDialogs {
public:
    // Shared by the port and the speed dialog; false plays Cancel.
    bool Ok = true;
    // A port number, not a position in the list; 0 means nothing was selected.
    int Choose = 0;
    double Speed = 0;
    std::vector<PortEntry> Shown;
    // Stays -1 until the port dialog is shown, which sets it apart from a port number.
    int Preselected = -1;
    bool ChoosePort(const std::vector<PortEntry>& entries, int preselected, int& chosen) override {
        Shown = entries;
        Preselected = preselected;
        // Written even when Ok is false, so the Cancel case shows that the link ignores the number
        // left behind.
        chosen = Choose;
        return Ok;
    }
    bool ChooseBaudRate(uint32_t, double& chosen) override {
        chosen = Speed;
        return Ok;
    }
    // Refuses every request, so a test that clears AccessGranted meets a closed gate.
    bool AskPassword(const std::string&, std::string&) override { return false; }
};

struct PortsFixture : ::testing::Test {
    platform::FakeClock clock;
    ScriptedPortProvider ports{clock};
    ErrorRecorder ui;
    ScriptedDialogs dialogs;
    kxtest::TempFolder temp{"kx-ports"};
    fs::path dir = temp.Path();

    void SetUp() override {
        SetUserInterface(&ui);
        SetLinkDialogs(&dialogs);
        // Lets SelectPort reach its dialog without a password being asked for.
        AccessGranted = true;
    }
    void TearDown() override {
        SetUserInterface(nullptr);
        SetLinkDialogs(nullptr);
    }
    // Available has to be filled before construction, because the constructor scans it. The link
    // keeps using the fixture's ports and clock, so it must not outlive the fixture.
    std::unique_ptr<TKX_RS> MakeLink(std::set<int> available) {
        ports.Available = std::move(available);
        return std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
    }
    std::string Ini(const std::string& text) {
        auto path = (dir / "t.ini").string();
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the path is returned. Each call replaces the content of the same file.
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(PortsFixture, ScanFindsTheFreePorts) {
    auto link = MakeLink({3, 7});
    EXPECT_EQ(link->ScanPorts(), 2);
    EXPECT_EQ(link->FirstFreePort(), 3);
    EXPECT_EQ(link->PortNumber, 3);
    // Scanning only looks: the port it chose is noted in PortNumber but stays closed.
    EXPECT_FALSE(link->Active());
    EXPECT_TRUE(ui.Errors.empty());
}

TEST_F(PortsFixture, OpenPortFallsBackAsTheScanSaw) {
    struct Case {
        const char* name;
        std::set<int> available;
        int request;
        int portNumber;
        int opened; // 0: nothing opened
        bool error;
    } cases[] = {
        {"free port", {3, 7}, 7, 7, 7, false},
        {"busy port falls back to the first free one", {3}, 5, 3, 3, false},
        {"no free port at all", {}, 5, 0, 0, true},
    };
    for (const auto& c : cases) {
        auto link = MakeLink(c.available);
        // With no ports the constructor has already reported MsgNoFreePort; without this the last
        // case would see the message twice.
        ui.Errors.clear();
        ports.Opened.clear();
        link->OpenPort(c.request);
        EXPECT_EQ(link->PortNumber, c.portNumber) << c.name;
        EXPECT_EQ(link->Active(), c.opened != 0) << c.name;
        // In the fallback case the list holds 3 alone, so the busy port 5 must not be recorded as
        // opened.
        EXPECT_EQ(ports.Opened, c.opened ? std::vector<int>{c.opened} : std::vector<int>{}) << c.name;
        EXPECT_EQ(ui.Errors, c.error ? std::vector<std::string>{MsgNoFreePort} : std::vector<std::string>{}) << c.name;
    }
}

TEST_F(PortsFixture, OpenPortIgnoresZeroAndNegativeAndRefusesAbove256) {
    auto link = MakeLink({3, 7});
    link->OpenPort(7);
    // These requests are ignored completely: port 7 stays open and keeps its number.
    for (int n : {0, -1}) {
        link->OpenPort(n);
        EXPECT_EQ(link->PortNumber, 7);
        EXPECT_TRUE(link->Active());
    }
    try {
        link->OpenPort(257);
        FAIL() << "port 257 accepted";
    } catch (const KXError& e) {
        EXPECT_STREQ(e.what(), "Range check error");
    }
    // The number is stored before the range check throws, so after the exception PortNumber shows
    // the refused request and not an open port.
    EXPECT_EQ(link->PortNumber, 257);
}

TEST_F(PortsFixture, ConstructionWithoutPortsSaysSo) {
    auto link = MakeLink({});
    EXPECT_EQ(ui.Errors, std::vector<std::string>{MsgNoFreePort});
    EXPECT_EQ(link->PortNumber, 0);
}

TEST_F(PortsFixture, ScanClosesTheOpenPort) {
    auto link = MakeLink({3});
    link->SetActive(true);
    ASSERT_TRUE(link->Active());
    // A caller that wants to go on using the port has to open it again after a scan.
    link->ScanPorts();
    EXPECT_FALSE(link->Active());
}

TEST_F(PortsFixture, BaudRateIsReadBack) {
    auto link = MakeLink({3});
    link->SetBaudRate(9600); // closed: only stored
    EXPECT_EQ(link->BaudRate, 9600u);
    link->SetActive(true);
    EXPECT_EQ(ports.Last()->Line.BaudRate, 9600u);
    // Refusals belong to the opened port object, so they can only be set once a port is open.
    ports.Last()->RefusedRates = {250000};
    link->SetBaudRate(250000);
    // BaudRate falls back to the speed the line really has, not to the one requested.
    EXPECT_EQ(link->BaudRate, 9600u);
}

TEST_F(PortsFixture, SettingsKeepThePortNumber) {
    struct Case {
        const char* name;
        std::string ini;
        bool open;
        int portNumber;
    } cases[] = {
        {"no Port key opens the port found at construction", "[Common]\r\nAuto=1\r\n", true, 3},
        {"Port=0 leaves the port closed", "[RS232]\r\nPort=0\r\n", false, 3},
        {"stored port", "[rs232]\r\nport=7\r\n", true, 7},
        {"stored port now busy: fallback", "[RS232]\r\nPort=9\r\n", true, 3},
        {"garbage value: the current number", "[RS232]\r\nPort=seven\r\n", true, 3},
    };
    // A missing or unreadable Port value counts as the current number, 3 from construction, and is
    // opened. Port=0 prevents opening but leaves PortNumber at 3. Section and key names match
    // regardless of case.
    for (const auto& c : cases) {
        auto link = MakeLink({3, 7});
        TMIniFile store(Ini(c.ini));
        link->LoadSettings(store);
        EXPECT_EQ(link->Active(), c.open) << c.name;
        EXPECT_EQ(link->PortNumber, c.portNumber) << c.name;
        // What is saved is the number in use, not the one that was loaded: Port=9 falls back to 3
        // and is written as 3. Port=0 is also written as 3, so the next load would open that port.
        link->SaveSettings(store);
        EXPECT_EQ(store.ReadInteger("RS232", "Port", -1), c.portNumber) << c.name;
    }
}

TEST_F(PortsFixture, SettingsWithAPortAbove256GiveTheRangeError) {
    auto link = MakeLink({3});
    TMIniFile store(Ini("[RS232]\r\nPort=257\r\n"));
    // The exception leaves LoadSettings, so a caller has to expect it from a hand-edited file.
    EXPECT_THROW(link->LoadSettings(store), ERangeError);
}

TEST_F(PortsFixture, SelectPortListsTheFreePortsAndReopens) {
    struct Case {
        const char* name;
        bool ok;
        int choose;
        int portNumber;
    } cases[] = {
        {"OK on another port", true, 3, 3},
        {"Cancel reopens the previous port", false, 3, 7},
        {"OK with nothing selected keeps the previous port", true, 0, 7},
    };
    for (const auto& c : cases) {
        auto link = MakeLink({3, 7});
        link->OpenPort(7);
        dialogs.Ok = c.ok;
        dialogs.Choose = c.choose;
        // Forgets the opening of port 7 above, so the list checked below holds only what
        // SelectPort opened.
        ports.Opened.clear();
        link->SelectPort();
        ASSERT_EQ(dialogs.Shown.size(), 2u) << c.name;
        EXPECT_EQ(dialogs.Shown[0].Number, 3) << c.name;
        // Port 7 was open in this link and is still offered, and it is opened again even after
        // Cancel, so SelectPort must release it before listing.
        EXPECT_EQ(dialogs.Shown[1].Number, 7) << c.name;
        EXPECT_EQ(dialogs.Shown[1].Path, "/dev/scripted7") << c.name;
        EXPECT_EQ(dialogs.Preselected, 7) << c.name;
        EXPECT_EQ(link->PortNumber, c.portNumber) << c.name;
        EXPECT_TRUE(link->Active()) << c.name;
        EXPECT_EQ(ports.Opened, std::vector<int>{c.portNumber}) << c.name;
    }
}

TEST_F(PortsFixture, SelectPortBehindAClosedGateDoesNothing) {
    auto link = MakeLink({3, 7});
    link->OpenPort(7);
    AccessGranted = false;
    dialogs.Shown.clear();
    // The gate is checked before the port is touched, so a refusal leaves the connection open.
    link->SelectPort();
    EXPECT_TRUE(dialogs.Shown.empty());
    EXPECT_EQ(ui.Errors, std::vector<std::string>{"Неверный пароль!"});
    EXPECT_TRUE(link->Active());
    AccessGranted = true;
}

TEST_F(PortsFixture, SelectPortWithoutFreePortsStaysClosed) {
    auto link = MakeLink({3});
    link->OpenPort(3);
    // The ports disappear after opening. SelectPort has then closed port 3 and finds nothing to
    // reopen, yet keeps the number 3.
    ports.Available.clear();
    ui.Errors.clear();
    link->SelectPort();
    EXPECT_FALSE(link->Active());
    EXPECT_EQ(link->PortNumber, 3);
    EXPECT_EQ(ui.Errors, std::vector<std::string>{MsgNoFreePort});
}

TEST_F(PortsFixture, SelectBaudRateKeepsTheOldSpeedWhenRefused) {
    auto link = MakeLink({3});
    link->SetActive(true);
    ports.Last()->RefusedRates = {250000};
    dialogs.Speed = 250000;
    link->SelectBaudRate();
    EXPECT_EQ(link->BaudRate, 115200u);
    // The link's value and the line's own setting are checked separately, because a refusal must
    // not leave them different.
    EXPECT_EQ(ports.Last()->Line.BaudRate, 115200u);
    EXPECT_EQ(ui.Errors, std::vector<std::string>{MsgBaudRateRefused});

    // A refused speed does not block the next choice.
    dialogs.Speed = 57600;
    link->SelectBaudRate();
    EXPECT_EQ(link->BaudRate, 57600u);

    dialogs.Ok = false;
    // The dialog still fills in 9600, so this fails if the link reads the speed without looking at
    // Ok.
    dialogs.Speed = 9600;
    link->SelectBaudRate();
    EXPECT_EQ(link->BaudRate, 57600u);
}

TEST_F(PortsFixture, SelectBaudRateOnAClosedPortStoresTheSpeedForTheNextOpen) {
    auto link = MakeLink({3});
    ASSERT_FALSE(link->Active());
    dialogs.Speed = 38400;
    link->SelectBaudRate();
    EXPECT_EQ(link->BaudRate, 38400u);
    EXPECT_TRUE(ui.Errors.empty());
    EXPECT_FALSE(link->Active());
    // Opening applies the stored speed, so the choice made while closed reaches the line here.
    link->SetActive(true);
    EXPECT_EQ(ports.Last()->Line.BaudRate, 38400u);
}

// A menu tree in memory, to see what the device adds to its host's menus.
class MemoryMenu : public IMenuItem {
public:
    explicit MemoryMenu(std::string caption) : caption_(std::move(caption)) {}
    // The parent owns the child. The returned pointer stays valid when more items are added, since
    // the vector moves only the unique_ptrs, not the items themselves.
    IMenuItem* AddItem(const std::string& caption) override {
        Children.push_back(std::make_unique<MemoryMenu>(caption));
        return Children.back().get();
    }
    std::string Caption() const override { return caption_; }
    void SetShortCut(const std::string& text) override { ShortCut = text; }
    void SetHelpContext(int32_t context) override { HelpContext = context; }
    void SetOnClick(std::function<void()> handler) override { OnClick = std::move(handler); }
    std::vector<std::unique_ptr<MemoryMenu>> Children;
    std::string ShortCut;
    int32_t HelpContext = 0;
    // Left empty when no handler is given, which tests as false.
    std::function<void()> OnClick;

private:
    std::string caption_;
};

TEST_F(PortsFixture, TheLinkJoinsOnlyItsPrimaryMenu) {
    MemoryMenu primary("Settings"), secondary("Tools");
    ports.Available = {3, 7};
    TKX_RS link(&primary, &secondary, TLinkPlatform{&ports, &clock});
    ASSERT_EQ(primary.Children.size(), 1u);
    // A reference is enough here because the item lives on the heap and is owned by primary.
    MemoryMenu& item = *primary.Children[0];
    EXPECT_EQ(item.Caption(), "RS232");
    EXPECT_TRUE(secondary.Children.empty());
    ASSERT_EQ(item.Children.size(), 1u);
    MemoryMenu& entry = *item.Children[0];
    EXPECT_EQ(entry.Caption(), "Номер СОМ-порта");
    EXPECT_EQ(entry.HelpContext, 10000);
    EXPECT_EQ(entry.ShortCut, "(None)");
    // Choosing the entry runs the port choice.
    dialogs.Choose = 7;
    ASSERT_TRUE(entry.OnClick);
    // Ok is true by default and the gate is open, so the click goes through the port dialog and
    // opens the 7 set above.
    entry.OnClick();
    EXPECT_EQ(link.PortNumber, 7);

    // Further entries go under the device's item in call order; one without a handler does nothing.
    IMenuItem* extra = link.AddMenuItem("Extra", "(None)", 1, nullptr);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(item.Children.back()->Caption(), "Extra");
    EXPECT_FALSE(item.Children.back()->OnClick);

    TKX_RS plain(nullptr, nullptr, TLinkPlatform{&ports, &clock});
    EXPECT_EQ(plain.PrimaryItem, nullptr);
    // Without a primary menu there is no item to add to, so callers must be ready for a null
    // result.
    EXPECT_EQ(plain.AddMenuItem("X", "(None)", 0, nullptr), nullptr);
}

// Counting overrides Changed, the notification that TurnOn and TurnOff send to derived classes.
TEST_F(PortsFixture, TurnOnAndOffReportEveryChange) {
    struct Counting : TKX_RS {
        using TKX_RS::TKX_RS;
        int changes = 0;
        void Changed() override { ++changes; }
    };
    ports.Available = {3};
    Counting link(nullptr, nullptr, TLinkPlatform{&ports, &clock});
    link.TurnOn();
    link.TurnOn();
    EXPECT_TRUE(link.TurnedOn);
    link.TurnOff();
    EXPECT_FALSE(link.TurnedOn);
    // The second TurnOn changes nothing but still notifies: two calls on and one off give 3. An
    // override of Changed must therefore cope with repeated calls for the same state.
    EXPECT_EQ(link.changes, 3);
}

} // namespace

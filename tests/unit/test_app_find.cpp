#include <gtest/gtest.h>

#include <algorithm>

#include "app/Maintenance.h"
#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "platform/DevicePresence.h"
#include "platform/FakeClock.h"
#include "tests/support/RecordingUI.h"
#include "util/KXError.h"

namespace {

struct NoDialogs : IStepHost {
    bool ChooseFirmwareFile(std::string&) override { return false; }
    bool ChooseSettingsFile(std::string&) override { return false; }
};

platform::UsbDeviceRecord Record(const std::string& friendlyName) {
    return {"inst-" + friendlyName, friendlyName};
}

// The link over ports COM3, COM5, COM7 and COM9 (or those given), some held by another program, and the jobs
// with a fixed list of device records.
struct FindBench {
    RecordingUI ui;
    platform::FakeClock clock;
    emu::LoopbackPortProvider ports{clock};
    emu::TEmuDevice device;
    std::vector<std::unique_ptr<platform::ISerialPort>> held;
    std::unique_ptr<TKX_RS> link;
    NoDialogs host;
    std::unique_ptr<TMaintenance> jobs;
    int listed = 0;

    explicit FindBench(const std::vector<platform::UsbDeviceRecord>& records, const std::vector<int>& busy = {},
                       const std::vector<int>& existing = {3, 5, 7, 9}) {
        for (int n : existing)
            ports.Attach(n, &device);
        for (int n : busy)
            held.push_back(ports.Open(n));
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        link->SetBaudRate(9600);
        ui.Messages.clear(); // the link's own complaint at construction when no port is free
        jobs = std::make_unique<TMaintenance>(*link, host);
        jobs->ListDevices = [this, records] {
            ++listed;
            return records;
        };
    }
};

TEST(FindDevice, TheFirstRecordWithAFreePortWins) {
    const struct {
        const char* name;
        std::vector<platform::UsbDeviceRecord> records;
        std::vector<int> busy;
        std::vector<int> existing;
        bool found;
        int port;
        std::vector<std::string> errors;
    } cases[] = {
        {"COM7 free", {Record("Kestravionyx Bootloader (COM7)")}, {}, {3, 5, 7, 9}, true, 7, {}},
        {"COM7 held by another program",
         {Record("Kestravionyx Bootloader (COM7)")},
         {7},
         {3, 5, 7, 9},
         false,
         -1,
         {"Не вижу МК."}},
        {"maker's name in other letter case",
         {Record("KESTRAVIONYX Bootloader (COM7)")},
         {},
         {3, 5, 7, 9},
         false,
         -1,
         {"Не вижу МК."}},
        {"no port name", {Record("Kestravionyx Bootloader")}, {}, {3, 5, 7, 9}, false, -1, {"Не вижу МК."}},
        {"port name in lower case",
         {Record("Kestravionyx Bootloader (com7)")},
         {},
         {3, 5, 7, 9},
         false,
         -1,
         {"Не вижу МК."}},
        {"two devices: the first record wins",
         {Record("Kestravionyx Bootloader (COM9)"), Record("Kestravionyx Bootloader (COM7)")},
         {},
         {3, 5, 7, 9},
         true,
         9,
         {}},
        {"a detached device's port, absent now, is skipped",
         {Record("Kestravionyx Bootloader (COM12)"), Record("Kestravionyx Bootloader (COM7)")},
         {},
         {3, 5, 7, 9},
         true,
         7,
         {}},
        {"a detached device's old number now names another free port",
         {Record("Kestravionyx Bootloader (COM5)")},
         {},
         {3, 5, 7, 9},
         true,
         5,
         {}},
        {"other makers are ignored",
         {Record("Microchip CDC (COM3)"), Record("Kestravionyx Bootloader (COM7)")},
         {},
         {3, 5, 7, 9},
         true,
         7,
         {}},
        {"no records", {}, {}, {3, 5, 7, 9}, false, -1, {"Не вижу МК."}},
        {"no free port at all",
         {Record("Kestravionyx Bootloader (COM7)")},
         {7},
         {7},
         false,
         -1,
         {"Нет свободного COM-порта!", "Не вижу МК."}},
        {"a two-digit port", {Record("Kestravionyx Bootloader (COM12)")}, {}, {12}, true, 12, {}},
        {"COM0 names no port, even while the link holds none",
         {Record("Kestravionyx Bootloader (COM0)")},
         {},
         {},
         false,
         -1,
         {"Не вижу МК."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FindBench b(c.records, c.busy, c.existing);
        EXPECT_EQ(b.jobs->FindDevice(), c.found);
        EXPECT_EQ(b.listed, 1);
        EXPECT_EQ(b.ui.Texts(RecordingUI::Kind::Error), c.errors);
        if (c.found) {
            EXPECT_EQ(b.link->PortNumber, c.port);
            EXPECT_TRUE(b.link->Active());
            EXPECT_EQ(b.link->BaudRate, 115200u);
            EXPECT_EQ(b.ports.Line(c.port)->Line.BaudRate, 115200u);
            EXPECT_TRUE(b.ports.Line(c.port)->Open);
        }
    }
}

TEST(FindDevice, AutoSearchOffUsesTheLinksPortAsItIs) {
    FindBench b({Record("Kestravionyx Bootloader (COM7)")});
    b.link->OpenPort(3);
    b.jobs->AutoSearch = false;
    EXPECT_TRUE(b.jobs->FindDevice());
    EXPECT_EQ(b.listed, 0);
    EXPECT_EQ(b.link->PortNumber, 3);
    EXPECT_TRUE(b.link->Active()) << "no scan, so the open port stays open";
    EXPECT_TRUE(b.ui.Messages.empty());
}

TEST(FindDevice, ThePortNumberIsEveryDigitAfterCom) {
    // COM123 is not COM12: the whole number goes to the search, and COM123 is not there.
    FindBench b({Record("Kestravionyx Bootloader (COM123)"), Record("Kestravionyx Bootloader (COM7)")}, {}, {7, 12});
    EXPECT_TRUE(b.jobs->FindDevice());
    EXPECT_EQ(b.link->PortNumber, 7);
    EXPECT_EQ(b.ports.Line(12)->Opens, 0);
    EXPECT_TRUE(b.ui.Messages.empty());
}

platform::UsbDeviceRecord Unplugged(const std::string& friendlyName) {
    return {"gone-" + friendlyName, friendlyName, false};
}

// Nothing is opened for a record the search cannot take: an unplugged device's (its old number may be another
// device's port now), one whose port another program holds (the link would open the first free port instead),
// one whose number lies beyond COM256 (named at the end, and the search goes on).
TEST(FindDevice, NoPortIsOpenedForARecordThatCannotBeTheDevice) {
    const std::string beyond = "Kestravionyx Bootloader (COM300)";
    const struct {
        const char* name;
        std::vector<platform::UsbDeviceRecord> records;
        std::vector<int> busy;
        bool found;
        std::vector<std::string> errors;
    } cases[] = {
        {"unplugged, then attached",
         {Unplugged("Kestravionyx Bootloader (COM5)"), Record("Kestravionyx Bootloader (COM7)")},
         {},
         true,
         {}},
        {"unplugged only", {Unplugged("Kestravionyx Bootloader (COM5)")}, {}, false, {MsgNoDevice}},
        {"held by another program, then free",
         {Record("Kestravionyx Bootloader (COM5)"), Record("Kestravionyx Bootloader (COM7)")},
         {5},
         true,
         {}},
        {"beyond COM256, then attached", {Record(beyond), Record("Kestravionyx Bootloader (COM7)")}, {}, true, {}},
        {"beyond COM256 only",
         {Record(beyond)},
         {},
         false,
         {std::string(MsgNoDevice) + "\n" + RecordBeyondPortsText(beyond)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FindBench b(c.records, c.busy);
        EXPECT_EQ(b.jobs->FindDevice(), c.found);
        EXPECT_EQ(b.ui.Texts(RecordingUI::Kind::Error), c.errors);
        for (int n : {3, 5, 9}) {
            const bool heldHere = std::find(c.busy.begin(), c.busy.end(), n) != c.busy.end();
            EXPECT_EQ(b.ports.Line(n)->Opens, heldHere ? 1 : 0) << "COM" << n;
        }
        EXPECT_EQ(b.ports.Line(7)->Open, c.found);
    }
    EXPECT_EQ(RecordBeyondPortsText(beyond), "Устройство \"" + beyond + "\" пропущено: его порт не из COM1..COM256.");
}

// `upgrade --all` takes the same devices as the search: not an unplugged one's record, nor one beyond COM256.
TEST(SearchableDevices, OnlyAttachedDevicesOnPortsTheLinkTakes) {
    const std::vector<DeviceOnPort> devices =
        SearchableDevices({Record("Kestravionyx Bootloader (COMx)"), Unplugged("Kestravionyx Bootloader (COM5)"),
                           Record("Kestravionyx Bootloader (COM300)"), Record("Kestravionyx Bootloader (COM256)"),
                           Record("Kestravionyx Bootloader (COM7)")});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].Port, 256);
    EXPECT_EQ(devices[1].Port, 7);
}

// Presence as the device tree tells it: an instance ID among the attached ones, in any letter case; where the
// system cannot tell, the port the record names.
TEST(DevicePresence, TheDeviceTreeDecidesWhereItCanTell) {
    const std::string id = platform::UsbInstanceId("04d8", "000a", "5&10a&0&1");
    EXPECT_EQ(id, "USB\\VID_04D8&PID_000A\\5&10a&0&1");
    const platform::AttachedInstances tree{true, {"USB\\ROOT_HUB30\\4&1&0&0", "USB\\VID_04D8&PID_000A\\5&10A&0&1"}};
    EXPECT_TRUE(platform::InstanceAttached(tree, id, false));
    EXPECT_FALSE(platform::InstanceAttached(tree, platform::UsbInstanceId("04d8", "000a", "5&10a&0&2"), true));
    EXPECT_FALSE(platform::InstanceAttached(tree, "USB\\VID_04D8&PID_000A\\5&10A&0&", true));
    EXPECT_TRUE(platform::InstanceAttached({}, id, true));
    EXPECT_FALSE(platform::InstanceAttached({}, id, false));
}

// The system's lists of its ports: SERIALCOMM's data and the DOS device names, of which only COM1..COM256 count.
TEST(DevicePresence, ComPortNumbersFromTheSystemsLists) {
    EXPECT_EQ(platform::ComPortNumbers({"COM40", "C:", "COM3", "NUL", "COM40", "COM256", "COM257", "COM0", "COM07",
                                        "com5", "COM", "COM4x", "LPT1", "COM1000", "COM9"}),
              (std::vector<int>{3, 9, 40, 256}));
    EXPECT_TRUE(platform::ComPortNumbers({}).empty());
}

TEST(FindDevice, ANonDigitAfterComIsAnInvalidNumber) {
    for (const char* name : {"Kestravionyx Bootloader (COMx)", "Kestravionyx Bootloader COM"}) {
        SCOPED_TRACE(name);
        FindBench b({Record(name), Record("Kestravionyx Bootloader (COM7)")});
        try {
            b.jobs->FindDevice();
            ADD_FAILURE() << "accepted";
        } catch (const KXError& e) {
            EXPECT_NE(std::string(e.what()).find("Неверный номер COM-порта"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
        EXPECT_TRUE(b.ui.Messages.empty());
        EXPECT_FALSE(b.ports.Line(7)->Open);
    }
}

// The selection that the search and `kxctl upgrade --all` share: the maker's records naming a port, in order.
TEST(DevicesOnPorts, KeepsTheMakersRecordsThatNameAPortInTheirOrder) {
    const std::vector<platform::UsbDeviceRecord> records = {
        Record("Other Maker Serial (COM3)"),      // another maker
        Record("Kestravionyx Bootloader (COM9)"), //
        Record("Kestravionyx Bootloader"),        // no port named
        Record("Kestravionyx Bootloader (COM0)"), // names no port
        Record("Kestravionyx COM Port (COM5)"),   // the first "COM" counts: no digit after it
        Record("Kestravionyx Bootloader (COM12)"),
    };
    const std::vector<DeviceOnPort> devices = DevicesOnPorts(records);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].Port, 9);
    EXPECT_EQ(devices[0].Record.InstanceName, "inst-Kestravionyx Bootloader (COM9)");
    EXPECT_EQ(devices[1].Port, -1);
    EXPECT_EQ(devices[1].Record.FriendlyName, "Kestravionyx COM Port (COM5)");
    EXPECT_EQ(devices[2].Port, 12);
}

// What a search that found nothing tells of: attached records of the pair without the maker's name that name a
// port the link has. The search itself still takes none of them.
TEST(FindDevice, TellsOfAttachedRecordsWithoutTheMakersName) {
    auto detached = Record("USB Serial Device (COM9)");
    detached.Present = false;
    const std::vector<platform::UsbDeviceRecord> records = {
        Record("USB Serial Device (COM5)"),
        detached,                                         // unplugged: its record stays on Windows
        Record("Последовательное устройство USB (COM3)"), // the driver's name in Russian
        Record("USB Serial Device (COM257)"),             // beyond the link's ports
        Record("USB Serial Device (COM0)"),
        Record("USB Serial Device"),              // names no port
        Record("Kestravionyx Bootloader (COM7)"), // the maker's, its port held
    };
    FindBench b(records, {7});
    EXPECT_FALSE(b.jobs->FindDevice());
    EXPECT_EQ(b.ui.Texts(RecordingUI::Kind::Error), std::vector<std::string>{MsgNoDevice});
    ASSERT_EQ(b.jobs->NamelessSeen.size(), 2u);
    EXPECT_EQ(b.jobs->NamelessSeen[0].Port, 5);
    EXPECT_EQ(b.jobs->NamelessSeen[0].Record.FriendlyName, "USB Serial Device (COM5)");
    EXPECT_EQ(b.jobs->NamelessSeen[1].Port, 3);

    const std::string text = NamelessDeviceText(b.jobs->NamelessSeen[0], "kxctl --port 5 identify");
    EXPECT_EQ(text.rfind("на COM5 есть устройство USB 04D8:000A без имени изготовителя", 0), 0u) << text;
    EXPECT_NE(text.find("; если это МК: kxctl --port 5 identify"), std::string::npos) << text;

    // A search that finds the device, or none at all, leaves nothing to tell.
    FindBench found({Record("USB Serial Device (COM5)"), Record("Kestravionyx Bootloader (COM7)")});
    EXPECT_TRUE(found.jobs->FindDevice());
    EXPECT_TRUE(found.jobs->NamelessSeen.empty());
}

} // namespace

// kxctl without --port under Wine: the device is found from the registry's USB records, as on Windows. The
// records are written with Wine's own "reg" tool; the emulator is COM7 of the prefix.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/BootCommands.h"
#include "app/Maintenance.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"

namespace {

namespace fs = std::filesystem;

const std::string UsbKey = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04d8&Pid_000a";

class RegistrySearch : public ::testing::Test {
protected:
    kxtest::EmuProcess emu;

    void SetUp() override {
        if (!KxctlUnderWine())
            GTEST_SKIP() << "the registry search is the Windows kxctl's; run with KX_WINE_PREFIX and KXCTL_COMMAND";
        Reg({"delete", UsbKey, "/f"});
    }
    void TearDown() override {
        if (KxctlUnderWine())
            Reg({"delete", UsbKey, "/f"});
    }
    int Reg(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KxctlCommand().front(), "reg"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunQuietly(argv);
    }
    // A device instance; an empty name adds the key without a "FriendlyName".
    void Record(const std::string& instance, const std::string& friendlyName) {
        const std::string key = UsbKey + "\\" + instance;
        if (friendlyName.empty())
            ASSERT_EQ(Reg({"add", key, "/f"}), 0);
        else
            ASSERT_EQ(Reg({"add", key, "/v", "FriendlyName", "/t", "REG_SZ", "/d", friendlyName, "/f"}), 0);
    }
};

// Records in enumeration order: a device unplugged since (its COM9 is absent), another maker's device on the
// emulator's port, then the right one.
TEST_F(RegistrySearch, TakesTheFirstRecordOfTheMakerWhosePortIsFree) {
    ASSERT_TRUE(emu.Start({"--device-type", "9"})) << emu.Error();
    KxctlPort(emu.Path());
    Record("5&10a&0&1", "Kestravionyx USB Bootloader (COM9)");
    Record("5&10a&0&2", "Other Maker USB Serial (COM7)");
    Record("5&10a&0&3", "Kestravionyx USB Bootloader (COM7)");

    const KxctlResult run = RunKxctl({"identify"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Out.find("тип МК: 9"), std::string::npos) << run.Out;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    ASSERT_FALSE(emu.State().Requests.empty());
    EXPECT_EQ(emu.State().Requests[0].Command(), cmdIdentify);
}

// A laptop that has seen many devices numbers the next one past COM32: the search finds it there, and the number
// reaches it by hand too.
TEST_F(RegistrySearch, ADeviceAtCom40IsFoundAndReachedByItsNumber) {
    ASSERT_TRUE(emu.Start({"--device-type", "9"})) << emu.Error();
    const fs::path com40 = fs::path(std::getenv("KX_WINE_PREFIX")) / "dosdevices" / "com40";
    std::error_code ec;
    fs::remove(com40, ec);
    fs::create_symlink(emu.Path(), com40);
    Record("5&10a&0&1", "Kestravionyx USB Bootloader (COM40)");

    const KxctlResult search = RunKxctl({"identify"});
    const KxctlResult byHand = RunKxctl({"--port", "40", "identify"});
    const KxctlResult ports = RunKxctl({"ports"});
    fs::remove(com40, ec);
    EXPECT_EQ(search.ExitCode, 0) << search.Err;
    EXPECT_NE(search.Out.find("тип МК: 9"), std::string::npos) << search.Out;
    EXPECT_EQ(byHand.ExitCode, 0) << byHand.Err;
    EXPECT_NE(byHand.Out.find("тип МК: 9"), std::string::npos) << byHand.Out;
    // The ports there are, not a fixed range: COM40 with the device on it, no COM39 line.
    EXPECT_TRUE(std::regex_search(ports.Out, std::regex("(^|\\n)COM40 [^\\n]*свободен  МК"))) << ports.Out;
    EXPECT_EQ(ports.Out.find("COM39 "), std::string::npos) << ports.Out;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(emu.State().Requests.size(), 2u);
}

// Windows' own driver names the device "USB Serial Device (COMn)": the search passes it over, and says where it is
// and how to go on; an unplugged one (its record stays, its port is gone) is not mentioned. The port list names it.
TEST_F(RegistrySearch, ARecordWithoutTheMakersNameIsOfferedByItsPort) {
    ASSERT_TRUE(emu.Start({"--device-type", "9"})) << emu.Error();
    KxctlPort(emu.Path());
    Record("5&10a&0&1", "USB Serial Device (COM9)");
    Record("5&10a&0&2", "USB Serial Device (COM7)");

    const KxctlResult search = RunKxctl({"identify"});
    EXPECT_EQ(search.ExitCode, 4) << search.Err;
    const std::vector<std::string> expected = {
        MsgNoDevice, "на COM7 есть устройство USB 04D8:000A без имени изготовителя (драйвер Windows); если это МК: "
                     "kxctl --port 7 identify"};
    EXPECT_EQ(search.ErrLines(), expected);

    const KxctlResult ports = RunKxctl({"ports"});
    EXPECT_NE(ports.Out.find("  USB 04D8:000A без имени изготовителя: \"USB Serial Device (COM7)\"\n"),
              std::string::npos)
        << ports.Out;
    EXPECT_EQ(ports.Out.find("COM9)\""), std::string::npos) << ports.Out;

    // The way on works.
    const KxctlResult byHand = RunKxctl({"--port", "7", "identify"});
    EXPECT_EQ(byHand.ExitCode, 0) << byHand.Err;
    EXPECT_NE(byHand.Out.find("тип МК: 9"), std::string::npos) << byHand.Out;
}

// The computer check reads the same records and the system: the maker's device on the emulator's COM7, the Windows
// version, the COM ports that exist; a record of the vendor and product under Windows' own driver (no maker's name)
// whose COM5 is not there is a device that has gone, and is not mentioned. Its result as JSON, as a station would
// read it.
TEST_F(RegistrySearch, DoctorReadsTheRecordsAndTheSystem) {
    ASSERT_TRUE(emu.Start()) << emu.Error();
    KxctlPort(emu.Path());
    Record("5&10a&0&1", "USB Serial Device (COM5)");
    Record("5&10a&0&2", "Kestravionyx USB Bootloader (COM7)");

    const KxctlResult run = RunKxctl({"--json", "--journal", "", "doctor"});
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_TRUE(emu.State().Requests.empty()) << "the check never talks to the device";
    const nlohmann::json result = nlohmann::json::parse(run.Out.substr(run.Out.find('\n') + 1), nullptr, false);
    ASSERT_TRUE(result.is_object()) << run.Out;
    std::map<std::string, std::pair<bool, std::string>> checks; // text -> ok, fix
    bool allFine = true;
    for (const nlohmann::json& c : result["checks"]) {
        checks[c["text"]] = {c["ok"], c["fix"]};
        allFine = allFine && c["ok"].get<bool>();
    }
    // 0 when every check is fine, 1 otherwise, in the exit code and in the result.
    EXPECT_EQ(run.ExitCode, allFine ? 0 : 1) << run.Err;
    EXPECT_EQ(result["exit_code"], run.ExitCode);
    const auto starting = [&checks](const std::string& text) {
        const auto at = checks.lower_bound(text);
        return at != checks.end() && at->first.rfind(text, 0) == 0 ? at : checks.end();
    };
    const auto device = starting("МК 5&10a&0&2 на COM7");
    ASSERT_NE(device, checks.end()) << run.Out;
    EXPECT_TRUE(device->second.first) << device->first;
    EXPECT_EQ(starting("на COM5"), checks.end()) << run.Out;
    const auto windows = starting("Windows ");
    ASSERT_NE(windows, checks.end()) << run.Out;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(windows->first.at(8)))) << windows->first;
    // Wine's device names are those of the ports there were when its server started (the emulator's COM7 came
    // later): the list is checked for its form.
    const auto ports = starting("COM-порты в системе: ");
    ASSERT_NE(ports, checks.end()) << run.Out;
    EXPECT_TRUE(std::regex_match(ports->first, std::regex("COM-порты в системе: (нет|COM[0-9]+(, COM[0-9]+)*)")))
        << ports->first;
}

struct BadRecord {
    const char* Name;
    std::string FriendlyName; // empty: the key has no such value
    int ExitCode;
    std::string LastErrLine; // contained in the last line on stderr
};

void PrintTo(const BadRecord& c, std::ostream* os) {
    *os << c.Name;
}

class RegistryBadRecord : public RegistrySearch, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(RegistryBadRecord, EndsWithTheLinuxMessageAndExitCode) {
    const BadRecord& c = GetParam();
    ASSERT_TRUE(emu.Start()) << emu.Error();
    KxctlPort(emu.Path());
    Record("5&10a&0&1", c.FriendlyName);

    const KxctlResult run = RunKxctl({"identify"});
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_NE(run.LastErrLine().find(c.LastErrLine), std::string::npos) << run.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_TRUE(emu.State().Requests.empty());
}

const BadRecord badRecords[] = {
    {"NoFriendlyName", "", 4, MsgNoDevice},
    // Beyond the ports Windows numbers: passed over (and named where the system can tell that it is attached).
    {"PortBeyond256", "Kestravionyx USB Bootloader (COM300)", 4, MsgNoDevice},
};

INSTANTIATE_TEST_SUITE_P(Registry, RegistryBadRecord, ::testing::ValuesIn(badRecords),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace

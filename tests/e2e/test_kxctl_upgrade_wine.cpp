// kxctl.exe upgrade under Wine played as Windows behaves: the device's USB record stays in the registry through
// its restart (Windows keeps the records of unplugged devices); only its COM port goes away and comes back,
// perhaps under another number, with the record's friendly name naming the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/KestFile.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestImages.h"

namespace {

namespace fs = std::filesystem;

const std::string UsbKey = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04d8&Pid_000a";
const std::string Instance = "5&10a&0&1";
const std::string OldFat = "2:128,40;400,20";
const std::string NewFat = "3:200,40;300,24;500,64";

class WineUpgrade : public ::testing::Test {
protected:
    kxtest::EmuProcess emu;
    kxtest::TempFolder folder;
    std::string link; // the emulator's own link to its terminal: there while the device is plugged in
    std::string rom;
    int pluggedAs = 0; // the COM number the device has now, 0 while it is away
    int restarts = 0;

    void SetUp() override {
        if (!KxctlUnderWine())
            GTEST_SKIP() << "Windows' device records: run with KX_WINE_PREFIX and KXCTL_COMMAND";
        Reg({"delete", UsbKey, "/f"});
        Unplug(7);
        Unplug(8);
        link = (folder.Path() / "port").string();
        std::vector<std::string> device{"--fat", OldFat, "--link", link, "--replug-after-finish", "1"};
        device.insert(device.end(), {"--fat-after", NewFat});
        if (RestartsAtOnce())
            device.push_back("--restart-at-once");
        ASSERT_TRUE(emu.Start(device)) << emu.Error();
        rom = (folder.Path() / "fw.rom").string();
        std::vector<uint8_t> image(2 * 4096 + 7, 0x5A);
        const uint8_t trailer[7] = {5, 0x34, 0x12, 0x00, 0x00, 0x00, 0x9D}; // device type 5, as the emulator's
        std::copy(trailer, trailer + 7, image.end() - 7);
        WriteBytes(rom, image);
    }
    // The device restarts as soon as its finish reply is out, whether or not kxctl has let go of the port.
    virtual bool RestartsAtOnce() const { return false; }
    void TearDown() override {
        if (!KxctlUnderWine())
            return;
        Reg({"delete", UsbKey, "/f"});
        Unplug(7);
        Unplug(8);
    }

    int Reg(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KxctlCommand().front(), "reg"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunQuietly(argv);
    }
    void Record(int com) {
        ASSERT_EQ(Reg({"add", UsbKey + "\\" + Instance, "/v", "FriendlyName", "/t", "REG_SZ", "/d",
                       "Kestravionyx USB Bootloader (COM" + std::to_string(com) + ")", "/f"}),
                  0);
    }
    static fs::path DosDevice(int com) {
        return fs::path(std::getenv("KX_WINE_PREFIX")) / "dosdevices" / ("com" + std::to_string(com));
    }
    void Plug(int com) {
        fs::create_symlink(link, DosDevice(com));
        pluggedAs = com;
    }
    static void Unplug(int com) {
        std::error_code ec;
        fs::remove(DosDevice(com), ec);
    }

    // Plays Windows around the emulator's restart: the COM port goes while the device is away, and comes back
    // as `backAs`, the record renamed first when the number changes. The record itself never goes.
    KxctlOptions FollowTheDevice(int backAs) {
        KxctlOptions options;
        options.WhileRunning = [this, backAs] {
            std::error_code ec;
            const bool there = fs::exists(link, ec);
            if (!there && pluggedAs != 0) {
                Unplug(pluggedAs);
                pluggedAs = 0;
            } else if (there && pluggedAs == 0) {
                if (backAs != 7)
                    Record(backAs);
                Plug(backAs);
                ++restarts;
            }
        };
        return options;
    }

    // Found by its USB record, which stays through the restart, on COM7 before and after.
    void UpgradeFoundByItsRecord() {
        Record(7);
        Plug(7);
        ExpectRestored(RunKxctl({"upgrade", rom, "--yes", "--backup-dir", folder.String(), "--replug-timeout", "30"},
                                FollowTheDevice(7)));
    }
    void UpgradeOnAPortGivenByHand() {
        Plug(7);
        ExpectRestored(RunKxctl(
            {"--port", "7", "upgrade", rom, "--yes", "--backup-dir", folder.String(), "--replug-timeout", "30"},
            FollowTheDevice(7)));
    }

    void ExpectRestored(const KxctlResult& run) {
        ASSERT_TRUE(emu.Stop()) << emu.Error();
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        EXPECT_NE(run.Out.find("Готово: тип 5"), std::string::npos) << run.Out << run.Err;
        EXPECT_EQ(restarts, 1);
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(folder.Path()))
            if (e.path().extension() == ".kest")
                files.push_back(e.path().string());
        ASSERT_EQ(files.size(), 1u);
        const std::vector<uint8_t> backup = Scramble(ReadBytes(files[0]));
        const std::vector<uint8_t>& settings = emu.State().Settings;
        EXPECT_TRUE(kxtest::HoldsBackup(settings, backup, 2));
    }
};

TEST_F(WineUpgrade, TheRecordStaysAndThePortComesBack) {
    UpgradeFoundByItsRecord();
}

// Also: the settings folder has a Cyrillic name, which no ANSI code page of the prefix can hold.
TEST_F(WineUpgrade, TheDeviceComesBackOnAnotherPort) {
    const fs::path settings = folder.Path() / fs::u8path("\xd0\x9d\xd0\xb0\xd1\x81\xd1\x82\xd1\x80\xd0\xbe"
                                                         "\xd0\xb9\xd0\xba\xd0\xb8 \xd0\x9c\xd0\x9a"); // Настройки МК
    fs::create_directories(settings);
    Record(7);
    Plug(7);
    const KxctlResult run = RunKxctl(
        {"upgrade", rom, "--yes", "--backup-dir", settings.string(), "--replug-timeout", "30"}, FollowTheDevice(8));
    ExpectRestored(run);
    // "Файл настроек: <folder>\...": the whole path as Windows names it (Wine's drive Z: is /), on stdout.
    const std::string said =
        "\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb \xd0\xbd\xd0\xb0\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba: ";
    std::string whole = "Z:" + settings.string() + "/";
    std::replace(whole.begin(), whole.end(), '/', '\\');
    EXPECT_NE((run.Out + run.Err).find(said + whole), std::string::npos) << run.Out << run.Err;
}

// A port given by hand is followed through the probe of that COM port.
TEST_F(WineUpgrade, APortGivenByHandIsFollowed) {
    UpgradeOnAPortGivenByHand();
}

// Its line hangs up under kxctl.exe as soon as the finish reply is out (the reply sometimes lost with it), and its
// COM7 may be back before the wait first looks.
class WineUpgradeAtOnce : public WineUpgrade {
protected:
    bool RestartsAtOnce() const override { return true; }
};

TEST_F(WineUpgradeAtOnce, APortGivenByHandIsFollowed) {
    UpgradeOnAPortGivenByHand();
}

TEST_F(WineUpgradeAtOnce, TheRecordStaysAndThePortComesBack) {
    UpgradeFoundByItsRecord();
}

} // namespace

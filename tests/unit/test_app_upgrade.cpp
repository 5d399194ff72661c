// The guarded upgrade against the in-process device: backup, firmware, the device's return, restore.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/KestFile.h"
#include "app/Upgrade.h"
#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "platform/FakeClock.h"
#include "tests/support/RecordingUI.h"
#include "tests/support/TempFolder.h"
#include "util/FileIO.h"
#include "util/KXError.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t DeviceType = 5;
constexpr uint16_t VersionWord = 0x1234;

std::vector<uint8_t> Rom(size_t pages, uint8_t deviceType) {
    std::vector<uint8_t> bytes(pages * 4096 + 7, 0x5A);
    const uint8_t trailer[7] = {deviceType, VersionWord & 0xFF, VersionWord >> 8, 0x00, 0x00, 0x00, 0x9D};
    std::copy(trailer, trailer + 7, bytes.end() - 7);
    return bytes;
}

// A watch that plays the device's restart: gone at the first look, back (as the new firmware) at the next.
struct ReplugWatch : IReturnWatch {
    emu::TEmuDevice& Device;
    std::vector<emu::FatEntry> NewFat;
    int Looks = 0;
    int* Counted = nullptr; // outlives the watch, which goes with the run
    bool Comes = true;
    int NewType = -1;
    ReplugWatch(emu::TEmuDevice& device, std::vector<emu::FatEntry> fat) : Device(device), NewFat(std::move(fat)) {}
    std::string Describe() const override { return "test"; }
    bool Returned() override {
        if (Counted)
            ++*Counted;
        if (++Looks == 2 && Comes) {
            Device.Restart(static_cast<int32_t>(NewFat.size()), NewFat);
            if (NewType >= 0)
                Device.DeviceType = static_cast<uint8_t>(NewType);
        }
        return Comes && Looks >= 2;
    }
};

struct UpgradeFixture : ::testing::Test {
    RecordingUI ui;
    platform::FakeClock clock;
    emu::LoopbackPortProvider ports{clock};
    emu::TEmuDevice device;
    std::unique_ptr<TKX_RS> link;
    TGivenFiles files;
    std::unique_ptr<TMaintenance> jobs;
    std::unique_ptr<TUpgrade> upgrade;
    kxtest::TempFolder temp{"kx-upgrade"};
    fs::path folder = temp.Path();
    int looks = 0; // of the watch made by the run
    std::vector<emu::FatEntry> newFat{{200, 40}, {300, 24}, {500, 64}};

    void SetUp() override {
        device.SetFat(2, {{128, 40}, {400, 20}});
        ports.Attach(7, &device);
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        jobs = std::make_unique<TMaintenance>(*link, files);
        jobs->ListDevices = [] {
            return std::vector<platform::UsbDeviceRecord>{{"1-2", "Kestravionyx Bootloader (COM7)"}};
        };
        upgrade = std::make_unique<TUpgrade>(*link, *jobs, files);
        upgrade->MakeWatch = [this] {
            auto w = std::make_unique<ReplugWatch>(device, newFat);
            w->Counted = &looks;
            return w;
        };
        ui.Answers = {true, true, true};
    }

    UpgradeOptions Options(const std::vector<uint8_t>& rom) {
        WriteFileAtomically((folder / "fw.rom").string(), rom);
        UpgradeOptions o;
        o.Firmware = (folder / "fw.rom").string();
        o.BackupFolder = folder.string();
        o.ReplugTimeoutSeconds = 5;
        return o;
    }
};

TEST_F(UpgradeFixture, RestoresTheBackupOntoTheNewRecordTable) {
    const std::vector<uint8_t> before = device.Settings();
    const UpgradeReport report = upgrade->Run(Options(Rom(2, DeviceType)));
    ASSERT_EQ(report.Result.Result, StepResult::Done) << report.Error << report.Result.Message;
    EXPECT_EQ(device.Flash().size(), 2u);

    // What Step 3 would write from the backup onto the new table, and nothing was asked.
    const std::vector<uint8_t> backup = Scramble(ReadWholeFile(report.SettingsFile, FileKind::Settings));
    EXPECT_EQ(backup, std::vector<uint8_t>(before.begin() + 32, before.end()));
    const std::vector<uint8_t> fat(device.Settings().begin() + 32, device.Settings().begin() + 32 + DeviceFatSize);
    const std::vector<RecordWrite> plan = PlanRestore(backup, fat);
    ASSERT_EQ(plan.size(), 2u);
    for (const RecordWrite& w : plan)
        EXPECT_TRUE(std::equal(backup.begin() + static_cast<long>(w.SourceOffset),
                               backup.begin() + static_cast<long>(w.SourceOffset + w.Length),
                               device.Settings().begin() + w.DeviceOffset))
            << "record " << w.Record;
    EXPECT_EQ(report.Records, 2u);
    EXPECT_EQ(report.Bytes, plan[0].Length + plan[1].Length);
    for (const auto& m : ui.Messages)
        EXPECT_NE(m.What, RecordingUI::Kind::Question) << m.Text;
}

TEST_F(UpgradeFixture, ADeviceThatNeverComesBackLeavesTheBackup) {
    upgrade->MakeWatch = [this] {
        auto w = std::make_unique<ReplugWatch>(device, newFat);
        w->Comes = false;
        return w;
    };
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    EXPECT_TRUE(report.TimedOut);
    ASSERT_FALSE(report.SettingsFile.empty());
    EXPECT_EQ(ReadWholeFile(report.SettingsFile, FileKind::Settings).size(), 4064u);
    EXPECT_GE(clock.Slept(), 5000u); // the whole time given was waited, on the device's clock
}

TEST_F(UpgradeFixture, AnImageForAnotherDeviceIsRefusedBeforeAnythingIsWritten) {
    EXPECT_THROW(upgrade->Run(Options(Rom(1, DeviceType + 1))), KXError);
    EXPECT_TRUE(device.Flash().empty());
    EXPECT_TRUE(device.Records().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1); // the image only
}

TEST_F(UpgradeFixture, AFailedFlashStopsBeforeTheWaitWithTheBackupIntact) {
    device.Faults.ProgramResults = {{0, 3}, {0, 3}, {0, 3}};
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    EXPECT_EQ(report.Result.Result, StepResult::Failed);
    EXPECT_EQ(looks, 0);
    EXPECT_EQ(ReadWholeFile(report.SettingsFile, FileKind::Settings).size(), 4064u);
}

TEST_F(UpgradeFixture, ADeviceOfAnotherTypeComingBackGetsNoSettings) {
    upgrade->MakeWatch = [this] {
        auto w = std::make_unique<ReplugWatch>(device, newFat);
        w->NewType = DeviceType + 1;
        return w;
    };
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    EXPECT_EQ(report.Result.Result, StepResult::Failed);
    EXPECT_NE(report.Error.find("другого типа"), std::string::npos) << report.Error;
    // Only the firmware's reset marker went into block 0; no settings record was opened after the restart.
    for (const auto& r : device.Records()) {
        if (r.What != emu::RecordEvent::Write) {
            EXPECT_EQ(r.First, 0) << "record at " << r.First;
        }
    }
    EXPECT_EQ(ReadWholeFile(report.SettingsFile, FileKind::Settings).size(), 4064u);
}

// Two devices of the kind: the one upgraded comes back on another port, and the other one gets nothing.
TEST_F(UpgradeFixture, TheDeviceIsFollowedByItsUsbInstanceToItsNewPort) {
    emu::TEmuDevice other;
    other.SetFat(1, {{128, 40}});
    ports.Attach(8, &other);
    ports.Attach(9, &device).Available = false;
    enum { Both, Gone, Back } phase = Both;
    int looksWhileGone = 0;
    jobs->ListDevices = [&] {
        std::vector<platform::UsbDeviceRecord> records{{"B", "Kestravionyx Bootloader (COM8)"}};
        if (phase == Gone && ++looksWhileGone == 3) {
            device.Restart(static_cast<int32_t>(newFat.size()), newFat);
            ports.Line(7)->Available = false;
            ports.Line(9)->Available = true;
            phase = Back;
        }
        if (phase == Both)
            records.insert(records.begin(), {"A", "Kestravionyx Bootloader (COM7)"});
        if (phase == Back)
            records.push_back({"A", "Kestravionyx Bootloader (COM9)"});
        return records;
    };
    link->OnFrame = [&](bool sent, const uint8_t* frame, size_t) {
        if (sent && frame[4] == emu::cmdFinish)
            phase = Gone;
    };
    upgrade->MakeWatch = nullptr;

    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    ASSERT_EQ(report.Result.Result, StepResult::Done) << report.Error << report.Result.Message;
    EXPECT_EQ(report.Instance, "A");
    EXPECT_EQ(report.Records, 2u);
    EXPECT_EQ(link->PortNumber, 9);
    EXPECT_TRUE(other.Records().empty());
    EXPECT_TRUE(other.Flash().empty());
}

} // namespace

namespace {

// On a line that stays, the watch asks the device itself whether it restarted; it does so at every tenth look
// only, and a device that went silent once counts as back at the next look at its path.
TEST(PathReturnWatch, AsksADeviceOnALineThatStaysAtEveryTenthLook) {
    kxtest::TempFolder temp{"kx-watch"};
    const std::string path = temp / "ttyACM0";
    std::ofstream(path).put('\n');
    int asked = 0;
    bool answers = true;
    PathReturnWatch watch(path, [&] {
        ++asked;
        return answers;
    });
    for (int look = 0; look < 25; ++look)
        EXPECT_FALSE(watch.Returned()) << look;
    EXPECT_EQ(asked, 3); // looks 0, 10 and 20

    answers = false;
    for (int look = 25; look < 30; ++look)
        EXPECT_FALSE(watch.Returned()) << look;
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(watch.Returned()); // look 30 asks: the device is silent
    EXPECT_EQ(asked, 4);
    EXPECT_TRUE(watch.Returned());
}

TEST(PathReturnWatch, APathThatGoesAndComesBackNeedsNoQuestion) {
    kxtest::TempFolder temp{"kx-watch"};
    const std::string path = temp / "ttyACM0";
    int asked = 0;
    PathReturnWatch watch(path, [&] {
        ++asked;
        return true;
    });
    EXPECT_FALSE(watch.Returned()); // gone
    std::ofstream(path).put('\n');
    EXPECT_TRUE(watch.Returned());
    EXPECT_EQ(asked, 0);
}

} // namespace

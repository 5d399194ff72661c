// The guarded upgrade against the in-process device: backup, firmware, the device's return, restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/BootCommands.h"
#include "app/KestFile.h"
#include "app/Upgrade.h"
#include "app/UpgradeState.h"
#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "platform/FakeClock.h"
#include "tests/support/AwakeRecorder.h"
#include "tests/support/RecordingUI.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestImages.h"
#include "util/FileIO.h"
#include "util/Hex.h"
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
    int NewWord = -1;         // the version word the new firmware reports
    bool SilentAfter = false; // back on the line, but answering nothing
    ReplugWatch(emu::TEmuDevice& device, std::vector<emu::FatEntry> fat) : Device(device), NewFat(std::move(fat)) {}
    std::string Describe() const override { return "test"; }
    bool Returned() override {
        if (Counted)
            ++*Counted;
        if (++Looks == 2 && Comes) {
            Device.Restart(static_cast<int32_t>(NewFat.size()), NewFat);
            if (NewType >= 0)
                Device.DeviceType = static_cast<uint8_t>(NewType);
            if (NewWord >= 0)
                Device.VersionWord = static_cast<uint16_t>(NewWord);
            Device.Faults.Silent = SilentAfter;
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

    // From now on the command code of every request sent goes into `commands`.
    void RecordCommandsInto(std::vector<uint8_t>& commands) {
        link->OnFrame = [&commands](bool sent, const uint8_t* frame, size_t) {
            if (sent)
                commands.push_back(frame[4]);
        };
    }

    void SetUp() override {
        device.SetFat(2, {{128, 40}, {400, 20}});
        ports.Attach(7, &device);
        link = std::make_unique<TKX_RS>(nullptr, nullptr, TLinkPlatform{&ports, &clock});
        jobs = std::make_unique<TMaintenance>(*link, files);
        jobs->ListDevices = [] {
            return std::vector<platform::UsbDeviceRecord>{{"1-2", "Kestravionyx Bootloader (COM7)"}};
        };
        upgrade = std::make_unique<TUpgrade>(*link, *jobs, files);
        WatchWith([](ReplugWatch&) {});
        ui.Answers = {true, true, true};
    }

    // The runs from now on watch the return with a ReplugWatch that `set` has set (its looks counted in `looks`).
    void WatchWith(std::function<void(ReplugWatch&)> set) {
        upgrade->MakeWatch = [this, set] {
            auto w = std::make_unique<ReplugWatch>(device, newFat);
            w->Counted = &looks;
            set(*w);
            return w;
        };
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
    ASSERT_EQ(report.Result.Result, StepResult::Done) << report.Result.Message;
    EXPECT_EQ(device.Flash().size(), 2u);

    // What Step 3 would write from the backup onto the new table, and nothing was asked.
    const std::vector<uint8_t> backup = Scramble(ReadWholeFile(report.Result.SettingsFile, FileKind::Settings));
    EXPECT_EQ(backup, std::vector<uint8_t>(before.begin() + 32, before.end()));
    EXPECT_TRUE(kxtest::HoldsBackup(device.Settings(), backup, 2));
    const std::vector<uint8_t> fat(device.Settings().begin() + 32, device.Settings().begin() + 32 + DeviceFatSize);
    const std::vector<RecordWrite> plan = PlanRestore(backup, fat);
    EXPECT_EQ(report.Records, 2u);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(report.Bytes, plan[0].Length + plan[1].Length);
    for (const auto& m : ui.Messages)
        EXPECT_NE(m.What, RecordingUI::Kind::Question) << m.Text;
}

// One hold spans the run, the wait between the steps too; each step's own hold nests inside it.
TEST_F(UpgradeFixture, TheComputerIsKeptAwakeFromTheFirstRequestToTheLast) {
    size_t requests = 0;
    link->OnFrame = [&requests](bool out, const uint8_t*, size_t) { requests += out ? 1 : 0; };
    kxtest::AwakeRecorder awake([&requests] { return requests; });
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    ASSERT_EQ(report.Result.Result, StepResult::Done) << report.Result.Message;
    ASSERT_GE(awake.Events.size(), 2u);
    EXPECT_EQ(awake.Events.front().Change, +1);
    EXPECT_EQ(awake.Events.front().Probe, 0u);
    EXPECT_EQ(awake.Events.back().Change, -1);
    EXPECT_EQ(awake.Events.back().Probe, requests);
    int depth = 0;
    for (size_t i = 0; i + 1 < awake.Events.size(); ++i) {
        depth += awake.Events[i].Change;
        EXPECT_GT(depth, 0) << "released after event " << i;
    }
    EXPECT_EQ(awake.Depth(), 0);
    EXPECT_GE(looks, 2) << "the wait ran inside the hold";
}

TEST_F(UpgradeFixture, ADeviceThatNeverComesBackLeavesTheBackup) {
    WatchWith([](ReplugWatch& w) { w.Comes = false; });
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    EXPECT_EQ(report.Result.Why, StepResult::NoReturn);
    ASSERT_FALSE(report.Result.SettingsFile.empty());
    EXPECT_EQ(ReadWholeFile(report.Result.SettingsFile, FileKind::Settings).size(), 4064u);
    EXPECT_GE(clock.Slept(), 5000u); // the whole time given was waited, on the device's clock
}

TEST_F(UpgradeFixture, AnImageForAnotherDeviceIsRefusedBeforeAnythingIsWritten) {
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType + 1)));
    EXPECT_EQ(report.Result.Result, StepResult::Failed);
    EXPECT_EQ(report.Result.Kind, ErrorKind::InputFile);
    EXPECT_EQ(report.Result.Why, StepResult::ImageMismatch);
    EXPECT_EQ(report.Result.Message, MsgTypeMismatch);
    EXPECT_FALSE(report.Result.Shown);
    EXPECT_EQ(report.Result.Holds, StepResult::Untouched);
    EXPECT_EQ(report.ImageType, DeviceType + 1);
    EXPECT_EQ(report.DeviceType, DeviceType);
    EXPECT_TRUE(device.Flash().empty());
    EXPECT_TRUE(device.Records().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1); // the image only
}

TEST_F(UpgradeFixture, AFailedFlashStopsBeforeTheWaitWithTheBackupIntact) {
    device.Faults.ProgramResults = {{0, 3}, {0, 3}, {0, 3}};
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    EXPECT_EQ(report.Result.Result, StepResult::Failed);
    EXPECT_EQ(looks, 0);
    EXPECT_EQ(ReadWholeFile(report.Result.SettingsFile, FileKind::Settings).size(), 4064u);
}

TEST_F(UpgradeFixture, ADeviceOfAnotherTypeComingBackGetsNoSettings) {
    WatchWith([](ReplugWatch& w) { w.NewType = DeviceType + 1; });
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    EXPECT_EQ(report.Result.Result, StepResult::Failed);
    EXPECT_NE(report.Result.Message.find("другого типа"), std::string::npos) << report.Result.Message;
    // Only the firmware's reset marker went into block 0; no settings record was opened after the restart.
    for (const auto& r : device.Records()) {
        if (r.What != emu::RecordEvent::Write) {
            EXPECT_EQ(r.First, 0) << "record at " << r.First;
        }
    }
    EXPECT_EQ(ReadWholeFile(report.Result.SettingsFile, FileKind::Settings).size(), 4064u);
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
    ASSERT_EQ(report.Result.Result, StepResult::Done) << report.Result.Message;
    EXPECT_EQ(report.Instance, "A");
    EXPECT_EQ(report.Records, 2u);
    EXPECT_EQ(link->PortNumber, 9);
    EXPECT_TRUE(other.Records().empty());
    EXPECT_TRUE(other.Flash().empty());
}

std::vector<std::string> FilesEndingIn(const fs::path& folder, const std::string& extension) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == extension)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An upgrade whose flash failed leaves its state; the next run on the device takes the settings file from it
// instead of reading the device again, loads the firmware and restores the settings the device had at first.
TEST_F(UpgradeFixture, AFailedFlashIsGoneOnWithFromItsState) {
    const std::vector<uint8_t> before = device.Settings();
    device.Faults.ProgramResults = {{0, 3}, {0, 3}, {0, 3}};
    const UpgradeReport failed = upgrade->Run(Options(Rom(2, DeviceType)));
    ASSERT_EQ(failed.Result.Result, StepResult::Failed);
    EXPECT_EQ(failed.Result.Holds, StepResult::FirmwareIncomplete);
    ASSERT_EQ(failed.StateFile, UpgradeStatePath(failed.Result.SettingsFile));
    const UpgradeState state = ReadUpgradeState(failed.StateFile);
    EXPECT_EQ(state.Reached, UpgradeState::SettingsSaved);
    EXPECT_EQ(state.Instance, "1-2");
    EXPECT_EQ(state.DeviceType, DeviceType);
    EXPECT_EQ(state.VersionWord, VersionWord);

    device.Faults.ProgramResults.clear();
    const size_t readsBefore = device.RequestCount();
    const UpgradeReport resumed = upgrade->Run(Options(Rom(2, DeviceType)));
    ASSERT_EQ(resumed.Result.Result, StepResult::Done) << resumed.Result.Message;
    EXPECT_TRUE(resumed.Resumed);
    EXPECT_EQ(resumed.Result.SettingsFile, failed.Result.SettingsFile);
    EXPECT_GT(device.RequestCount(), readsBefore);
    EXPECT_EQ(device.Flash().size(), 2u);
    // One settings file, no state left, and the records hold what the device had before the first run.
    EXPECT_EQ(FilesEndingIn(folder, ".kest").size(), 1u);
    EXPECT_TRUE(FilesEndingIn(folder, ".upgrade").empty());
    for (const RecordWrite& w : PlanRestore(
             Scramble(ReadWholeFile(resumed.Result.SettingsFile, FileKind::Settings)),
             std::vector<uint8_t>(device.Settings().begin() + 32, device.Settings().begin() + 32 + DeviceFatSize)))
        EXPECT_TRUE(std::equal(before.begin() + w.SourceOffset + 32, before.begin() + w.SourceOffset + 32 + w.Length,
                               device.Settings().begin() + w.DeviceOffset))
            << "record " << w.Record;
}

// Step 1 wrote into Documents on an earlier day and is now kept out of it (the local folder takes its files): the
// unfinished run is found there all the same, and once however many of the folders lead to it.
TEST_F(UpgradeFixture, AnUnfinishedRunIsFoundInEveryFolderStep1MayWriteInto) {
    const fs::path documents = folder / "documents";
    const fs::path local = folder / "local";
    fs::create_directories(documents);
    fs::create_directories(local);
    device.Faults.ProgramResults = {{0, 3}, {0, 3}, {0, 3}};
    UpgradeOptions first = Options(Rom(2, DeviceType));
    first.BackupFolder = documents.string();
    const UpgradeReport failed = upgrade->Run(first);
    ASSERT_EQ(failed.Result.Result, StepResult::Failed);

    device.Faults.ProgramResults.clear();
    UpgradeOptions again = Options(Rom(2, DeviceType));
    again.BackupFolder = local.string();
    again.MoreStateFolders = {documents.string(), (local / ".." / "documents").string(), local.string()};
    const UpgradeReport resumed = upgrade->Run(again);
    ASSERT_EQ(resumed.Result.Result, StepResult::Done) << resumed.Result.Message;
    EXPECT_TRUE(resumed.Resumed);
    EXPECT_EQ(resumed.Result.SettingsFile, failed.Result.SettingsFile);
    EXPECT_TRUE(FilesEndingIn(documents, ".upgrade").empty());
    EXPECT_TRUE(FilesEndingIn(local, ".kest").empty());
}

// Loaded but not restored (the device came back too late): the next run neither reads the reset settings nor
// loads the firmware again; it writes the saved settings.
TEST_F(UpgradeFixture, ARunThatEndedAfterTheFirmwareOnlyRestores) {
    WatchWith([](ReplugWatch& w) { w.Comes = false; });
    const UpgradeReport first = upgrade->Run(Options(Rom(1, DeviceType)));
    ASSERT_EQ(first.Result.Why, StepResult::NoReturn);
    EXPECT_EQ(first.Result.Holds, StepResult::SettingsReset);
    EXPECT_EQ(ReadUpgradeState(first.StateFile).Reached, UpgradeState::FirmwareLoaded);
    device.Restart(static_cast<int32_t>(newFat.size()), newFat); // it comes back later, settings reset

    std::vector<uint8_t> commands;
    RecordCommandsInto(commands);
    const UpgradeReport second = upgrade->Run(Options(Rom(1, DeviceType)));
    ASSERT_EQ(second.Result.Result, StepResult::Done) << second.Result.Message;
    EXPECT_TRUE(second.Resumed);
    EXPECT_EQ(second.Records, 2u);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), emu::cmdLoadChunk), 0);
    // No settings read: the only blocks read are the three of the record table.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), emu::cmdReadBlock), 3);
    EXPECT_EQ(FilesEndingIn(folder, ".kest").size(), 1u);
    EXPECT_TRUE(FilesEndingIn(folder, ".upgrade").empty());
}

// Two unfinished runs of this device: the run stops after identify and names both, as a value the front ends word
// (kxctl with its options, the window as a question); it has read the firmware file and nothing else.
TEST_F(UpgradeFixture, TwoUnfinishedRunsOfThisDeviceAreNamedBoth) {
    device.Faults.ProgramResults = {{0, 3}, {0, 3}, {0, 3}};
    const UpgradeReport failed = upgrade->Run(Options(Rom(1, DeviceType)));
    device.Faults.ProgramResults.clear();
    ASSERT_FALSE(failed.StateFile.empty());
    const fs::path earlier = folder / "earlier";
    fs::create_directory(earlier);
    for (const std::string& file : {failed.Result.SettingsFile, failed.StateFile})
        fs::copy_file(file, earlier / fs::path(file).filename());

    std::vector<uint8_t> commands;
    RecordCommandsInto(commands);
    const UpgradeReport r = upgrade->Run(Options(Rom(1, DeviceType)));
    link->OnFrame = nullptr;
    EXPECT_EQ(r.Result.Result, StepResult::Failed);
    EXPECT_EQ(r.Result.Why, StepResult::SeveralRuns);
    EXPECT_FALSE(r.Result.Shown);
    EXPECT_EQ(r.Result.Kind, ErrorKind::InputFile);
    EXPECT_EQ(r.Result.Next(), StepResult::Nothing);
    const std::vector<std::string> both{failed.StateFile, (earlier / fs::path(failed.StateFile).filename()).string()};
    EXPECT_EQ(r.Result.States, both);
    for (const std::string& state : both)
        EXPECT_NE(r.Result.Message.find(state), std::string::npos) << r.Result.Message;
    EXPECT_EQ(r.Result.Message.find("--"), std::string::npos) << r.Result.Message;
    EXPECT_EQ(commands, std::vector<uint8_t>{emu::cmdIdentify});
    ASSERT_EQ(r.Result.Files.size(), 1u);
    EXPECT_EQ(r.Result.Files[0].Role, "firmware");
    EXPECT_EQ(r.Result.Files[0].Sha256, Sha256Hex(Rom(1, DeviceType)));
}

// A state that cannot be trusted stops the run with what is wrong, before anything but identify is sent; a
// state of another device is none of this run's business; a fresh run reads the settings anew.
TEST_F(UpgradeFixture, StatesThatDoNotFitAreRefusedWithWhatDiffers) {
    device.Faults.ProgramResults = {{0, 3}, {0, 3}, {0, 3}};
    const UpgradeReport failed = upgrade->Run(Options(Rom(1, DeviceType)));
    device.Faults.ProgramResults.clear();
    const std::string statePath = failed.StateFile;
    const std::vector<uint8_t> good = ReadWholeFile(statePath, FileKind::State);
    UpgradeState state = ReadUpgradeState(statePath);

    auto refused = [&](const std::vector<uint8_t>& rom, const std::string& says, const std::string& resume = {}) {
        std::vector<uint8_t> commands;
        RecordCommandsInto(commands);
        UpgradeOptions o = Options(rom);
        o.ResumeState = resume;
        UpgradeReport r;
        try {
            r = upgrade->Run(o);
        } catch (const KXError& e) {
            r.Result.Message = e.what();
            r.Result.Kind = e.Kind();
        }
        EXPECT_EQ(r.Result.Kind, ErrorKind::InputFile);
        EXPECT_NE(r.Result.Message.find(says), std::string::npos) << r.Result.Message;
        EXPECT_EQ(commands, std::vector<uint8_t>(std::count(commands.begin(), commands.end(), emu::cmdIdentify),
                                                 emu::cmdIdentify));
        link->OnFrame = nullptr;
    };

    std::vector<uint8_t> damaged = good;
    damaged[damaged.size() / 2] ^= 1;
    WriteFileAtomically(statePath, damaged);
    refused(Rom(1, DeviceType), "повреждён");

    WriteFileAtomically(statePath, good);
    std::vector<uint8_t> otherFirmware = Rom(1, DeviceType);
    otherFirmware[0] ^= 1;
    refused(otherFirmware, "файл прошивки");
    refused(otherFirmware, "другого файла прошивки", statePath);

    state.Instance = "9-9";
    WriteUpgradeState(statePath, state);
    refused(Rom(1, DeviceType), "USB-устройство: 9-9 / 1-2", statePath);
    // Found in the folder, another device's state is passed by, even one whose settings file has gone: this device
    // is backed up as usual.
    state.SettingsFile = "gone.kest";
    WriteUpgradeState(statePath, state);
    const UpgradeReport other = upgrade->Run(Options(Rom(1, DeviceType)));
    EXPECT_EQ(other.Result.Result, StepResult::Done) << other.Result.Message;
    EXPECT_FALSE(other.Resumed);
    EXPECT_TRUE(fs::exists(statePath));

    state.Instance = "1-2";
    state.SettingsFile = fs::path(failed.Result.SettingsFile).filename().string();
    WriteUpgradeState(statePath, state);
    UpgradeOptions fresh = Options(Rom(1, DeviceType));
    fresh.Fresh = true;
    const UpgradeReport anew = upgrade->Run(fresh);
    ASSERT_EQ(anew.Result.Result, StepResult::Done) << anew.Result.Message;
    EXPECT_FALSE(anew.Resumed);
    EXPECT_NE(anew.Result.SettingsFile, failed.Result.SettingsFile);
    EXPECT_FALSE(fs::exists(statePath)); // passed over and done with
    EXPECT_EQ(FilesEndingIn(folder, ".kest").size(), 3u);
}

// The new firmware reports another version word. A run that goes on after the firmware is in, found in the folder
// or named, takes the device for the state's by its instance and type and says both words: the image is not
// matched against it again.
TEST_F(UpgradeFixture, AfterTheFirmwareANewVersionWordIsNoMismatch) {
    for (const bool named : {false, true}) {
        device.VersionWord = VersionWord;
        WatchWith([](ReplugWatch& w) { w.Comes = false; });
        const UpgradeReport first = upgrade->Run(Options(Rom(1, DeviceType)));
        ASSERT_EQ(first.Result.Why, StepResult::NoReturn);
        device.Restart(static_cast<int32_t>(newFat.size()), newFat);
        device.VersionWord = 0x1240;

        ui.Messages.clear();
        UpgradeOptions again = Options(Rom(1, DeviceType));
        again.ResumeState = named ? first.StateFile : "";
        const UpgradeReport second = upgrade->Run(again);
        ASSERT_EQ(second.Result.Result, StepResult::Done) << second.Result.Message;
        EXPECT_EQ(second.OldVersion, VersionWord);
        EXPECT_EQ(second.NewVersion, 0x1240);
        EXPECT_GT(second.Records, 0u);
        const std::vector<std::string> said = ui.Texts(RecordingUI::Kind::Info);
        EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const std::string& t) {
            return t.find("слово версии до прошивки 0x1234, теперь 0x1240") != std::string::npos;
        })) << named;
        EXPECT_TRUE(FilesEndingIn(folder, ".upgrade").empty());
        for (const std::string& kest : FilesEndingIn(folder, ".kest"))
            fs::remove(folder / kest);
    }
}

// No USB instance: the device came back on another port, and its unfinished run is named with the ways on (the
// settings are not read); two such runs are both named. The state named goes on; a fresh run says that the
// settings it reads may be reset already.
TEST_F(UpgradeFixture, KnownByItsPortAloneItsUnfinishedRunsAreNamed) {
    jobs->AutoSearch = false;
    jobs->ListDevices = nullptr;
    link->PortNumber = 7;
    WatchWith([](ReplugWatch& w) { w.Comes = false; });
    const UpgradeReport first = upgrade->Run(Options(Rom(1, DeviceType)));
    ASSERT_EQ(first.Result.Why, StepResult::NoReturn);
    EXPECT_TRUE(ReadUpgradeState(first.StateFile).Instance.empty());
    device.Restart(static_cast<int32_t>(newFat.size()), newFat);
    ports.Attach(8, &device);
    link->PortNumber = 8;
    upgrade->MakeWatch = nullptr;

    const fs::path other = folder / "other";
    fs::create_directory(other);
    auto refused = [&](const std::vector<std::string>& states) {
        std::vector<uint8_t> commands;
        RecordCommandsInto(commands);
        const UpgradeReport r = upgrade->Run(Options(Rom(1, DeviceType)));
        link->OnFrame = nullptr;
        EXPECT_EQ(r.Result.Kind, ErrorKind::InputFile);
        EXPECT_EQ(r.Result.Why, StepResult::UnknownRuns);
        EXPECT_EQ(r.Result.States, states);
        for (const std::string& state : states)
            EXPECT_NE(r.Result.Message.find(state), std::string::npos) << r.Result.Message;
        // The options that settle it are the front end's to word.
        EXPECT_EQ(r.Result.Message.find("--"), std::string::npos) << r.Result.Message;
        EXPECT_EQ(std::count(commands.begin(), commands.end(), emu::cmdReadBlock), 0);
    };
    refused({first.StateFile});
    // A second device of the type, on another bench port, left its own.
    const std::string second = (other / fs::path(first.StateFile).filename()).string();
    fs::copy_file(first.StateFile, second);
    fs::copy_file(first.Result.SettingsFile, other / fs::path(first.Result.SettingsFile).filename());
    refused({first.StateFile, second});
    EXPECT_EQ(FilesEndingIn(folder, ".kest").size(), 1u);

    UpgradeOptions resume = Options(Rom(1, DeviceType));
    resume.ResumeState = first.StateFile;
    const UpgradeReport resumed = upgrade->Run(resume);
    ASSERT_EQ(resumed.Result.Result, StepResult::Done) << resumed.Result.Message;
    EXPECT_EQ(resumed.Result.SettingsFile, first.Result.SettingsFile);

    ui.Messages.clear();
    UpgradeOptions fresh = Options(Rom(1, DeviceType));
    fresh.Fresh = true;
    const UpgradeReport anew = upgrade->Run(fresh);
    EXPECT_EQ(anew.Result.Result, StepResult::Done) << anew.Result.Message;
    const std::vector<std::string> said = ui.Texts(RecordingUI::Kind::Info);
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& t) {
        return t.find(second) != std::string::npos && t.find("могут быть уже сброшены") != std::string::npos;
    }));
    EXPECT_TRUE(fs::exists(second)); // perhaps the other device's: kept
}

// The new firmware reports a table with no record: nothing is written, the run fails and keeps its state for the
// restore that follows once the device reports its table.
TEST_F(UpgradeFixture, AnEmptyRecordTableAfterTheRestartIsAFailure) {
    newFat.clear();
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    EXPECT_EQ(report.Result.Result, StepResult::Failed);
    EXPECT_EQ(report.Result.Kind, ErrorKind::Link);
    EXPECT_EQ(report.Result.Holds, StepResult::SettingsReset);
    EXPECT_NE(report.Result.Message.find("Ни одна настройка не записана: МК сообщает число записей 0"),
              std::string::npos)
        << report.Result.Message;
    EXPECT_TRUE(fs::exists(report.StateFile));
    EXPECT_EQ(std::count_if(device.Records().begin(), device.Records().end(),
                            [](const emu::RecordEvent& e) { return e.What == emu::RecordEvent::Begin && !e.Implicit; }),
              0);
}

// The backup folder goes (a memory stick pulled) once the firmware is going in: the state cannot be updated, the
// settings are written again where the steps write and restored from there, and the state problem is told.
TEST_F(UpgradeFixture, AStateThatCannotBeWrittenDoesNotStopTheRestore) {
    const fs::path backups = folder / "stick";
    fs::create_directory(backups);
    const fs::path here = fs::current_path();
    const fs::path work = folder / "work";
    fs::create_directory(work);
    fs::current_path(work);
    UpgradeOptions o = Options(Rom(1, DeviceType));
    o.BackupFolder = backups.string();
    std::vector<uint8_t> backup;
    link->OnFrame = [&](bool sent, const uint8_t* frame, size_t) {
        if (sent && frame[4] == emu::cmdLoadChunk && fs::exists(backups)) {
            backup = ReadWholeFile(FilesEndingIn(backups, ".kest").empty()
                                       ? std::string()
                                       : (backups / FilesEndingIn(backups, ".kest")[0]).string(),
                                   FileKind::Settings);
            fs::remove_all(backups);
        }
    };
    const UpgradeReport report = upgrade->Run(o);
    link->OnFrame = nullptr;
    fs::current_path(here);
    ASSERT_EQ(report.Result.Result, StepResult::Done) << report.Result.Message;
    EXPECT_NE(report.StateProblem, "");
    EXPECT_TRUE(fs::equivalent(fs::path(report.Result.SettingsFile).parent_path(), work)) << report.Result.SettingsFile;
    EXPECT_EQ(ReadWholeFile(report.Result.SettingsFile, FileKind::Settings), backup);
    EXPECT_EQ(report.Records, 2u);
}

// Back on the line but silent: the restore's connect gives up at the connect deadline, the state kept.
TEST_F(UpgradeFixture, ADeviceSilentAfterItsReturnEndsAtTheConnectDeadline) {
    jobs->ConnectLimit.TimeoutMs = 1000;
    WatchWith([](ReplugWatch& w) { w.SilentAfter = true; });
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    EXPECT_EQ(report.Result.Result, StepResult::TimedOut);
    EXPECT_EQ(report.Result.Holds, StepResult::SettingsReset);
    EXPECT_TRUE(fs::exists(report.StateFile));
    EXPECT_TRUE(fs::exists(report.Result.SettingsFile));
}

// A device that restarts at once, as its finish request is in or as its reply goes out: its line hangs up under
// the handle, and by the wait's first look it is back behind the same COM name with no node to tell the new line
// from the old (Windows). The hang-up is the sign that it went.
struct HangUpAtFinish : UpgradeFixture, ::testing::WithParamInterface<bool> {};

TEST_P(HangUpAtFinish, IsTheRestartThoughThePortIsBackAtTheFirstLook) {
    const bool afterReply = GetParam();
    emu::LoopbackLine& line = *ports.Line(7);
    bool restarted = false;
    link->OnFrame = [&](bool sent, const uint8_t*, size_t) {
        if (restarted || !device.Finished() || sent == afterReply)
            return;
        restarted = true;
        line.Broken = true; // dead for the handle that holds it
        device.Restart(static_cast<int32_t>(newFat.size()), newFat);
    };
    upgrade->MakeWatch = [&] {
        return std::make_unique<PathReturnWatch>(
            "COM7", [&] { return boot::Answers(*link); },
            [&] {
                line.Broken = false; // the new line behind the name
                return true;
            });
    };
    const UpgradeReport report = upgrade->Run(Options(Rom(1, DeviceType)));
    EXPECT_TRUE(restarted);
    EXPECT_EQ(report.Result.Result, StepResult::Done) << report.Result.Message;
    EXPECT_EQ(report.Records, 2u);
}

INSTANTIATE_TEST_SUITE_P(UpgradeFixture, HangUpAtFinish, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterTheReply" : "BeforeTheReply";
                         });

} // namespace

namespace {

// On a line that stays, the watch asks the device itself whether it restarted, at every tenth look only: a
// device that fell silent is back only once it answers again, so that the wait's own limit still holds for one
// that then goes away for good.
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
    for (int look = 25; look < 45; ++look)
        EXPECT_FALSE(watch.Returned()) << look;
    EXPECT_EQ(asked, 5); // look 30 found it silent, look 40 still

    answers = true;
    for (int look = 45; look < 50; ++look)
        EXPECT_FALSE(watch.Returned()) << look;
    EXPECT_TRUE(watch.Returned()); // look 50 hears it again
    EXPECT_EQ(asked, 6);
}

// A device that went and came back between two looks (the host busy meanwhile) stands behind another node.
TEST(PathReturnWatch, AnotherNodeBehindThePathIsAReturnSeenOrNot) {
    kxtest::TempFolder temp{"kx-watch"};
    const std::string path = temp / "ttyACM0";
    std::ofstream(path).put('\n');
    std::string node = "5:12:34816";
    PathReturnWatch watch(
        path, [] { return true; }, {}, [&] { return node; });
    EXPECT_FALSE(watch.Returned()); // asked: it answers, as before its restart
    EXPECT_FALSE(watch.Returned());
    node = "5:13:34817";
    EXPECT_TRUE(watch.Returned());
}

// Silent first, then gone: back once the path is there again, without another question.
TEST(PathReturnWatch, ASilentDeviceWhosePathGoesIsBackWithThePath) {
    kxtest::TempFolder temp{"kx-watch"};
    const std::string path = temp / "ttyACM0";
    std::ofstream(path).put('\n');
    int asked = 0;
    PathReturnWatch watch(path, [&] {
        ++asked;
        return false;
    });
    EXPECT_FALSE(watch.Returned()); // silent
    fs::remove(path);
    EXPECT_FALSE(watch.Returned()); // gone
    std::ofstream(path).put('\n');
    EXPECT_TRUE(watch.Returned());
    EXPECT_EQ(asked, 1);
}

// A line that hung up under the link counts as the device's silence: back once it answers, also at the first look
// at a port that was never seen gone; a port seen gone is back with the port; without a question, with the port.
TEST(PathReturnWatch, ALineLostIsTheSilenceBeforeTheReturn) {
    struct Case {
        const char* Name;
        bool CanAsk;
        std::vector<bool> There;   // the port at each look
        std::vector<bool> Answers; // the device's answer at each question
        int ReturnedAt;            // the look that sees the return
        int Asked;
    };
    const Case cases[] = {
        {"back and answering at once", true, {true}, {true}, 0, 1},
        {"back but silent at first", true, std::vector<bool>(11, true), {false, true}, 10, 2},
        {"seen gone, then back", true, {false, true}, {}, 1, 0},
        {"nothing to ask", false, {true}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        size_t look = 0;
        size_t asked = 0;
        std::function<bool()> answers;
        if (c.CanAsk)
            answers = [&] { return c.Answers.at(asked++); };
        PathReturnWatch watch("COM7", answers, [&] { return c.There.at(look); });
        watch.LineLost();
        for (; look < c.There.size(); ++look)
            if (watch.Returned())
                break;
        EXPECT_EQ(static_cast<int>(look), c.ReturnedAt);
        EXPECT_EQ(static_cast<int>(asked), c.Asked);
    }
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

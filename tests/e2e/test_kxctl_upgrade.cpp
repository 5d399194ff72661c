// kxctl upgrade against kxemu devices that restart as the new firmware: the whole run, its refusals and its ends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t DeviceType = 5;
const std::string OldFat = "2:128,40;400,20";
const std::string NewFat = "3:200,40;300,24;500,64";

std::vector<uint8_t> Rom(size_t pages, uint8_t deviceType) {
    std::vector<uint8_t> bytes(pages * 4096 + 7, 0x5A);
    const uint8_t trailer[7] = {deviceType, 0x34, 0x12, 0x00, 0x00, 0x00, 0x9D};
    std::copy(trailer, trailer + 7, bytes.end() - 7);
    return bytes;
}

std::vector<std::string> Kest(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().extension() == ".kest")
            files.push_back(e.path().string());
    return files;
}

struct UpgradeE2E : ::testing::Test {
    kxtest::EmuProcess emu;
    kxtest::TempFolder folder;
    std::string link;
    std::string rom;

    void Start(std::vector<std::string> extra, uint8_t romType = DeviceType) {
        link = (folder.Path() / "port").string();
        std::vector<std::string> args{"--fat", OldFat, "--link", link};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(emu.Start(args)) << emu.Error();
        rom = (folder.Path() / "fw.rom").string();
        WriteBytes(rom, Rom(2, romType));
    }
    KxctlResult Upgrade(std::vector<std::string> extra = {}, const KxctlOptions& options = {}) {
        std::vector<std::string> args{"--port", link, "upgrade", rom, "--yes", "--backup-dir", folder.Path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunKxctl(args, options);
    }
};

// The settings come back onto the record table of the new firmware exactly as a restore of the backup would
// write them.
TEST_F(UpgradeE2E, RestoresTheBackupOntoTheNewLayout) {
    Start({"--replug-after-finish", "0.5", "--fat-after", NewFat});
    const KxctlResult run = Upgrade();
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Out.find("Готово: тип 5, слово версии 0x1234 -> 0x1234; записей 2"), std::string::npos) << run.Out;
    EXPECT_NE(run.Err.find("Ждём возвращения МК"), std::string::npos);
    // kxctl waits for the re-plug itself: the window's instruction to unplug is not given. Every phase is shown
    // done, in the order the run takes them.
    EXPECT_EQ((run.Out + run.Err).find(MsgLoadingDone), std::string::npos) << run.Out << run.Err;
    size_t at = 0;
    for (const char* phase : {MsgReadingSettings, MsgLoadingFirmware, MsgReadingFat, MsgWritingSettings}) {
        at = run.Err.find(std::string(phase) + " 100%\n", at);
        EXPECT_NE(at, std::string::npos) << phase << "\n" << run.Err;
    }

    const std::vector<std::string> files = Kest(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    const std::vector<uint8_t> backup = Scramble(ReadBytes(files[0]));
    const std::vector<uint8_t>& settings = emu.State().Settings;
    const std::vector<uint8_t> fat(settings.begin() + 32, settings.begin() + 32 + DeviceFatSize);
    const std::vector<RecordWrite> plan = PlanRestore(backup, fat);
    ASSERT_EQ(plan.size(), 2u); // the backup has two records, the new table three
    for (const RecordWrite& w : plan)
        EXPECT_TRUE(std::equal(backup.begin() + static_cast<long>(w.SourceOffset),
                               backup.begin() + static_cast<long>(w.SourceOffset + w.Length),
                               settings.begin() + w.DeviceOffset))
            << "record " << w.Record;
    EXPECT_EQ(emu.State().Flash.size(), 2u);
}

struct EarlyEnd {
    const char* Name;
    std::vector<std::string> EmuArgs;
    uint8_t RomType;
    std::vector<std::string> KxctlArgs;
    int ExitCode;
    std::string Says;  // on stdout or stderr
    bool BackupKept;   // the settings file exists, is whole and is named with the restore command
    bool FlashTouched; // any page was programmed
};

void PrintTo(const EarlyEnd& c, std::ostream* os) {
    *os << c.Name;
}

class UpgradeEarlyEnd : public UpgradeE2E, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(UpgradeEarlyEnd, KeepsTheSettingsFileAndSaysHowToFinish) {
    const EarlyEnd& c = GetParam();
    Start(c.EmuArgs, c.RomType);
    const KxctlResult run = Upgrade(c.KxctlArgs);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_NE((run.Out + run.Err).find(c.Says), std::string::npos) << run.Out << run.Err;
    const std::vector<std::string> files = Kest(folder.Path());
    ASSERT_EQ(files.size(), c.BackupKept ? 1u : 0u);
    if (c.BackupKept) {
        EXPECT_EQ(ReadBytes(files[0]).size(), 4064u);
        EXPECT_NE(run.Out.find("kxctl restore " + files[0]), std::string::npos) << run.Out;
    }
    EXPECT_EQ(!emu.State().Flash.empty(), c.FlashTouched);
}

const EarlyEnd earlyEnds[] = {
    // The line never goes away and the device never stops answering: it did not restart.
    {"NeverComesBack", {}, DeviceType, {"--replug-timeout", "1"}, 1, "МК не вернулся за 1 с.", true, true},
    {"FlashFails", {"--program-results", "0/3,0/3,0/3"}, DeviceType, {}, 1, "Сбой при записи.", true, false},
    {"ImageForAnotherDevice", {}, DeviceType + 1, {}, 3, "Тип МК не совпадает с версией ПО.", false, false},
    {"ComesBackAsAnotherType",
     {"--replug-after-finish", "0.3", "--device-type-after", "9"},
     DeviceType,
     {},
     1,
     "Вернулось устройство другого типа (9 вместо 5)",
     true,
     true},
};

INSTANTIATE_TEST_SUITE_P(Upgrade, UpgradeEarlyEnd, ::testing::ValuesIn(earlyEnds),
                         [](const auto& info) { return std::string(info.param.Name); });

// Ctrl-C while waiting for the device leaves the settings file and the way to finish.
TEST_F(UpgradeE2E, CtrlCDuringTheWaitLeavesAResumableState) {
    Start({"--replug-after-finish", "30"});
    KxctlOptions options;
    options.Interrupts = 1;
    options.InterruptAfter = "Ждём возвращения МК";
    const KxctlResult run = Upgrade({}, options);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, 130) << run.Err;
    const std::vector<std::string> files = Kest(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(run.Out.find("kxctl restore " + files[0]), std::string::npos) << run.Out;
}

// Every device at once: each in its own worker, found by its USB record (a records file stands in for the
// system's, kept up to date as the emulated devices come and go); one failing does not stop the others.
TEST(UpgradeAll, FinishesTheOthersWhenOneFails) {
    kxtest::TempFolder folder;
    kxtest::EmuProcess emus[3];
    std::string ini = "[Ports]\n";
    for (int i = 0; i < 3; ++i) {
        const std::string link = (folder.Path() / ("dev" + std::to_string(i))).string();
        std::vector<std::string> args{"--fat", OldFat,        "--link", link, "--replug-after-finish",
                                      "0.5",   "--fat-after", NewFat};
        if (i == 1)
            args.insert(args.end(), {"--program-results", "0/3,0/3,0/3"});
        ASSERT_TRUE(emus[i].Start(args)) << emus[i].Error();
        ini += "COM" + std::to_string(3 + i) + "=" + link + "\n";
    }
    std::ofstream(folder.Path() / "kxctl.ini") << ini;
    const fs::path records = folder.Path() / "records";
    std::atomic<bool> running{true};
    // What udev would do: a device whose port is gone is no longer listed.
    std::thread udev([&] {
        while (running) {
            std::string text;
            for (int i = 0; i < 3; ++i) {
                std::error_code ec;
                if (fs::exists(folder.Path() / ("dev" + std::to_string(i)), ec))
                    text += "SN" + std::to_string(i) + "|Kestravionyx Bootloader (COM" + std::to_string(3 + i) + ")\n";
            }
            std::ofstream(records.string() + ".new") << text;
            fs::rename(records.string() + ".new", records);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    while (!fs::exists(records))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string rom = (folder.Path() / "fw.rom").string();
    WriteBytes(rom, Rom(2, DeviceType));
    ::setenv("KXCTL_USB_RECORDS", records.c_str(), 1);
    const KxctlResult run = RunKxctl({"--ini", (folder.Path() / "kxctl.ini").string(), "upgrade", "--all", rom, "--yes",
                                      "--backup-dir", folder.Path().string(), "--replug-timeout", "10"});
    ::unsetenv("KXCTL_USB_RECORDS");
    running = false;
    udev.join();

    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(run.Out);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }();
    ASSERT_EQ(lines.size(), 3u) << run.Out;
    EXPECT_EQ(lines[0].rfind("COM3 (SN0): Готово", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("COM4 (SN1): ОШИБКА: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("COM5 (SN2): Готово", 0), 0u) << lines[2];
    EXPECT_NE(run.Err.find("[COM4] "), std::string::npos);
    // Three settings files, one per device, in folders of their own.
    EXPECT_EQ(Kest(folder.Path()).size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(emus[i].Stop()) << emus[i].Error();
        EXPECT_EQ(emus[i].State().Flash.size(), i == 1 ? 0u : 2u) << i;
    }
}

} // namespace

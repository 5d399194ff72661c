// kxctl upgrade against kxemu devices that restart as the new firmware: the whole run, its refusals and its ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/BootCommands.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "app/UpgradeState.h"
#include "tests/support/EmuProcess.h"
#include "tests/support/KxctlRun.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestImages.h"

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
    EXPECT_TRUE(kxtest::HoldsBackup(settings, backup, 2)); // the backup has two records, the new table three
    EXPECT_EQ(emu.State().Flash.size(), 2u);
}

// The device hangs up as soon as its finish reply is out, with kxctl still holding the port, and comes back on
// a new terminal behind the same path: the run opens the port anew and restores the settings.
TEST_F(UpgradeE2E, ADeviceThatRestartsAtOnceIsFoundAgain) {
    Start({"--replug-after-finish", "0.3", "--restart-at-once", "--fat-after", NewFat});
    const KxctlResult run = Upgrade({"--connect-timeout", "20"});
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Out.find("Готово: тип 5, слово версии 0x1234 -> 0x1234; записей 2"), std::string::npos) << run.Out;
    EXPECT_FALSE(emu.State().Finished); // restarted as the new firmware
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
    // What the device holds and the command that goes on; "{port}", "{rom}", "{kest}" and "{state}" stand for
    // the --port, the image, the settings file and the state file.
    std::string Next;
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
    std::string next = c.Next;
    if (c.BackupKept) {
        EXPECT_EQ(ReadBytes(files[0]).size(), 4064u);
        // The state is left beside the settings file for the run that goes on.
        const std::string state = fs::path(files[0]).replace_extension(".upgrade").string();
        EXPECT_TRUE(fs::exists(state));
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{kest}", files[0]}, {"{state}", state}})
            for (size_t at; (at = next.find(key)) != std::string::npos;)
                next.replace(at, key.size(), value);
    }
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{port}", link}, {"{rom}", rom}})
        for (size_t at; (at = next.find(key)) != std::string::npos;)
            next.replace(at, key.size(), value);
    EXPECT_NE(run.Err.find(next), std::string::npos) << run.Err;
    EXPECT_EQ(!emu.State().Flash.empty(), c.FlashTouched);
}

const std::string SettingsReset = "прошивка загружена, настройки МК сброшены (или записаны не полностью); запишите "
                                  "их: kxctl --port {port} restore {kest}; или продолжите обновление: kxctl --port "
                                  "{port} upgrade {rom} --resume {state}";

const EarlyEnd earlyEnds[] = {
    // The line never goes away and the device never stops answering: it did not restart.
    {"NeverComesBack",
     {},
     DeviceType,
     {"--replug-timeout", "1"},
     1,
     "МК не вернулся за 1 с.",
     true,
     true,
     SettingsReset},
    {"FlashFails",
     {"--program-results", "0/3,0/3,0/3"},
     DeviceType,
     {},
     1,
     "Сбой при записи.",
     true,
     false,
     "Сбой при записи.\nпрошивка не загружена до конца: МК остаётся в загрузчике; загрузите прошивку снова: kxctl "
     "--port {port} flash {rom}, затем kxctl --port {port} restore {kest}; или продолжите обновление: kxctl --port "
     "{port} upgrade {rom} --resume {state}\n"},
    {"ImageForAnotherDevice",
     {},
     DeviceType + 1,
     {},
     3,
     "Тип МК не совпадает с версией ПО.",
     false,
     false,
     "Тип МК не совпадает с версией ПО.\nМК: тип 5, слово версии 0x1234; файл {rom}: тип 6, слово версии 0x1234.\n"},
    {"ComesBackAsAnotherType",
     {"--replug-after-finish", "0.3", "--device-type-after", "9"},
     DeviceType,
     {},
     1,
     "Вернулось устройство другого типа (9 вместо 5)",
     true,
     true,
     SettingsReset},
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
    EXPECT_NE(run.Err.find("restore " + files[0]), std::string::npos) << run.Err;
}

// Ctrl-C twice in the middle of the firmware: the device is in its bootloader with part of it, and the lines say
// so with the commands that go on.
TEST_F(UpgradeE2E, CtrlCDuringTheFlashSaysWhatTheDeviceHolds) {
    Start({"--delay-ms", "2"});
    KxctlOptions options;
    options.Interrupts = 2;
    options.InterruptAfter = "Загрузка прошивки...";
    options.InterruptWhen = [this] { return emu.Received(cmdLoadChunk); };
    const KxctlResult run = Upgrade({}, options);
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, 130) << run.Err;
    const std::vector<std::string> files = Kest(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    const std::string state = fs::path(files[0]).replace_extension(".upgrade").string();
    EXPECT_NE(run.Err.find("прошивка не загружена до конца: МК остаётся в загрузчике; загрузите прошивку снова: "
                           "kxctl --port " +
                           link + " flash " + rom + ", затем kxctl --port " + link + " restore " + files[0] +
                           "; или продолжите обновление: kxctl --port " + link + " upgrade " + rom + " --resume " +
                           state),
              std::string::npos)
        << run.Err;
    EXPECT_TRUE(fs::exists(state));
    EXPECT_FALSE(emu.State().Finished);
}

// A flash that failed is gone on with by the command it printed: the settings are not read again (the settings
// file of the first run is the one written back), the firmware is loaded, and the state goes once the run
// finishes. Known by its port alone (no USB record), the device is not taken for the state's without being named.
TEST_F(UpgradeE2E, ThePrintedCommandGoesOnAfterAFailedFlash) {
    Start({"--program-results", "0/3,0/3,0/3", "--replug-after-finish", "0.3", "--fat-after", NewFat});
    const KxctlResult failed = Upgrade();
    ASSERT_EQ(failed.ExitCode, 1) << failed.Err;
    const std::vector<std::string> files = Kest(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    const std::vector<uint8_t> backup = ReadBytes(files[0]);
    const std::string state = fs::path(files[0]).replace_extension(".upgrade").string();

    const KxctlResult unnamed = Upgrade();
    EXPECT_EQ(unnamed.ExitCode, 3) << unnamed.Err;
    EXPECT_NE(unnamed.Err.find("--resume " + state), std::string::npos) << unnamed.Err;

    const KxctlResult resumed = RunKxctl({"--port", link, "upgrade", rom, "--resume", state, "--yes"});
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(resumed.ExitCode, 0) << resumed.Err;
    EXPECT_NE(resumed.Out.find("; файл " + files[0] + "; МК COM32 (" + link + ")"), std::string::npos) << resumed.Out;
    EXPECT_NE(resumed.Out.find("Обновление этого МК не было закончено"), std::string::npos) << resumed.Out;
    EXPECT_EQ(Kest(folder.Path()), files);
    EXPECT_EQ(ReadBytes(files[0]), backup);
    EXPECT_FALSE(fs::exists(state));
    // Blocks read over the runs: 127 for the one backup, block 0 for the reset marker, the new table's three,
    // and the restore's read-back: blocks 4 and 5 for record 1 (bytes 128..163), block 8 for record 2.
    size_t reads = 0;
    for (const auto& r : emu.State().Requests)
        reads += r.Command() == 5 ? 1 : 0;
    EXPECT_EQ(reads, 127u + 1u + 3u + 3u);
    EXPECT_EQ(emu.State().Flash.size(), 2u);
}

// The restore that a run which ended after the firmware prints finishes that run: its state goes, and the next
// upgrade of the device starts afresh instead of offering to write the old file again. A restore of another file
// leaves the state.
TEST_F(UpgradeE2E, TheRestoreItPrintsFinishesTheRun) {
    Start({});
    ASSERT_EQ(Upgrade({"--replug-timeout", "1"}).ExitCode, 1);
    const std::vector<std::string> files = Kest(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    const std::string state = fs::path(files[0]).replace_extension(".upgrade").string();
    const std::string other = (folder.Path() / "other.kest").string();
    fs::copy_file(files[0], other);

    const KxctlResult restoreOther = RunKxctl({"--port", link, "restore", other, "--yes"});
    EXPECT_EQ(restoreOther.ExitCode, 0) << restoreOther.Err;
    EXPECT_TRUE(fs::exists(state));
    const KxctlResult restored = RunKxctl({"--port", link, "restore", files[0], "--yes"});
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(restored.ExitCode, 0) << restored.Err;
    EXPECT_FALSE(fs::exists(state));
    EXPECT_TRUE(fs::exists(files[0]));
}

// A state named with --resume whose device differs from the one at hand: kxctl says what differs and offers
// --fresh; nothing but identify went out.
TEST_F(UpgradeE2E, AResumedStateOfAnotherDeviceTypeOffersAFreshRun) {
    Start({"--program-results", "0/3,0/3,0/3"});
    ASSERT_EQ(Upgrade().ExitCode, 1);
    const std::vector<std::string> files = Kest(folder.Path());
    ASSERT_EQ(files.size(), 1u);
    const std::string state = fs::path(files[0]).replace_extension(".upgrade").string();
    UpgradeState saved = ReadUpgradeState(state);
    saved.DeviceType = DeviceType + 4;
    WriteUpgradeState(state, saved);

    const KxctlResult run = Upgrade({"--resume", state});
    ASSERT_TRUE(emu.Stop()) << emu.Error();
    EXPECT_EQ(run.ExitCode, 3) << run.Err;
    EXPECT_NE(run.Err.find("Состояние обновления " + state +
                           " не подходит (в файле / здесь): тип МК: 9 / 5. Ничего "
                           "не отправлено. Обновить МК, прочитав его настройки заново: --fresh.\n"),
              std::string::npos)
        << run.Err;
    // The first run's backup read the settings; the second read nothing.
    const std::vector<uint8_t> commands = emu.State().Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), emu::cmdReadBlock), 127);
}

// Emulated devices of the kind on COM3, COM4, ... (an INI names their links), found by their USB records: a
// records file stands in for the system's, kept up to date as the devices come and go.
class AttachedDevices {
public:
    AttachedDevices(const kxtest::TempFolder& folder, const std::vector<std::vector<std::string>>& emuArgs)
        : folder_(folder), emus_(emuArgs.size()) {
        std::string ini = "[Ports]\n";
        for (size_t i = 0; i < emus_.size(); ++i) {
            std::vector<std::string> args{"--link", Link(i)};
            args.insert(args.end(), emuArgs[i].begin(), emuArgs[i].end());
            if (!emus_[i].Start(args))
                ADD_FAILURE() << emus_[i].Error();
            ini += "COM" + std::to_string(3 + i) + "=" + Link(i) + "\n";
        }
        std::ofstream(Ini()) << ini;
        // What udev would do: a device whose port is gone is no longer listed.
        udev_ = std::thread([this] {
            while (running_) {
                std::string text;
                for (size_t i = 0; i < emus_.size(); ++i) {
                    std::error_code ec;
                    if (fs::exists(Link(i), ec))
                        text +=
                            "SN" + std::to_string(i) + "|Kestravionyx Bootloader (COM" + std::to_string(3 + i) + ")\n";
                }
                std::ofstream(Records() + ".new") << text;
                fs::rename(Records() + ".new", Records());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        while (!fs::exists(Records()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::setenv("KXCTL_USB_RECORDS", Records().c_str(), 1);
    }
    ~AttachedDevices() { Detach(); }

    // The records stop being kept; the devices stay until Stop.
    void Detach() {
        ::unsetenv("KXCTL_USB_RECORDS");
        running_ = false;
        if (udev_.joinable())
            udev_.join();
    }
    kxtest::EmuProcess& operator[](size_t i) { return emus_[i]; }
    std::string Link(size_t i) const { return folder_ / ("dev" + std::to_string(i)); }
    std::string Ini() const { return folder_ / "kxctl.ini"; }

private:
    std::string Records() const { return folder_ / "records"; }

    const kxtest::TempFolder& folder_;
    std::vector<kxtest::EmuProcess> emus_;
    std::atomic<bool> running_{true};
    std::thread udev_;
};

// Every device at once: each in its own worker; one failing does not stop the others.
TEST(UpgradeAll, FinishesTheOthersWhenOneFails) {
    kxtest::TempFolder folder;
    const std::vector<std::string> args{"--fat", OldFat, "--replug-after-finish", "0.5", "--fat-after", NewFat};
    std::vector<std::string> failing = args;
    failing.insert(failing.end(), {"--program-results", "0/3,0/3,0/3"});
    AttachedDevices emus(folder, {args, failing, args});
    const std::string rom = (folder.Path() / "fw.rom").string();
    WriteBytes(rom, Rom(2, DeviceType));
    const KxctlResult run = RunKxctl({"--ini", emus.Ini(), "upgrade", "--all", rom, "--yes", "--backup-dir",
                                      folder.Path().string(), "--replug-timeout", "10"});
    emus.Detach();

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
    EXPECT_EQ(lines[1].rfind("COM4 (SN1): ОШИБКА: Сбой при записи.; прошивка не загружена до конца", 0), 0u)
        << lines[1];
    EXPECT_NE(lines[1].find("kxctl --port COM4 --ini "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("COM5 (SN2): Готово", 0), 0u) << lines[2];
    EXPECT_NE(run.Err.find("[COM4] "), std::string::npos);
    // Three settings files, one per device, in folders of their own.
    EXPECT_EQ(Kest(folder.Path()).size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(emus[i].Stop()) << emus[i].Error();
        EXPECT_EQ(emus[i].State().Flash.size(), i == 1 ? 0u : 2u) << i;
    }
}

// With --json each device's events carry its port, from its start to its result; the run's own events (its
// start, the summary, its result) carry none, and its result comes last.
TEST(UpgradeAll, JsonEventsCarryTheirDevicesPort) {
    kxtest::TempFolder folder;
    const std::vector<std::string> args{"--fat", OldFat, "--replug-after-finish", "0.3", "--fat-after", NewFat};
    AttachedDevices emus(folder, {args, args});
    const std::string rom = (folder.Path() / "fw.rom").string();
    WriteBytes(rom, Rom(1, DeviceType));
    const KxctlResult run = RunKxctl({"--json", "--ini", emus.Ini(), "upgrade", "--all", rom, "--yes", "--backup-dir",
                                      folder.Path().string(), "--replug-timeout", "10"});
    emus.Detach();
    ASSERT_EQ(run.ExitCode, 0) << run.Err;

    std::map<std::string, std::vector<nlohmann::json>> byPort;
    std::vector<nlohmann::json> own;
    std::istringstream in(run.Out);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object()) << line;
        (event.contains("port") ? byPort[event["port"]] : own).push_back(event);
    }
    ASSERT_EQ(byPort.size(), 2u) << run.Out;
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<nlohmann::json>& events = byPort["COM" + std::to_string(3 + i) + " " + emus.Link(i)];
        ASSERT_GE(events.size(), 3u) << run.Out;
        EXPECT_EQ(events.front()["event"], "start");
        EXPECT_EQ(events.back()["event"], "result");
        EXPECT_EQ(events.back()["exit_code"], 0);
        EXPECT_EQ(events.back()["device"]["version_after"], "0x1234");
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const nlohmann::json& e) {
            return e["event"] == "progress" && e["phase"] == "wait";
        })) << run.Out;
    }
    ASSERT_GE(own.size(), 2u);
    EXPECT_EQ(own.front()["event"], "start");
    EXPECT_EQ(own.back()["event"], "result");
    EXPECT_EQ(own.back()["exit_code"], 0);
    const std::string last = run.Out.substr(run.Out.rfind('\n', run.Out.size() - 2) + 1);
    EXPECT_EQ(nlohmann::json::parse(last), own.back());
    for (size_t i = 0; i < 2; ++i)
        ASSERT_TRUE(emus[i].Stop()) << emus[i].Error();
}

} // namespace

namespace {

// Two devices of the kind and no --port: no job picks one by itself; the list names both, and the ports table
// marks them.
TEST(SeveralDevices, AreListedInsteadOfOneBeingTaken) {
    kxtest::TempFolder folder;
    kxtest::EmuProcess emus[2];
    std::string ini = "[Ports]\n", records;
    for (int i = 0; i < 2; ++i) {
        const std::string link = (folder.Path() / ("dev" + std::to_string(i))).string();
        ASSERT_TRUE(emus[i].Start({"--link", link})) << emus[i].Error();
        ini += "COM" + std::to_string(3 + i) + "=" + link + "\n";
        records += "SN" + std::to_string(i) + "|Kestravionyx Bootloader (COM" + std::to_string(3 + i) + ")\n";
    }
    // A record whose port is not there is no device.
    records += "SN9|Kestravionyx Bootloader (COM9)\n";
    std::ofstream(folder.Path() / "kxctl.ini") << ini;
    std::ofstream(folder.Path() / "records") << records;
    const std::string rom = (folder.Path() / "fw.rom").string();
    WriteBytes(rom, Rom(1, DeviceType));
    const std::string iniPath = (folder.Path() / "kxctl.ini").string();
    const std::string list = "Подключено несколько МК: COM3 (" + (folder.Path() / "dev0").string() +
                             ", USB SN0), COM4 (" + (folder.Path() / "dev1").string() +
                             ", USB SN1). Укажите нужный ключом --port";

    ::setenv("KXCTL_USB_RECORDS", (folder.Path() / "records").c_str(), 1);
    const KxctlResult upgrade = RunKxctl({"--ini", iniPath, "upgrade", rom, "--yes"});
    const KxctlResult backup = RunKxctl({"--ini", iniPath, "backup", "-o", folder.String()});
    const KxctlResult ports = RunKxctl({"--ini", iniPath, "ports"});
    ::unsetenv("KXCTL_USB_RECORDS");

    EXPECT_EQ(upgrade.ExitCode, 2) << upgrade.Err;
    EXPECT_EQ(upgrade.LastErrLine(), list + ", или обновите все сразу: kxctl upgrade --all.");
    EXPECT_EQ(backup.ExitCode, 2) << backup.Err;
    EXPECT_EQ(backup.LastErrLine(), list + ".");
    EXPECT_NE(ports.Out.find(" свободен  МК (USB SN0)\nCOM4 "), std::string::npos) << ports.Out;
    EXPECT_NE(ports.Out.find(" свободен  МК (USB SN1)\n"), std::string::npos) << ports.Out;
    for (auto& emu : emus) {
        ASSERT_TRUE(emu.Stop()) << emu.Error();
        EXPECT_TRUE(emu.State().Requests.empty());
    }
}

} // namespace

namespace {

// --connect-timeout holds for each device of an --all run as for a single job: a silent device ends with the
// time-out's line in its summary instead of holding the run until Ctrl-C.
TEST(UpgradeAll, ASilentDeviceEndsAtTheConnectTimeout) {
    kxtest::TempFolder folder;
    kxtest::EmuProcess emu;
    const std::string link = (folder.Path() / "dev0").string();
    ASSERT_TRUE(emu.Start({"--link", link, "--silent"})) << emu.Error();
    std::ofstream(folder.Path() / "kxctl.ini") << "[Ports]\nCOM3=" + link + "\n";
    std::ofstream(folder.Path() / "records") << "SN0|Kestravionyx Bootloader (COM3)\n";
    const std::string rom = (folder.Path() / "fw.rom").string();
    WriteBytes(rom, Rom(1, DeviceType));

    ::setenv("KXCTL_USB_RECORDS", (folder.Path() / "records").c_str(), 1);
    const KxctlResult run = RunKxctl({"--ini", (folder.Path() / "kxctl.ini").string(), "--connect-timeout", "0.5",
                                      "upgrade", "--all", rom, "--yes", "--backup-dir", folder.String()});
    ::unsetenv("KXCTL_USB_RECORDS");

    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    const std::string timedOut = "МК не ответил за 0.5 с: " + std::string(MsgNoConnection);
    EXPECT_EQ(run.Out.rfind("COM3 (SN0): ОШИБКА: " + timedOut, 0), 0u) << run.Out;
    EXPECT_NE(run.Err.find("[COM3] " + timedOut), std::string::npos) << run.Err;
    ASSERT_TRUE(emu.Stop()) << emu.Error();
}

} // namespace

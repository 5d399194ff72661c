// The Win32 platform layer on the real system calls (run under Wine in CI): file access with UTF-8 names, the
// registry listing, CNG, the named mutex, priorities, absent ports.
#include <gtest/gtest.h>

#include <algorithm>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/Maintenance.h"
#include "app/Upgrade.h"
#include "link/KX_RS232.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/FakeClock.h"
#include "platform/Files.h"
#include "platform/PortTable.h"
#include "platform/Process.h"
#include "platform/SerialPort.h"
#include "platform/UsbDevices.h"
#include "platform/win32/PortList.h"
#include "platform/win32/Presence.h"
#include "tests/support/RecordingUI.h"
#include "tests/support/ScriptedPort.h"
#include "tests/support/TempFolder.h"
#include "util/FileIO.h"
#include "util/IniFls.h"
#include "util/KXError.h"

namespace fs = std::filesystem;

namespace {

// RFC 7914, section 11: PBKDF2-HMAC-SHA256, P = "passwd", S = "salt", c = 1, dkLen = 64. The same vector holds
// for the OpenSSL build, which is what lets a hash stored on one system verify on the other.
TEST(Win32Crypto, Pbkdf2MatchesTheReferenceVector) {
    const uint8_t salt[] = {'s', 'a', 'l', 't'};
    const uint8_t expected[64] = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91, 0xc2, 0x25,
                                  0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde, 0x04, 0x65, 0xe6, 0x8b,
                                  0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc, 0x49, 0xca, 0x9c, 0xcc, 0xf1, 0x79, 0xb6,
                                  0x45, 0x99, 0x16, 0x64, 0xb3, 0x9d, 0x77, 0xef, 0x31, 0x7c, 0x71, 0xb8, 0x45,
                                  0xb1, 0xe3, 0x0b, 0xd5, 0x09, 0x11, 0x20, 0x41, 0xd3, 0xa1, 0x97, 0x83};
    uint8_t out[64] = {};
    ASSERT_TRUE(platform::Pbkdf2HmacSha256("passwd", salt, sizeof salt, 1, out, sizeof out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 64), std::vector<uint8_t>(expected, expected + 64));

    uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(platform::RandomBytes(a, sizeof a));
    ASSERT_TRUE(platform::RandomBytes(b, sizeof b));
    EXPECT_NE(std::vector<uint8_t>(a, a + 32), std::vector<uint8_t>(b, b + 32));
}

// Names outside the ANSI code page must survive the trip: the program keeps UTF-8, the files carry UTF-16.
TEST(Win32Files, AtomicWriteWithAUtf8NameReplacesTheFileAndLeavesNoTemporary) {
    kxtest::TempFolder dir("kx_files");
    const std::string name =
        "\xd0\xbd\xd0\xb0\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xb9\xd0\xba\xd0\xb8.ini"; // настройки.ini
    const std::string path = dir.String() + "\\" + name;
    std::string error;
    ASSERT_TRUE(platform::WriteFileAtomically(path, {'o', 'l', 'd'}, error)) << error;
    ASSERT_TRUE(platform::WriteFileAtomically(path, {'n', 'e', 'w', '!'}, error)) << error;

    const fs::path wide = dir.Path() / fs::path(L"\u043d\u0430\u0441\u0442\u0440\u043e\u0439\u043a\u0438.ini");
    ASSERT_TRUE(fs::exists(wide));
    std::vector<uint8_t> back;
    ASSERT_TRUE(platform::ReadWholeFile(path, back, error)) << error;
    EXPECT_EQ(back, (std::vector<uint8_t>{'n', 'e', 'w', '!'}));
    EXPECT_TRUE(platform::FileWritable(path));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Win32Files, FailuresCarryTheSystemsMessage) {
    kxtest::TempFolder dir("kx_files");
    const std::string missing = dir.String() + "\\no-such-folder\\file.ini";
    std::string error;
    EXPECT_FALSE(platform::WriteFileAtomically(missing, {1}, error));
    EXPECT_FALSE(error.empty());
    std::vector<uint8_t> bytes;
    error.clear();
    EXPECT_FALSE(platform::ReadWholeFile(dir.String() + "\\absent.kest", bytes, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_FALSE(platform::FileWritable(dir.String() + "\\absent.kest"));
    EXPECT_FALSE(fs::exists(dir.Path() / "no-such-folder"));
}

// `held`, a handle on the INI or its lock file, is let go after 300 ms: the write of "Port" = 7 waits for it and
// lands.
void ExpectTheWriteWaitsFor(HANDLE held, TMIniFile& ini) {
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release([held] {
        Sleep(300);
        CloseHandle(held);
    });
    const ULONGLONG start = GetTickCount64();
    EXPECT_NO_THROW(ini.WriteInteger("RS232", "Port", 7));
    release.join();
    EXPECT_GE(GetTickCount64() - start, 250u); // the write did wait for the holder
    EXPECT_EQ(ini.ReadInteger("RS232", "Port", 0), 7);
}

// An antivirus or a sync client holds the freshly written INI for a moment (opened without FILE_SHARE_DELETE,
// so that it cannot be replaced meanwhile): a short hold is waited out, a long one fails naming the file and
// leaves the old contents.
TEST(Win32Files, AnIniHeldByAnotherProgramIsWrittenOnceItLetsGo) {
    kxtest::TempFolder dir("kx_held");
    const std::string path = dir.String() + "\\\xd0\xa1\xd0\xb5\xd1\x80\xd0\xb2\xd0\xb8\xd1\x81.ini"; // Сервис.ini
    TMIniFile ini(path);
    ini.WriteInteger("RS232", "Port", 5);
    auto hold = [&path] {
        return CreateFileW(Utf8Path(path).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };

    ExpectTheWriteWaitsFor(hold(), ini);

    HANDLE held = hold(); // longer than the write waits
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    try {
        ini.WriteInteger("RS232", "Port", 9);
        ADD_FAILURE() << "a write over a held file succeeded";
    } catch (const KXError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    CloseHandle(held);
    EXPECT_EQ(ini.ReadInteger("RS232", "Port", 0), 7);
    // No temporary file left behind: only the INI and the lock file that the INI's updates share.
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(dir.Path()))
        names.push_back(e.path().filename().wstring());
    std::sort(names.begin(), names.end());
    const std::wstring iniName = Utf8Path(path).filename().wstring();
    EXPECT_EQ(names, (std::vector<std::wstring>{iniName, iniName + L".lock"}));
}

// A scanner holds the INI's fresh lock file (or its new settings file) for a moment: the update waits it out.
TEST(Win32Files, ALockFileHeldForAMomentIsWaitedOut) {
    kxtest::TempFolder dir("kx_lock");
    const std::string path = dir.String() + "\\kxservice.ini";
    TMIniFile ini(path);
    ini.WriteInteger("RS232", "Port", 5);
    ExpectTheWriteWaitsFor(CreateFileW(Utf8Path(path + ".lock").wstring().c_str(), GENERIC_READ, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                           ini);

    // A new file's name is claimed once; a name taken already is reported as taken, and nothing is left behind.
    bool exists = false;
    std::string error;
    const std::string kest = dir.String() + "\\2026-01-01.kest";
    ASSERT_TRUE(platform::WriteNewFile(kest, {1, 2, 3}, exists, error)) << error;
    EXPECT_FALSE(platform::WriteNewFile(kest, {4}, exists, error));
    EXPECT_TRUE(exists);
    std::vector<uint8_t> back;
    ASSERT_TRUE(platform::ReadWholeFile(kest, back, error));
    EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 3}));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 3); // the INI, its lock file and the settings file
}

// A vendor and product of their own, so that the records the end-to-end tests add are not disturbed.
class Win32Registry : public ::testing::Test {
protected:
    const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_f00d&Pid_0001";
    void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, key); }
    void Add(const std::wstring& instance, const wchar_t* friendlyName) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(key) + L"\\" + instance).c_str(), 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        if (friendlyName)
            RegSetValueExW(k, L"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(friendlyName),
                           static_cast<DWORD>((wcslen(friendlyName) + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
};

TEST_F(Win32Registry, ListsEveryInstanceWithItsFriendlyName) {
    EXPECT_TRUE(platform::ListUsbSerialDevices("f00d", "0001", platform::PortTable()).empty());
    Add(L"5&1a2b&0&1", L"Kestravionyx USB (COM7)");
    Add(L"6&3c4d&0&2", nullptr);
    Add(L"7&5e6f&0&3", L"\u0423\u0441\u0442\u0440\u043e\u0439\u0441\u0442\u0432\u043e (COM12)"); // Устройство

    const auto records = platform::ListUsbSerialDevices("f00d", "0001", platform::PortTable());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].InstanceName, "5&1a2b&0&1");
    EXPECT_EQ(records[0].FriendlyName, "Kestravionyx USB (COM7)");
    EXPECT_EQ(records[1].InstanceName, "6&3c4d&0&2");
    EXPECT_EQ(records[1].FriendlyName, "");
    EXPECT_EQ(records[2].FriendlyName,
              "\xd0\xa3\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xb9\xd1\x81\xd1\x82\xd0\xb2\xd0\xbe (COM12)");
}

// What the device tree would say on a laptop: instance 1 attached (its ID spelt as the system spells it, in
// capitals), instance 2 unplugged. Wine's device tree holds none of the records a test writes.
platform::AttachedInstances OneAttached() {
    return {true, {"USB\\ROOT_HUB30\\4&1A2B3C&0&0", "USB\\VID_F00D&PID_0001\\5&1A2B&0&1"}};
}
platform::AttachedInstances CannotTell() {
    return {};
}

class Win32Presence : public Win32Registry {
protected:
    platform::win32::AttachedInstancesSource before = platform::win32::SetAttachedInstancesSource(OneAttached);
    void TearDown() override {
        platform::win32::SetAttachedInstancesSource(before);
        Win32Registry::TearDown();
    }
};

// The record of an unplugged device stays with the port it had, which another device may have by now: the
// device tree decides, and the search skips the absent record without opening anything for it.
TEST_F(Win32Presence, OnlyAttachedInstancesAreCandidates) {
    Add(L"4&3c4d&0&2", L"Kestravionyx USB Bootloader (COM5)"); // unplugged; COM5 is another device's now
    Add(L"5&1a2b&0&1", L"Kestravionyx USB Bootloader (COM7)");
    const auto records = platform::ListUsbSerialDevices("f00d", "0001", platform::PortTable());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].Present);
    EXPECT_TRUE(records[1].Present);
    EXPECT_EQ(InstanceOnPort(records, 5), "");
    EXPECT_EQ(InstanceOnPort(records, 7), "5&1a2b&0&1");

    RecordingUI ui;
    platform::FakeClock clock;
    ScriptedPortProvider ports(clock);
    ports.Available = {5, 7};
    TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, &clock});
    struct : IStepHost {
        bool ChooseFirmwareFile(std::string&) override { return false; }
        bool ChooseSettingsFile(std::string&) override { return false; }
    } host;
    TMaintenance jobs(link, host);
    jobs.ListDevices = [] { return platform::ListUsbSerialDevices("f00d", "0001", platform::PortTable()); };
    ASSERT_TRUE(jobs.FindDevice());
    EXPECT_EQ(link.PortNumber, 7);
    EXPECT_EQ(ports.Opened, (std::vector<int>{7})) << "COM5 was opened for an unplugged device's record";

    // A system that cannot tell: the port the record names must be there (COM5 and COM7 are not, in the prefix).
    platform::win32::SetAttachedInstancesSource(CannotTell);
    for (const auto& r : platform::ListUsbSerialDevices("f00d", "0001", platform::PortTable()))
        EXPECT_FALSE(r.Present) << r.FriendlyName;
}

TEST(Win32Process, SingleInstanceLockIsANamedMutex) {
    const std::string name = "kx-unit-" + std::to_string(GetCurrentProcessId()) + ".exe";
    {
        platform::SingleInstanceLock first(name);
        EXPECT_TRUE(first.Acquired());
        platform::SingleInstanceLock second(name);
        EXPECT_FALSE(second.Acquired());
        HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, std::wstring(name.begin(), name.end()).c_str());
        EXPECT_NE(seen, nullptr);
        if (seen)
            CloseHandle(seen);
    }
    platform::SingleInstanceLock again(name);
    EXPECT_TRUE(again.Acquired());
}

TEST(Win32Process, PriorityComesBackAfterARaise) {
    const DWORD classBefore = GetPriorityClass(GetCurrentProcess());
    const int threadBefore = GetThreadPriority(GetCurrentThread());
    platform::RaiseSchedulingPriority();
    platform::RaiseSchedulingPriority(); // a second raise must not overwrite the saved values
    const DWORD raised = GetPriorityClass(GetCurrentProcess());
    EXPECT_TRUE(raised == REALTIME_PRIORITY_CLASS || raised == HIGH_PRIORITY_CLASS) << raised;
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
    platform::RestoreSchedulingPriority();
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), classBefore);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), threadBefore);
}

TEST(Win32Process, FoldersOfTheProcess) {
    const std::string exe = platform::ExecutablePath();
    EXPECT_EQ(fs::path(exe).filename().string(), "unit_tests.exe");
    EXPECT_TRUE(platform::IsDirectoryWritable(fs::path(exe).parent_path().string()));
    kxtest::TempFolder dir("kx_proc");
    EXPECT_FALSE(platform::IsDirectoryWritable(dir.String() + "\\absent"));

    const std::string before = platform::ConfigDirectory();
    SetEnvironmentVariableW(L"APPDATA", dir.Path().wstring().c_str());
    EXPECT_EQ(platform::ConfigDirectory(), dir.String());
    SetEnvironmentVariableW(L"APPDATA", std::wstring(before.begin(), before.end()).c_str());
}

TEST(Win32Ports, DefaultPathsAndAnAbsentPort) {
    EXPECT_EQ(platform::PortTable::DefaultPath(1), "\\\\?\\COM1");
    EXPECT_EQ(platform::PortTable::DefaultPath(32), "\\\\?\\COM32");
    EXPECT_EQ(platform::PortTable::DefaultPath(0), "");
    EXPECT_EQ(platform::PortTable::DefaultPath(256), "\\\\?\\COM256");
    EXPECT_EQ(platform::PortTable::DefaultPath(257), "");

    // COM31 has no device in the test prefix.
    platform::SystemPortProvider ports;
    EXPECT_FALSE(ports.Exists(31));
    EXPECT_FALSE(ports.Probe(31));
    platform::OpenError error;
    EXPECT_EQ(ports.Open(31, &error), nullptr);
    EXPECT_EQ(error.Kind, platform::OpenFailure::NotFound);
    EXPECT_FALSE(error.Text.empty());
}

// The probes of a scan run side by side, each on its own thread: every answer lands at its own path.
TEST(Win32Ports, ProbesRunSideBySideAndAnswerForTheirOwnPaths) {
    kxtest::TempFolder dir("kx_probe");
    const std::string there = dir.String() + "\\there";
    WriteFileAtomically(there, {1});
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(platform::win32::ProbeFreeWithin({dir.String() + "\\absent", there, "\\\\?\\COM31", there}),
              (std::vector<bool>{false, true, false, true}));
    EXPECT_LT(GetTickCount64() - start, platform::win32::ProbeDeadlineMs);
    EXPECT_TRUE(platform::win32::ProbeFreeWithin({}).empty());
}

TEST(Win32Clock, TickCountFollowsSleep) {
    platform::IClock& clock = platform::SystemClock();
    const uint32_t start = clock.TickCount();
    clock.Sleep(60);
    const uint32_t elapsed = clock.TickCount() - start;
    EXPECT_GE(elapsed, 40u);
    EXPECT_LT(elapsed, 2000u);
}

} // namespace

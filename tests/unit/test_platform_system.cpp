// USB device records from a sysfs fixture tree, process helpers, the single-instance lock and the clock.
#include <gtest/gtest.h>

#include "tests/support/HeldInChild.h"
#include "tests/support/TempFolder.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/UsbDevices.h"
#include "app/Maintenance.h"
#include "platform/posix/SystemRoots.h"

namespace fs = std::filesystem;

namespace {

// Ends the text with a newline, as the kernel does in sysfs and /proc. The code under test
// therefore has to strip it before comparing names or ids.
void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << '\n';
}

// Sets (or with nullopt unsets) an environment variable for one scope.
class EnvGuard {
public:
    // The old value is copied before Set runs, because changing the environment can invalidate the
    // pointer from getenv. The name is kept as a bare pointer and must outlive the guard; the
    // tests pass literals.
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        Set(value);
    }
    // If the variable did not exist before, old_ is empty and the variable is removed again.
    ~EnvGuard() { Set(old_); }

private:
    // An empty string sets the variable to empty, which is a different case from nullopt. The
    // directory tests below use both.
    void Set(const std::optional<std::string>& value) {
        if (value)
            setenv(name_, value->c_str(), 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

// The parts of sysfs the device listing reads: class/tty entries linking into the device tree, and the USB
// device directories with their descriptor strings.
class SysfsFixture {
public:
    struct Usb {
        // The last component, "1-2" here, also serves as the instance name of a device without a
        // serial number.
        std::string busPath; // under devices/, e.g. "pci0000:00/usb1/1-2"
        std::string vendor, product, manufacturer, productName, serial;
    };

    // The tty under the device's first interface, as cdc-acm places it.
    void AddTty(const Usb& usb, const std::string& tty) {
        const fs::path device = root.Path() / "devices" / usb.busPath;
        // An empty value creates no file at all, which is how a device without that descriptor
        // string looks in sysfs.
        auto attribute = [&](const char* name, const std::string& value) {
            if (!value.empty())
                WriteFile(device / name, value);
        };
        attribute("idVendor", usb.vendor);
        attribute("idProduct", usb.product);
        attribute("manufacturer", usb.manufacturer);
        attribute("product", usb.productName);
        attribute("serial", usb.serial);
        // The interface folder repeats the device name: "1-2" contains "1-2:1.0". The ids and
        // strings lie one level above it, so the listing has to climb from the tty to reach them.
        const fs::path interface = device / (device.filename().string() + ":1.0");
        WriteFile(interface / "bInterfaceClass", "02");
        WriteFile(interface / "tty" / tty / "dev", "166:0");
        Link(interface / "tty" / tty, tty);
    }

    // A terminal with no USB device above it, which the listing must pass over.
    void AddVirtualTty(const std::string& tty) {
        WriteFile(root.Path() / "devices" / "virtual" / "tty" / tty / "dev", "4:0");
        Link(root.Path() / "devices" / "virtual" / "tty" / tty, tty);
    }

    kxtest::TempFolder root;

private:
    void Link(const fs::path& target, const std::string& tty) {
        fs::create_directories(root.Path() / "class" / "tty");
        // The link is relative, as in sysfs: class/tty/ttyACM1 points to
        // ../../devices/pci0000:00/usb1/1-2/1-2:1.0/tty/ttyACM1. Adding the same tty twice throws,
        // because the link already exists.
        fs::create_symlink(fs::relative(target, root.Path() / "class" / "tty"), root.Path() / "class" / "tty" / tty);
    }
};

} // namespace

TEST(UsbDevices, ListsMatchingTtysInStableOrder) {
    SysfsFixture sysfs;
    // Added in an order different from the expected one, so the sort is what orders them.
    sysfs.AddTty({"pci0000:00/usb1/1-2", "04d8", "000a", "Kestravionyx", "USB Bootloader", "KX0002"}, "ttyACM1");
    sysfs.AddTty({"pci0000:00/usb1/1-3", "0403", "6001", "FTDI", "FT232R", "A1"}, "ttyUSB0");
    // This device has ids in capitals and no serial number. It must match regardless of case and
    // be named by its bus position, "1-1".
    sysfs.AddTty({"pci0000:00/usb1/1-1", "04D8", "000A", "KESTRAVIONYX", "USB Bootloader", ""}, "ttyACM0");
    // The vendor matches but the product does not, so this one must be left out.
    sysfs.AddTty({"pci0000:00/usb2/2-4", "04d8", "000b", "Kestravionyx", "Other", "KX0009"}, "ttyACM3");
    // The default table ends its ttyACM range at ttyACM15, so this port has no COM number and is
    // shown by its tty name.
    sysfs.AddTty({"pci0000:00/usb2/2-1", "04d8", "000a", "Kestravionyx", "USB Bootloader", "KX0001"}, "ttyACM20");
    sysfs.AddVirtualTty("tty0");

    platform::PortTable table;
    const auto records = platform::ListUsbSerialDevicesUnder(sysfs.root.Path().string(), "04D8", "000a", table);
    // Records are sorted by instance name, and digits come before letters: "1-1", "KX0001",
    // "KX0002".
    const struct {
        const char* instance;
        const char* friendly;
    } expected[] = {
        {"1-1", "KESTRAVIONYX USB Bootloader (COM1)"},
        {"KX0001", "Kestravionyx USB Bootloader (ttyACM20)"},
        {"KX0002", "Kestravionyx USB Bootloader (COM2)"},
    };
    // Fatal, because the loop indexes expected by the number of records.
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].InstanceName, expected[i].instance);
        EXPECT_EQ(records[i].FriendlyName, expected[i].friendly);
    }

    // The COM number comes from the table the caller passes, overrides included.
    table.Override(2, "/dev/serial/by-id/other");
    // By default COM2 is /dev/ttyACM1. Pointing it elsewhere above leaves COM9 as the only number
    // for that path.
    table.Override(9, "/dev/ttyACM1");
    const auto remapped = platform::ListUsbSerialDevicesUnder(sysfs.root.Path().string(), "04d8", "000a", table);
    ASSERT_EQ(remapped.size(), 3u);
    EXPECT_EQ(remapped[2].FriendlyName, "Kestravionyx USB Bootloader (COM9)");
}

// A device of the pair whose descriptor names another maker (or none) is listed, and the search's caller is told of
// it by its port; where the name comes from the device itself no driver is blamed.
TEST(UsbDevices, ARecordWithoutTheMakersNameIsToldOfByItsPort) {
    SysfsFixture sysfs;
    sysfs.AddTty({"pci0000:00/usb1/1-2", "04d8", "000a", "Microchip Technology Inc.", "CDC RS-232", "M1"}, "ttyACM4");
    // Only the two id files exist for this device, so its friendly name consists of nothing but
    // the port, "(COM6)".
    sysfs.AddTty({"pci0000:00/usb1/1-3", "04d8", "000a", "", "", ""}, "ttyACM5");
    sysfs.AddTty({"pci0000:00/usb1/1-1", "04d8", "000a", "Kestravionyx", "USB Bootloader", "KX0001"}, "ttyACM0");
    const platform::PortTable table;
    const auto records = platform::ListUsbSerialDevicesUnder(sysfs.root.Path().string(), "04d8", "000a", table);
    const std::vector<DeviceOnPort> nameless = NamelessDevicesOnPorts(records);
    // The two are in the order of the listing: "1-3", the bus position of the device without a
    // serial number, sorts before "M1". The device with the maker's name is left out.
    ASSERT_EQ(nameless.size(), 2u);
    EXPECT_EQ(nameless[0].Port, 6);
    EXPECT_EQ(nameless[0].Record.FriendlyName, "(COM6)");
    EXPECT_EQ(nameless[1].Port, 5);
    EXPECT_EQ(nameless[1].Record.FriendlyName, "Microchip Technology Inc. CDC RS-232 (COM5)");
    // The ids are printed in capitals although the tree has them in lower case. The suggested
    // command is the caller's own text.
    EXPECT_EQ(NamelessDeviceText(nameless[1], "kxctl --port 5 backup"),
              "на COM5 есть устройство USB 04D8:000A без имени изготовителя; если это МК: kxctl --port 5 backup");
}

TEST(UsbDevices, MissingTreeGivesNoRecords) {
    kxtest::TempFolder empty;
    const platform::PortTable table;
    // First a root that does not exist, then one that exists but has no class/tty inside. Both
    // must give an empty list and not an exception.
    EXPECT_TRUE(platform::ListUsbSerialDevicesUnder((empty.Path() / "none").string(), "04d8", "000a", table).empty());
    EXPECT_TRUE(platform::ListUsbSerialDevicesUnder(empty.Path().string(), "04d8", "000a", table).empty());
}

TEST(Process, ExecutablePathIsThisProgram) {
    // The kernel records the path the program was started with, which may be relative or a link.
    // The canonical form resolves it against the current directory, so this relies on other tests
    // putting that directory back.
    const char* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    ASSERT_NE(execfn, nullptr);
    EXPECT_EQ(fs::path(platform::ExecutablePath()), fs::canonical(execfn));
}

TEST(Process, CurrentDirectoryAndWritability) {
    kxtest::TempFolder dir;
    // The current directory belongs to the whole process, so the test restores it at the end for
    // those that follow.
    const fs::path before = fs::current_path();
    std::string error;
    ASSERT_TRUE(platform::SetCurrentDirectory(dir.Path().string(), &error));
    EXPECT_EQ(fs::current_path(), dir.Path());
    EXPECT_TRUE(platform::IsDirectoryWritable(dir.Path().string()));
    EXPECT_FALSE(platform::SetCurrentDirectory((dir.Path() / "missing").string(), &error));
    EXPECT_EQ(error, std::strerror(ENOENT));
    // A failed change must leave the process where it was.
    EXPECT_EQ(fs::current_path(), dir.Path());
    EXPECT_FALSE(platform::IsDirectoryWritable((dir.Path() / "missing").string()));
    ASSERT_TRUE(platform::SetCurrentDirectory(before.string()));
}

TEST(Process, HomeAndConfigDirectories) {
    // Only an absolute XDG_CONFIG_HOME is used. Unset, empty and relative values all fall back to
    // .config under the home directory.
    const struct {
        std::optional<std::string> xdg;
        const char* config;
    } cases[] = {{"/etc/xdg-config", "/etc/xdg-config"},
                 {std::nullopt, "/home/kx/.config"},
                 {"", "/home/kx/.config"},
                 {"relative/dir", "/home/kx/.config"}};
    EnvGuard home("HOME", "/home/kx");
    EXPECT_EQ(platform::HomeDirectory(), "/home/kx");
    for (const auto& c : cases) {
        // Lives for one pass, so every case starts from the original environment.
        EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(platform::ConfigDirectory(), c.config) << c.xdg.value_or("(unset)");
    }
}

TEST(Process, HomeFallsBackToTheUserDatabase) {
    EnvGuard home("HOME", std::nullopt);
    const std::string dir = platform::HomeDirectory();
    // The answer depends on the account running the test, so it is checked only for being an
    // existing directory.
    EXPECT_FALSE(dir.empty());
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
}

namespace {

struct Scheduling {
    int policy;
    int priority;
    int nice;
    bool operator==(const Scheduling&) const = default;
};

// Policy and priority are those of the calling thread, so snapshots are comparable only when taken
// on the same thread.
Scheduling CurrentScheduling() {
    Scheduling s{};
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    s.nice = getpriority(PRIO_PROCESS, 0);
    return s;
}

} // namespace

TEST(Process, PriorityRestoreLeavesThingsAsTheyWere) {
    const Scheduling before = CurrentScheduling();
    platform::RaiseSchedulingPriority();
    const Scheduling raised = CurrentScheduling();
    // A second raise must not save the raised values over the originals.
    platform::RaiseSchedulingPriority();
    platform::RestoreSchedulingPriority();
    // Two raises are undone by one restore: the calls are not counted.
    EXPECT_EQ(CurrentScheduling(), before);
    // An unprivileged user may be refused, and equal snapshots then leave nothing to check about
    // the raise. Otherwise either the policy became SCHED_FIFO or the nice value fell, a lower one
    // meaning a higher priority.
    if (raised == before)
        std::printf("note: the system refused the raise (unprivileged); only the restore was checked\n");
    else
        EXPECT_TRUE(raised.policy == SCHED_FIFO || raised.nice < before.nice);
    // A restore without a save changes nothing.
    platform::RestoreSchedulingPriority();
    EXPECT_EQ(CurrentScheduling(), before);
}

TEST(SingleInstanceLock, SecondHolderIsRefusedUntilTheFirstEnds) {
    kxtest::TempFolder runtime;
    // The process number keeps test runs going on at the same time from taking each other's lock.
    const std::string name = "kxservice-test-" + std::to_string(getpid());
    // In the runtime folder, and in the private fallback under /tmp when there is none.
    for (const std::optional<std::string>& dir :
         {std::optional<std::string>(runtime.Path().string()), std::optional<std::string>()}) {
        // Set before the child starts, so that both processes look for the lock in the same
        // folder.
        EnvGuard env("XDG_RUNTIME_DIR", dir);
        // The child's lock lives until the child ends.
        std::optional<platform::SingleInstanceLock> childLock;
        // The lock is created in the child's copy of memory and childLock stays empty in this
        // process. It is therefore the end of the child that frees the lock, not a destructor
        // here.
        kxtest::HeldInChild child([&] { return childLock.emplace(name).Acquired(); });
        ASSERT_TRUE(child.Succeeded());
        {
            platform::SingleInstanceLock second(name);
            EXPECT_FALSE(second.Acquired());
            // A different name is a different lock, and the child does not block it.
            platform::SingleInstanceLock other(name + "-other");
            EXPECT_TRUE(other.Acquired());
        }
        child.Release();
        platform::SingleInstanceLock after(name);
        EXPECT_TRUE(after.Acquired());
        platform::SingleInstanceLock again(name);
        EXPECT_FALSE(again.Acquired()); // the lock holds within one process too
    }
    const fs::path fallback = "/tmp/kxservice-" + std::to_string(getuid());
    // The second pass leaves its lock files in the shared /tmp folder, so they are removed by
    // hand. A file that is not there is no error for remove.
    fs::remove(fallback / (name + ".lock"));
    fs::remove(fallback / (name + "-other.lock"));
}

TEST(Clock, SystemClockAdvancesByAtLeastTheSleep) {
    platform::IClock& clock = platform::SystemClock();
    const uint32_t start = clock.TickCount();
    clock.Sleep(15);
    // Unsigned subtraction gives the right distance across the wrap: from 0xFFFFFFF8 to 8 it is
    // 16.
    const uint32_t elapsed = clock.TickCount() - start; // wrap-safe
    EXPECT_GE(elapsed, 15u);
    // The bound is wide enough for a busy machine, yet a clock that ran backwards would wrap to a
    // huge number and fail.
    EXPECT_LT(elapsed, 60000u);
}

// ---------------------------------------------------------------------------------------------------------
// The computer check's system part, over fixture roots

namespace {

struct HealthFixture {
    kxtest::TempFolder temp{"kx_health"};
    platform::HealthRoots roots;
    HealthFixture() {
        roots.ProcRoot = temp.String() + "/proc";
        roots.RuleDirs = {temp.String() + "/etc/udev/rules.d", temp.String() + "/usr/lib/udev/rules.d"};
        // Only the process folder is created. The rule folders appear when Rule writes into one,
        // so the cases without a rule also check that missing folders are tolerated.
        fs::create_directories(roots.ProcRoot);
    }
    // Imitates /proc/<pid>/comm, from which running programs are recognised by name.
    void Process(int pid, const std::string& command) {
        WriteFile(fs::path(roots.ProcRoot) / std::to_string(pid) / "comm", command);
    }
    // The rule goes into the second folder while the first does not exist, so the search has to
    // carry on past a missing one.
    void Rule(const std::string& text) { WriteFile(fs::path(roots.RuleDirs[1]) / platform::UdevRuleName, text); }
    // The finding whose text starts with `start`.
    static const platform::HealthFinding& Find(const std::vector<platform::HealthFinding>& all,
                                               const std::string& start) {
        // Returns a reference into the caller's vector, which must therefore outlive the result.
        for (const auto& f : all)
            if (f.Text.rfind(start, 0) == 0)
                return f;
        // Static, so that a reference to it can be returned. The failure is recorded without
        // stopping the test, and the caller goes on with a finding that is not Ok.
        static const platform::HealthFinding none{false, "(нет такой строки)", ""};
        ADD_FAILURE() << "no finding starting with " << start;
        return none;
    }
};

} // namespace

TEST(SystemHealth, AccessRuleModemManagerAndBrlttyFromTheFixture) {
    // Access is fine with either the dialout group or a rule with uaccess. ModemManager is a
    // problem only when it runs and no rule carries its ignore key, and brltty whenever it runs.
    const struct {
        const char* name;
        bool dialout;
        const char* rule; // null: none installed
        std::vector<std::string> processes;
        bool accessOk, modemManagerOk, brlttyOk;
    } cases[] = {
        {"bare system", false, nullptr, {}, false, true, true},
        {"dialout only", true, nullptr, {"bash"}, true, true, true},
        {"ModemManager without the rule", true, nullptr, {"ModemManager"}, true, false, true},
        {"the package's rule", false, "TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"", {"ModemManager"}, true, true,
         true},
        {"a rule without ModemManager's key", false, "TAG+=\"uaccess\"", {"ModemManager"}, true, false, true},
        {"brltty", true, nullptr, {"brltty"}, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HealthFixture fixture;
        fixture.roots.InDialout = c.dialout;
        if (c.rule)
            fixture.Rule(c.rule);
        // The first process gets number 100, which the check for "(100)" below depends on.
        int pid = 100;
        for (const std::string& p : c.processes)
            fixture.Process(pid++, p);
        const auto findings = platform::SystemHealthUnder(fixture.roots, {});
        const auto& access = HealthFixture::Find(findings, "права на порты");
        EXPECT_EQ(access.Ok, c.accessOk) << access.Text;
        // A finding offers a remedy exactly when it is not Ok.
        EXPECT_EQ(access.Fix.empty(), c.accessOk);
        const auto& mm = HealthFixture::Find(findings, "ModemManager");
        EXPECT_EQ(mm.Ok, c.modemManagerOk) << mm.Text;
        if (!c.modemManagerOk) {
            EXPECT_NE(mm.Text.find("(100)"), std::string::npos) << "names the process: " << mm.Text;
        }
        EXPECT_EQ(HealthFixture::Find(findings, "brltty").Ok, c.brlttyOk);
        // The finding has to name the folder in which the rule was found, the same one Rule writes
        // to.
        if (c.rule) {
            EXPECT_NE(HealthFixture::Find(findings, "правило udev: ").Text.find(fixture.roots.RuleDirs[1]),
                      std::string::npos);
        }
    }
}

TEST(SystemHealth, APortThisUserMayNotOpenIsNamed) {
    HealthFixture fixture;
    const std::string port = fixture.temp.String() + "/ttyACM0";
    WriteFile(port, "");
    fs::permissions(port, fs::perms::none);
    // The folder is opened to everyone so that the child can still reach the file after changing
    // user. Only the file's own permissions may then cause the refusal.
    fs::permissions(fixture.temp.Path(), fs::perms::all);
    // Judged by the system itself, as an ordinary user: a child gives up root before looking.
    kxtest::HeldInChild child([&] {
        // The group has to go first, because after setuid the process no longer has the right to
        // change it. An ordinary user skips the step.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return false;
        const auto findings = platform::SystemHealthUnder(fixture.roots, {port});
        const auto& finding = HealthFixture::Find(findings, port);
        // Only this result reaches the parent. A failure recorded by Find stays in the child, but
        // the finding it then returns lacks the expected text and makes the result false.
        return !finding.Ok && finding.Text.find("нет прав") != std::string::npos && !finding.Fix.empty();
    });
    EXPECT_TRUE(child.Succeeded());
    // Root is not bound by the permission bits, so for it the same file must be reported as
    // usable.
    if (getuid() == 0) {
        const auto asRoot = platform::SystemHealthUnder(fixture.roots, {port});
        EXPECT_TRUE(HealthFixture::Find(asRoot, port).Ok);
    }
}

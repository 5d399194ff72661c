// The computer check over real pseudo-terminals standing in for the devices' ports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "app/Doctor.h"
#include "tests/support/HeldInChild.h"
#include "tests/support/TempFolder.h"

namespace {

// The slave's path plays the device's port, while the master stays open for the object's lifetime
// to keep the pair alive. Don't copy it: both copies would close the same descriptor.
struct Pty {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::string slave;
    Pty() {
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        // The slave cannot be opened until it is unlocked, so this must come before its path is
        // handed out.
        EXPECT_EQ(unlockpt(master), 0);
        char name[128] = {};
        EXPECT_EQ(ptsname_r(master, name, sizeof name), 0);
        slave = name;
    }
    ~Pty() { close(master); }
};

// Gives the first finding whose text contains the part, or null. The pointer leads into the
// caller's vector, which must outlive it.
const platform::HealthFinding* Find(const std::vector<platform::HealthFinding>& all, const std::string& part) {
    for (const auto& f : all)
        if (f.Text.find(part) != std::string::npos)
            return &f;
    return nullptr;
}

TEST(Doctor, EachDevicePortAndFileIsJudgedWithTheWayToPutItRight) {
    kxtest::TempFolder temp{"kx_doctor"};
    Pty free, held;
    platform::PortTable table;
    table.Override(7, free.slave);
    table.Override(8, held.slave);
    // Nothing creates this path, so COM9 has a device record but no port.
    table.Override(9, temp.String() + "/gone");
    platform::SystemPortProvider ports(table);
    // The holder is another process, so COM8 is reported as taken by a program. COM7 must still be
    // free although this test has its master open.
    kxtest::HeldInChild holder([&] { return open(held.slave.c_str(), O_RDWR | O_NOCTTY) >= 0; });
    ASSERT_TRUE(holder.Succeeded());

    DoctorInputs inputs;
    inputs.Records = {{"SN7", "Kestravionyx Bootloader (COM7)"},
                      {"SN8", "Kestravionyx Bootloader (COM8)"},
                      {"SN9", "Kestravionyx Bootloader (COM9)"},
                      {"SN5", "USB Serial Device (COM5)"}};
    inputs.Ports = &ports;
    inputs.Program = "kxctl 1.2.3";
    // Neither file exists yet, which is expected to be in order: both are reported as still to be
    // created.
    inputs.IniPath = temp.String() + "/kxservice.ini";
    inputs.JournalPath = temp.String() + "/state/kxservice/journal.jsonl";

    const auto findings = CheckComputer(inputs);

    EXPECT_EQ(findings.at(0).Text, "kxctl 1.2.3");
    const struct {
        const char* part;
        bool ok;
        const char* detail; // in the text or the fix
    } expected[] = {
        {"МК SN7 на COM7", true, "свободен"},
        {"МК SN8 на COM8", false, "занят программой"},
        {"МК SN9: порта COM9", false, "переподключите"},
        {"на COM5 есть устройство USB 04D8:000A без имени изготовителя", false, "kxctl --port 5"},
        {"INI: ", true, "будет создан"},
        {"журнал: ", true, "будет создан"},
        {"права на порты", true, ""},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.part);
        const platform::HealthFinding* f = Find(findings, e.part);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Ok, e.ok);
        // An empty detail matches any text, so the last row checks only the verdict and the
        // absence of a fix.
        EXPECT_NE((f->Text + " " + f->Fix).find(e.detail), std::string::npos) << f->Text << " / " << f->Fix;
        // A fix is given exactly when something is wrong.
        EXPECT_EQ(f->Fix.empty(), e.ok);
    }
    // The three failed rows above are enough to spoil the overall verdict.
    EXPECT_FALSE(AllInOrder(findings));
}

// No records are given and JournalPath is left unset, which the check reports as no device
// connected and the journal turned off.
TEST(Doctor, NoDeviceIsAProblemAndATurnedOffJournalIsNot) {
    kxtest::TempFolder temp{"kx_doctor"};
    platform::SystemPortProvider ports;
    DoctorInputs inputs;
    inputs.Ports = &ports;
    inputs.Program = "kxctl";
    inputs.IniPath = temp.String() + "/kxservice.ini";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // check looks at it.
    std::ofstream(inputs.IniPath) << "[Common]\n";
    const auto findings = CheckComputer(inputs);
    const platform::HealthFinding* none = Find(findings, "МК не подключён");
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->Ok);
    ASSERT_NE(Find(findings, "журнал выключен"), nullptr);
    EXPECT_TRUE(Find(findings, "INI: " + inputs.IniPath)->Ok);
    // The missing device alone must keep the computer from counting as in order.
    EXPECT_FALSE(AllInOrder(findings));
}

} // namespace

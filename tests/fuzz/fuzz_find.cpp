// Device discovery over any USB device records. Input: which of COM1..32 exist and which another program holds,
// then the records' friendly names. FindDevice must do what the port number rule says, record by record: skip
// names without the maker or "COM", refuse a name with no digits after "COM", skip COM0 and a port that was not
// free at the scan, pass over a number above 256 (named at the end), take the first record whose port was free at
// the scan and leave it open at 115200 baud, and otherwise say "Не вижу МК." once.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/Maintenance.h"
#include "emu/LoopbackPort.h"
#include "platform/FakeClock.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

struct NoDialogs : IStepHost {
    bool ChooseFirmwareFile(std::string&) override { return false; }
    bool ChooseSettingsFile(std::string&) override { return false; }
};

struct Expected {
    enum { Found, NotFound, BadName } Outcome = NotFound;
    int Port = 0;
    std::vector<std::string> Errors;
};

// The rule, written out on its own.
Expected Decide(const std::vector<std::string>& names, uint32_t free) {
    Expected e;
    std::string beyond;
    for (const std::string& name : names) {
        const size_t com = name.find("COM");
        if (name.find("Kestravionyx") == std::string::npos || com == std::string::npos)
            continue;
        size_t i = com + 3;
        if (i >= name.size() || name[i] < '0' || name[i] > '9') {
            e.Outcome = Expected::BadName;
            return e;
        }
        uint64_t n = 0;
        for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i)
            n = std::min<uint64_t>(n * 10 + uint64_t(name[i] - '0'), 1000000);
        if (n == 0)
            continue;
        if (n > platform::MaxPortNumber) {
            beyond += "\n" + RecordBeyondPortsText(name);
            continue;
        }
        if (n <= 32 && (free & (1u << (n - 1)))) {
            e.Outcome = Expected::Found;
            e.Port = static_cast<int>(n);
            return e;
        }
        // A port that was not free is passed over without opening another; with none free the link says so.
        if (free == 0)
            e.Errors.push_back(MsgNoFreePort);
    }
    e.Errors.push_back(MsgNoDevice + beyond);
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    const auto existing = data.ConsumeIntegral<uint32_t>();
    const auto held = data.ConsumeIntegral<uint32_t>() & existing;
    std::vector<platform::UsbDeviceRecord> records;
    std::vector<std::string> names;
    while (data.remaining_bytes() > 0 && records.size() < 8) {
        std::string name = data.ConsumeRandomLengthString(64);
        records.push_back({"instance" + std::to_string(records.size()), name});
        names.push_back(std::move(name));
    }

    FuzzUI ui;
    platform::FakeClock clock;
    emu::LoopbackPortProvider ports(clock);
    for (int n = 1; n <= 32; ++n)
        if (existing & (1u << (n - 1)))
            ports.Attach(n, nullptr);
    std::vector<std::unique_ptr<platform::ISerialPort>> others;
    for (int n = 1; n <= 32; ++n)
        if (held & (1u << (n - 1)))
            others.push_back(ports.Open(n));
    TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, &clock});
    link.SetBaudRate(9600);
    NoDialogs host;
    TMaintenance jobs(link, host);
    jobs.ListDevices = [&records] { return records; };
    ui.Errors.clear();

    const Expected expected = Decide(names, existing & ~held);
    bool found = false;
    std::string refusal;
    try {
        found = jobs.FindDevice();
    } catch (const KXError& e) {
        refusal = e.what();
    }
    switch (expected.Outcome) {
    case Expected::Found:
        FUZZ_CHECK(found && link.PortNumber == expected.Port && link.Active(), "COM" + std::to_string(expected.Port) +
                                                                                   " not taken; the link holds COM" +
                                                                                   std::to_string(link.PortNumber));
        FUZZ_CHECK(link.BaudRate == 115200 && ports.Line(expected.Port)->Open &&
                       ports.Line(expected.Port)->Line.BaudRate == 115200,
                   "the device's port is not open at 115200 baud");
        FUZZ_CHECK(ui.Errors.empty(), "a found device came with the message " + ui.Errors.front());
        break;
    case Expected::NotFound:
        FUZZ_CHECK(!found && refusal.empty(), "found a device where the rule finds none: " + refusal);
        FUZZ_CHECK(ui.Errors == expected.Errors, "messages differ from the rule's");
        break;
    case Expected::BadName:
        FUZZ_CHECK(refusal.find("Неверный номер COM-порта") != std::string::npos, "no refusal of the name: " + refusal);
        FUZZ_CHECK(ui.Errors == expected.Errors, "messages differ from the rule's before a refused name");
        break;
    }
    for (int n = 1; n <= 32; ++n)
        FUZZ_CHECK(n == expected.Port || ports.Line(n) == nullptr || ports.Line(n)->Opens == ((held >> (n - 1)) & 1u),
                   "COM" + std::to_string(n) + " was opened for a record that is not its device");
    return 0;
}

// The settings file against the device's record table. Input: the device's 96-byte table, then the .kest file as
// it lies on disk. The restore plan of a file the checks accept keeps every write inside the device's record and
// inside the settings area, and reads only bytes the file holds. Part of the inputs also run the whole "write
// settings" step against the emulated device: a file the checks refuse leaves the device untouched, and an
// accepted one changes exactly the planned bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "emu/EmuDevice.h"
#include "emu/LoopbackPort.h"
#include "platform/FakeClock.h"
#include "tests/fuzz/FuzzSupport.h"
#include "util/FileIO.h"

namespace {

// Steps whose plan sends more blocks than this are checked on the plan alone, to keep the runs short.
constexpr size_t StepBlockBudget = 24;

uint16_t Word(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void CheckPlan(const std::vector<RecordWrite>& plan, const std::vector<uint8_t>& image,
               const std::vector<uint8_t>& deviceFat) {
    FUZZ_CHECK(plan.size() <= static_cast<size_t>(MaxFatRecords), "more records than the table holds");
    for (size_t i = 0; i < plan.size(); ++i) {
        const RecordWrite& w = plan[i];
        const size_t at = 4 * (i + 1);
        const uint16_t deviceOffset = Word(deviceFat, at), deviceLength = Word(deviceFat, at + 2);
        const uint16_t fileOffset = Word(image, at), fileLength = Word(image, at + 2);
        FUZZ_CHECK(w.Record == static_cast<int32_t>(i + 1), "records out of order");
        FUZZ_CHECK(w.DeviceOffset == deviceOffset && w.AnnouncedLength + 4 == deviceLength,
                   "record " + std::to_string(w.Record) + " is not the device's");
        FUZZ_CHECK(w.Length + 4 == std::min(fileLength, deviceLength) && w.Length <= w.AnnouncedLength,
                   "record " + std::to_string(w.Record) + " writes past the device's record");
        FUZZ_CHECK(size_t(deviceOffset) + deviceLength <= SettingsAreaSize,
                   "record " + std::to_string(w.Record) + " at " + std::to_string(deviceOffset) + "+" +
                       std::to_string(deviceLength) + " lies outside the settings area");
        FUZZ_CHECK(w.SourceOffset + 32 == fileOffset && w.SourceOffset + w.Length <= image.size(),
                   "record " + std::to_string(w.Record) + " reads outside the file");
    }
}

struct StepHost : IStepHost {
    std::string Path;
    bool ChooseFirmwareFile(std::string&) override { return false; }
    bool ChooseSettingsFile(std::string& path) override {
        path = Path;
        return true;
    }
};

// The whole step against the emulated device; `plan` is empty when the file was refused.
void RunStep(const std::vector<uint8_t>& file, const std::vector<uint8_t>& deviceFat,
             const std::vector<RecordWrite>* plan, const std::vector<uint8_t>& image) {
    FuzzUI ui;
    ui.Answer = true;
    platform::FakeClock clock;
    emu::LoopbackPortProvider ports(clock);
    emu::TEmuDevice device;
    std::vector<uint8_t> area(SettingsAreaSize);
    for (size_t i = 0; i < area.size(); ++i)
        area[i] = static_cast<uint8_t>(i * 13 + 5);
    std::copy(deviceFat.begin(), deviceFat.end(), area.begin() + 32);
    device.SetSettings(area);
    ports.Attach(7, &device);
    TKX_RS link(nullptr, nullptr, TLinkPlatform{&ports, &clock});
    StepHost host;
    host.Path = (ScratchFolder() / "restore.kest").string();
    WriteScratchFile(host.Path, file.data(), file.size());
    TMaintenance jobs(link, host);
    jobs.AutoSearch = false;

    bool refused = false;
    try {
        const StepResult result = jobs.SetParams();
        FUZZ_CHECK(result.Result == StepResult::Done, "the step ended otherwise than done: " + result.Message);
    } catch (const KXError& e) {
        // The file's faults are bad input; a damaged device table is the device's.
        const bool deviceTable = std::string(e.what()).rfind("Таблица записей МК", 0) == 0;
        FUZZ_CHECK(e.Kind() == (deviceTable ? ErrorKind::Link : ErrorKind::InputFile),
                   std::string("refused with another kind: ") + e.what());
        refused = true;
    }
    FUZZ_CHECK(refused == (plan == nullptr),
               refused ? "the step refused an accepted file" : "the step took a refused file");
    if (!plan) {
        FUZZ_CHECK(device.Records().empty() && device.Settings() == area, "a refused file changed the device");
        return;
    }
    std::vector<uint8_t> expected = area;
    for (const RecordWrite& w : *plan)
        std::copy_n(image.begin() + static_cast<long>(w.SourceOffset), w.Length, expected.begin() + w.DeviceOffset);
    FUZZ_CHECK(device.Settings() == expected, "the device's settings differ from the plan");
}

// The file as it lies on disk, through the one file reader: read whole up to the key table's 4096 bytes, refused by
// its size above them, naming the file.
void CheckBoundedRead(const std::vector<uint8_t>& file) {
    const std::string path = Utf8Text(ScratchFolder() / "bound.kest");
    WriteScratchFile(Utf8Path(path), file.data(), file.size());
    try {
        FUZZ_CHECK(ReadWholeFile(path, FileKind::Settings) == file, "the reader changed the file's bytes");
        FUZZ_CHECK(file.size() <= KeyTableSize, "read a settings file larger than the key table");
    } catch (const KXError& e) {
        FUZZ_CHECK(e.Kind() == ErrorKind::InputFile &&
                       std::string(e.what()) == FileTooLargeText(path, file.size(), FileKind::Settings),
                   std::string("refused with another text: ") + e.what());
        FUZZ_CHECK(file.size() > KeyTableSize, "refused a settings file within the bound");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    const bool runStep = data.ConsumeBool();
    std::vector<uint8_t> deviceFat = data.ConsumeBytes<uint8_t>(DeviceFatSize);
    deviceFat.resize(DeviceFatSize);
    const std::vector<uint8_t> file = data.ConsumeRemainingBytes<uint8_t>();
    CheckBoundedRead(file);

    // The checks in the order the step makes them: size first, a table that lists no record, then the plan of the
    // unscrambled image.
    std::vector<uint8_t> image;
    std::vector<RecordWrite> plan;
    bool accepted = false;
    try {
        CheckSettingsFileSize(file.size());
        image = Scramble(file);
        RefuseEmptySettings(image, "restore.kest"); // nothing to write: refused before the device's table is read
        plan = PlanRestore(image, deviceFat);
        accepted = true;
    } catch (const KXError& e) {
        // The file's faults are bad input; a damaged device table is the device's.
        const bool deviceTable = std::string(e.what()).rfind("Таблица записей МК", 0) == 0;
        FUZZ_CHECK(e.Kind() == (deviceTable ? ErrorKind::Link : ErrorKind::InputFile),
                   std::string("refused with another kind: ") + e.what());
    }
    if (accepted)
        CheckPlan(plan, image, deviceFat);

    size_t blocks = 0;
    for (const RecordWrite& w : plan)
        blocks += (w.Length + 31u) / 32u;
    if (runStep && blocks <= StepBlockBudget)
        RunStep(file, deviceFat, accepted ? &plan : nullptr, image);
    return 0;
}

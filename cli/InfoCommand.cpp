/*
 * Describes a .rom or .kest file without a device: the extension picks the reader, and for
 * settings it can also tell whether a given device table would accept them. That table comes as
 * raw bytes or as text, and both end up in the same byte vector for PlanRestore. A refused file
 * travels as a KXError up to RunInfo, which turns it into a message and an exit code.
 */
#include "cli/InfoCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <sstream>

#include "app/KestFile.h"
#include "app/RomImage.h"
#include "app/Upgrade.h"
#include "cli/Jobs.h"
#include "cli/LinkRun.h"
#include "util/FileIO.h"
#include "util/KXError.h"
#include "util/ProcHelpers.h"

namespace {

// "N:O1,L1;O2,L2;..." as the 96 bytes of a device's blocks 1..3. False on a malformed text or too many
// entries for the table.
bool FatFromSpec(const std::string& spec, std::vector<uint8_t>& table) {
    // Starting from zeros gives the table its full size, with entries not listed left at zero. The
    // count is stored as given and need not match the entries: "3:16,8" gives a count of 3 and one
    // entry.
    table.assign(DeviceFatSize, 0);
    const auto colon = spec.find(':');
    if (colon == std::string::npos)
        return false;
    // Little-endian: 0x1234 in two bytes is stored as 34 12.
    auto put = [&table](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            table[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    };
    try {
        size_t used = 0;
        const long long count = std::stoll(spec.substr(0, colon), &used);
        // The first test refuses leftovers before the colon, as in "2x:". A negative count passes:
        // -1 is stored as FF FF FF FF.
        if (used != colon || count < INT32_MIN || count > INT32_MAX)
            return false;
        put(0, static_cast<uint32_t>(count), 4);
        std::istringstream entries(spec.substr(colon + 1));
        std::string entry;
        size_t at = 4;
        while (std::getline(entries, entry, ';')) {
            // A trailing or doubled ';' adds no entry.
            if (entry.empty())
                continue;
            const auto comma = entry.find(',');
            // Entries start after the 4-byte count and take 4 bytes each, so 96 bytes hold (96 -
            // 4) / 4 = 23; the 24th would start at 96 and is refused.
            if (comma == std::string::npos || at + 4 > DeviceFatSize)
                return false;
            size_t a = 0, b = 0;
            // Base 0 takes decimal, hex and octal: 0x10 is 16, 010 is 8. The positions in a and b
            // must reach the end of each number's text, so "16x,8" is refused below.
            const unsigned long offset = std::stoul(entry.substr(0, comma), &a, 0);
            const unsigned long length = std::stoul(entry.substr(comma + 1), &b, 0);
            if (a != comma || b != entry.size() - comma - 1 || offset > 0xFFFF || length > 0xFFFF)
                return false;
            put(at, static_cast<uint32_t>(offset), 2);
            put(at + 2, static_cast<uint32_t>(length), 2);
            at += 4;
        }
    } catch (const std::exception&) {
        // stoll and stoul throw when there are no digits or the number overflows; both count as
        // malformed text.
        return false;
    }
    return true;
}

int InfoRom(const std::string& path) {
    const TRomImage rom = TRomImage::Load(path);
    CheckRomLayout(rom, path);
    const RomTrailer& t = rom.Trailer();
    std::cout << "файл: " << path << "\n"
              << "размер: " << rom.Size() << " байт\n"
              << "страниц: " << rom.PageCount() << "\n"
              << "тип МК: " << unsigned{t.DeviceType} << "\n"
              << "слово версии: " << t.VersionWord << " (" << VersionWordText(t.VersionWord) << ")\n"
              << "базовый адрес: " << HexText(t.BaseAddress, 8) << "\n"
              << "размер порции: " << rom.ChunkSize() << "\n";
    // With no pages, PageCount() - 1 would not name a page.
    if (rom.PageCount() == 0)
        std::cout << "адреса страниц: нет\n";
    else
        std::cout << "адрес первой страницы: " << HexText(rom.PageAddress(0), 8) << "\n"
                  << "адрес последней страницы: " << HexText(rom.PageAddress(rom.PageCount() - 1), 8) << "\n";
    std::cout << std::flush;
    return ExitDone;
}

int InfoKest(const InfoOptions& options) {
    const std::vector<uint8_t> image =
        CheckedSettingsImage(ReadWholeFile(options.File, FileKind::Settings), options.File);
    const int32_t count = FatCount(image);
    std::cout << "файл: " << options.File << "\n"
              << "размер: " << image.size() << " байт\n"
              << "записей: " << count << "\n";
    // The count comes from the file and may claim more than it holds, so the listing stops at the
    // entries that fit: a 512-byte image has room for (512 - 4) / 4 = 127. The subtraction is
    // unsigned and relies on an image of at least 4 bytes.
    const int32_t listed = static_cast<int32_t>(std::min<size_t>((image.size() - 4) / 4, INT32_MAX));
    for (int32_t r = 1; r <= std::min(count, listed); ++r) {
        const FatEntry e = ReadFatEntry(image, r);
        std::cout << "запись " << r << ": смещение " << e.Offset << ", длина " << e.Length
                  << (r > MaxFatRecords ? " (за пределами таблицы МК)" : "") << "\n";
    }

    std::vector<uint8_t> deviceFat;
    if (!options.DeviceFatFile.empty()) {
        deviceFat = ReadWholeFile(options.DeviceFatFile, FileKind::Settings);
        if (deviceFat.size() != DeviceFatSize)
            throw KXError(options.DeviceFatFile + ": ожидается " + std::to_string(DeviceFatSize) + " байт, а не " +
                              std::to_string(deviceFat.size()) + ".",
                          ErrorKind::InputFile);
    } else if (!options.FatSpec.empty()) {
        if (!FatFromSpec(options.FatSpec, deviceFat))
            return Fail("--fat: ожидается N:смещение,длина;... не более чем для " + std::to_string(MaxFatRecords) +
                            " записей: " + options.FatSpec,
                        ExitUsage);
    } else {
        // With no device table there is nothing to plan, so the listing alone is the answer.
        std::cout << std::flush;
        return ExitDone;
    }

    std::vector<RecordWrite> plan;
    try {
        plan = PlanRestore(image, deviceFat);
    } catch (const KXError& e) {
        // The verdict goes to stdout on refusal as well as on acceptance; the reason follows
        // through the exception.
        std::cout << "запись в МК: отказ" << std::endl;
        // Here the device's table is a file the user gave as well: whichever side is refused, it is bad input.
        throw KXError(NamingSettingsFile(e, options.File).what(), ErrorKind::InputFile);
    }
    std::cout << "запись в МК: принят, записей " << plan.size() << "\n";
    // SourceOffset does not count from the start of the file; adding ImageDeviceOffset gives the
    // file offset that the line shows.
    for (const RecordWrite& w : plan)
        std::cout << "запись " << w.Record << ": смещение в МК " << w.DeviceOffset << ", заявленная длина "
                  << w.AnnouncedLength << ", байт " << w.Length << " со смещения в файле "
                  << w.SourceOffset + ImageDeviceOffset << "\n";
    std::cout << std::flush;
    return ExitDone;
}

int RunInfo(const InfoOptions& options) {
    try {
        // EndsWith ignores the case of the name, so FW.ROM is read as firmware too.
        if (EndsWith(options.File, ".rom"))
            return InfoRom(options.File);
        if (EndsWith(options.File, ".kest"))
            return InfoKest(options);
        return Fail(options.File + ": ожидается файл прошивки (.rom) или файл настроек (.kest).", ExitBadInput);
    } catch (const KXError& e) {
        return Fail(e.what(), ExitCodeOf(e.Kind()));
    }
}

} // namespace

void InfoCommand::Declare(CLI::App& command) {
    command.add_option("FILE", options_.File, "Файл прошивки (.rom) или настроек (.kest).")->required();
    auto* deviceFat = command.add_option("--device-fat", options_.DeviceFatFile,
                                         "96 байт таблицы записей МК (блоки 1..3): примет ли её шаг 3.");
    auto* fat = command.add_option("--fat", options_.FatSpec,
                                   "Таблица записей МК текстом \"N:смещение,длина;...\": примет ли её шаг 3.");
    // The two sources of the table exclude each other, so InfoKest never has to choose between
    // them.
    deviceFat->excludes(fat);
}

// The run's link options are not used: a file is described without opening a port.
int InfoCommand::Run(const CommandRun&) {
    return RunInfo(options_);
}

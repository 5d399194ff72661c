/*
 * Searches journal lines from the newest back for a settings file that one device left and that is
 * still on disk. Each line must pass in turn the device match, the check for a finished backup or
 * upgrade, the optional age limit and the disk check; the first to pass all wins. Fields that are
 * missing or of another type read as empty text, so a damaged line is passed over instead of
 * throwing.
 */
#include "app/SettingsCopies.h"

#include <cstdio>
#include <filesystem>

#include "util/FileIO.h"

namespace journal {
namespace {

std::string Text(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool SameDevice(const nlohmann::json& entry, const DeviceKey& device) {
    const auto found = entry.find(key::Device);
    const std::string instance = found != entry.end() && found->is_object() ? Text(*found, key::device::Instance) : "";
    // Two known instances decide alone, even when the ports are equal: another device may since
    // have taken the port.
    if (!instance.empty() && !device.Instance.empty())
        return instance == device.Instance;
    // An empty port matches nothing, or lines without a port would all seem to be this device's.
    return !device.Port.empty() && Text(entry, key::Port) == device.Port;
}

// The settings file a done backup or upgrade left; empty for any other line.
std::string SettingsFileOf(const nlohmann::json& entry) {
    const std::string job = Text(entry, key::Job);
    if ((job != job::Backup && job != job::Upgrade) || Text(entry, key::Outcome) != outcome::Done)
        return {};
    const auto files = entry.find(key::Files);
    if (files == entry.end() || !files->is_array())
        return {};
    for (const nlohmann::json& file : *files)
        if (file.is_object() && Text(file, key::file::Role) == role::Settings)
            return Text(file, key::file::Path);
    return {};
}

} // namespace

std::optional<std::chrono::sys_seconds> ParseTime(const std::string& text) {
    using namespace std::chrono;
    int y = 0;
    unsigned mo = 0, d = 0;
    int h = 0, mi = 0, s = 0, consumed = 0;
    // %n stores how many characters were read but is not counted in the result, so a full match
    // gives 6.
    if (std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6)
        return std::nullopt;
    const year_month_day date{year{y}, month{mo}, day{d}};
    if (!date.ok())
        return std::nullopt;
    const std::string zone = text.substr(static_cast<size_t>(consumed));
    int offsetMinutes = 0;
    if (zone != "Z") {
        int oh = 0, om = 0;
        char sign = 0;
        if (zone.size() != 6 || std::sscanf(zone.c_str(), "%c%2d:%2d", &sign, &oh, &om) != 3 ||
            (sign != '+' && sign != '-'))
            return std::nullopt;
        offsetMinutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
    }
    // The offset is subtracted to reach UTC: 10:30:00+03:00 has 180 offset minutes and becomes
    // 07:30:00.
    return sys_days{date} + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes};
}

std::string LatestSettingsFile(const Lines& lines, const DeviceKey& device, std::optional<std::chrono::seconds> maxAge,
                               std::chrono::sys_seconds now) {
    for (auto it = lines.Entries.rbegin(); it != lines.Entries.rend(); ++it) {
        if (!it->is_object() || !SameDevice(*it, device))
            continue;
        const std::string file = SettingsFileOf(*it);
        if (file.empty())
            continue;
        if (maxAge) {
            const auto when = ParseTime(Text(*it, key::Time));
            // A line without a readable time cannot prove its age and is skipped; an age equal to
            // the limit still passes.
            if (!when || now - *when > *maxAge)
                continue;
        }
        // With the error code a failed disk query counts as no file, and the search goes on to
        // older lines.
        std::error_code ec;
        if (std::filesystem::is_regular_file(Utf8Path(file), ec))
            return file;
    }
    return {};
}

} // namespace journal

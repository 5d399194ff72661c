/*
 * Keeps a journal of jobs, one JSON object per line, and reads it back for display. A JobRecord
 * starts from NewEntry and gathers fields in line_ while the job runs; Append turns an entry into
 * one line of text and adds it to the file, after moving a large file aside. Read parses line by
 * line, so a damaged line costs only itself, and on request keeps what Salvage can recover.
 * FormatTable and FormatCsv both take their rows from Shown, which returns positions and not
 * copies, so an entry keeps its number under a filter.
 */
#include "app/Journal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/SettingsCopies.h"
#include "app/Upgrade.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "util/FileIO.h"
#include "util/Hex.h"
#include "util/IniFls.h"
#include "util/KXError.h"

namespace journal {
namespace {

namespace fs = std::filesystem;

// The local time with its offset from UTC ("2026-12-15T10:30:00+03:00"): the settings files are named after the
// local time, and a line reads beside them as the user saw the clock.
std::string LocalNow() {
    using namespace std::chrono;
    const auto utc = floor<seconds>(system_clock::now());
    const std::tm local = platform::LocalTimeNow();
    // The local calendar fields are read as if they were UTC, so the difference from the true UTC
    // time is the zone's offset. For 10:30:00 local and 07:30:00 UTC it is 10800 s, and (10800 +
    // 30) / 60 = 180 minutes; a second look one second later gives 10801 and still 180. West of
    // UTC the 30 is subtracted, because integer division cuts toward zero.
    const sys_seconds asIfUtc = sys_days{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday} +
                                hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
    // The two looks at the clock may straddle a second; offsets are whole minutes.
    const long long offset = (duration_cast<seconds>(asIfUtc - utc).count() + (asIfUtc >= utc ? 30 : -30)) / 60;
    // No zone lies more than a day from UTC.
    const int magnitude = static_cast<int>(std::min(offset < 0 ? -offset : offset, 24LL * 60));
    char text[64];
    // The sign is printed apart from the magnitude, so that -210 minutes comes out as -03:30: 210
    // / 60 = 3 and 210 % 60 = 30.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text;
}

// A journal grown past its size is moved aside. Two writers may both see it large: the second finds the name
// taken by a fresh, small journal and leaves it, so no line is lost to the move.
void RotateIfLarge(const fs::path& path) {
    std::error_code ec;
    // A missing journal sets ec and makes file_size return the largest value, which would pass for
    // a huge file; the test of ec catches that.
    if (fs::file_size(path, ec) < RotateBytes || ec)
        return;
    fs::path rotated = path;
    rotated.replace_extension(".1.jsonl");
    // journal.jsonl becomes journal.1.jsonl and replaces an earlier file of that name, so one old
    // journal is kept. A failed rename is ignored: the next line then goes into the large file.
    fs::rename(path, rotated, ec);
}

// A missing key and a null both give an empty string, while the number 0 gives "0"; this is how
// the table tells an exit code of 0 from no exit code.
std::string Text(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string Number(size_t index) {
    return std::to_string(index + 1);
}

std::string Device(const nlohmann::json& entry) {
    const auto it = entry.find(key::Device);
    if (it == entry.end() || !it->is_object())
        return {};
    std::string text = Text(*it, key::device::Type);
    if (it->contains(key::device::VersionBefore))
        text += " " + Text(*it, key::device::VersionBefore);
    // A device seen once shows its type and one version; the arrow appears when a second
    // identification was recorded.
    if (it->contains(key::device::VersionAfter))
        text += " -> " + Text(*it, key::device::VersionAfter);
    return text;
}

std::string Files(const nlohmann::json& entry) {
    const auto it = entry.find(key::Files);
    if (it == entry.end() || !it->is_array())
        return {};
    std::string text;
    // Only the file names are shown, without folders; items that are not objects are skipped.
    for (const nlohmann::json& file : *it)
        if (file.is_object())
            text += (text.empty() ? "" : " ") + Utf8Text(Utf8Path(Text(file, key::file::Path)).filename());
    return text;
}

// One CSV column: its heading and the function that takes the cell's text from an entry. The
// function is null for the number column, whose value depends on the entry's position and not on
// its content.
struct Column {
    const char* title;
    std::string (*value)(const nlohmann::json&);
};

// The order here is the order of the CSV columns. The number must stay first, because FormatCsv
// writes it itself and calls the functions from index 1 on.
const Column Columns[] = {
    {"№", nullptr},
    {"время", [](const nlohmann::json& e) { return Text(e, key::Time); }},
    {"компьютер", [](const nlohmann::json& e) { return Text(e, key::Host); }},
    {"программа", [](const nlohmann::json& e) { return Text(e, key::Program) + " " + Text(e, key::Version); }},
    {"работа", [](const nlohmann::json& e) { return Text(e, key::Job); }},
    {"порт", [](const nlohmann::json& e) { return Text(e, key::Port); }},
    {"МК (тип, версия)", Device},
    {"файлы", Files},
    {"итог", [](const nlohmann::json& e) { return Text(e, key::Outcome); }},
    {"код", [](const nlohmann::json& e) { return Text(e, key::ExitCode); }},
    {"сообщение", [](const nlohmann::json& e) { return Text(e, key::Message); }},
};

// The entries shown, oldest first: those of the device asked for, the last `last` of them.
std::vector<size_t> Shown(const Lines& lines, size_t last, const std::string& device) {
    std::vector<size_t> shown;
    for (size_t i = 0; i < lines.Entries.size(); ++i)
        if (device.empty() || OnDevice(lines.Entries[i], device))
            shown.push_back(i);
    // The filter has run by now, so the limit counts matching entries: with matches at 2, 5 and 9
    // and last = 2, the positions 5 and 9 remain. A last of 0 means no limit, and the comparison
    // keeps the subtraction from reaching before the start.
    if (last != 0 && last < shown.size())
        shown.erase(shown.begin(), shown.end() - static_cast<std::ptrdiff_t>(last));
    return shown;
}

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters pass through untouched,
// whatever the locale.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Where each comma outside strings is, with the brackets open there, for cutting a line back to whole fields.
struct Cut {
    size_t At;
    // Innermost bracket first, ready to be appended to the text before At.
    std::string Closers;
};

// For the broken line {"a":1,"b":[2,3 the result is a cut at 6 with closer } and a cut at 13 with
// closers ]}.
std::vector<Cut> CutPoints(const std::string& line) {
    std::vector<Cut> cuts;
    std::string open;
    bool inString = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            // Skips the escaped character, so that \" inside a string does not end it.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            open += c == '{' ? '}' : ']';
        } else if ((c == '}' || c == ']') && !open.empty()) {
            open.pop_back();
        } else if (c == ',' && !open.empty()) {
            // The brackets were collected in opening order and must be closed in reverse.
            cuts.push_back({i, std::string(open.rbegin(), open.rend())});
        }
    }
    return cuts;
}

std::string CsvField(const std::string& raw) {
    // A cell that starts like a formula (a file named "=HYPERLINK(...)") stays text in a spreadsheet.
    const std::string text =
        !raw.empty() && std::string("=+-@\t\r").find(raw.front()) != std::string::npos ? "'" + raw : raw;
    // Quotes are added only where a separator, quote or line break needs them, and inner quotes
    // are doubled: a"b becomes "a""b". The apostrophe is already in the text, so =a,b becomes
    // "'=a,b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

} // namespace

std::string DefaultPath() {
    return Utf8Text(Utf8Path(platform::StateDirectory()) / "kxservice" / "journal.jsonl");
}

nlohmann::json NewEntry(const std::string& program, const std::string& version, const std::string& job) {
    // The time is taken here, so a JobRecord's line carries the moment the record was made, not
    // the moment it was ended or appended.
    return {{key::Time, LocalNow()}, {key::Host, platform::HostName()}, {key::User, platform::UserName()},
            {key::Program, program}, {key::Version, version},           {key::Job, job}};
}

nlohmann::json FileJson(const JobFile& file) {
    nlohmann::json facts = {{key::file::Role, file.Role}, {key::file::Path, file.Path}, {key::file::Size, file.Size}};
    // A digest the system could not compute is left out; the line keeps the rest.
    if (!file.Sha256.empty())
        facts[key::file::Sha256] = file.Sha256;
    return facts;
}

std::string PortText(int number, const std::string& path) {
    // 3 with /dev/ttyACM0 gives "COM3 /dev/ttyACM0"; a number of 0 or less leaves the path alone.
    // The space matters: OnDevice splits this text into words, so either name finds the entry.
    return number > 0 ? "COM" + std::to_string(number) + (path.empty() ? "" : " " + path) : path;
}

void NoteNextStep(nlohmann::json& entry, const std::string& holds, const std::string& next) {
    // An empty text leaves its key as it was, so a later call cannot blank an earlier note.
    if (!holds.empty())
        entry[key::DeviceHolds] = holds;
    if (!next.empty())
        entry[key::NextStep] = next;
}

JobRecord::JobRecord(const std::string& program, const std::string& version, const std::string& job)
    : line_(NewEntry(program, version, job)) {}

void JobRecord::Port(int number, const std::string& path) {
    line_[key::Port] = PortText(number, path);
}

void JobRecord::Device(uint8_t type, uint16_t versionWord) {
    nlohmann::json& device = line_[key::Device];
    device[key::device::Type] = type;
    // The first call of a job fills the version before; later calls fill the version after, the
    // last one winning.
    device[device.contains(key::device::VersionBefore) ? key::device::VersionAfter : key::device::VersionBefore] =
        VersionWordText(versionWord);
}

void JobRecord::Instance(const std::string& instance) {
    // An empty instance must not be stored: OnDevice decides by the key's presence and would then
    // no longer compare the port.
    if (!instance.empty())
        line_[key::Device][key::device::Instance] = instance;
}

void JobRecord::File(const std::string& role, const std::string& path, const std::vector<uint8_t>* bytes) {
    if (path.empty())
        return;
    // Bytes the caller already holds are described directly, so the facts are those of the data
    // used even if the file on disk has changed since.
    if (bytes) {
        Files({FileFacts(role, path, *bytes)});
        return;
    }
    try {
        Files({FileFacts(role, path,
                         ReadWholeFile(path, role == role::Settings ? FileKind::Settings : FileKind::Firmware))});
    } catch (const KXError&) {
        // The file could not be read, which must not fail the job's record: the role and path are
        // noted without size or digest.
        line_[key::Files].push_back({{key::file::Role, role}, {key::file::Path, path}});
    }
}

void JobRecord::Files(const std::vector<JobFile>& files) {
    // A file noted before the job used it (the input checked) gives way to the facts of the bytes the job used.
    const auto noted = line_.find(key::Files);
    // Entries are replaced by role. The filter looks only at files noted earlier, so two files of
    // one role passed in the same call both stay, and an empty list removes nothing.
    if (noted != line_.end() && noted->is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        for (const nlohmann::json& file : *noted)
            if (std::none_of(files.begin(), files.end(),
                             [&file](const JobFile& f) { return file.value(key::file::Role, "") == f.Role; }))
                kept.push_back(file);
        *noted = std::move(kept);
    }
    for (const JobFile& file : files)
        line_[key::Files].push_back(FileJson(file));
}

void JobRecord::Records(const std::vector<RecordOutcome>& report, bool readBack,
                        const std::vector<RecordMismatch>& mismatches) {
    line_[key::Records] = RecordsJson(report, readBack, mismatches);
}

void JobRecord::Phase(const std::string& name, double seconds) {
    line_[key::Phases][name] = seconds;
}

void JobRecord::Message(const std::string& text) {
    // The first message is kept and later ones are dropped; End, by contrast, overwrites it when
    // it has a text of its own.
    if (!line_.contains(key::Message))
        line_[key::Message] = text;
}

void JobRecord::NextStep(const std::string& holds, const std::string& next) {
    NoteNextStep(line_, holds, next);
}

void JobRecord::Step(const StepResult& result) {
    Files(result.Files);
    // Without a record report the key stays absent, so a step that touched no records does not
    // show an empty list.
    if (!result.RecordReport.empty())
        Records(result.RecordReport, result.ReadBack, result.Mismatches);
}

void JobRecord::UpgradeEnd(const UpgradeReport& report, const std::string& next) {
    Instance(report.Instance);
    const StepResult& restore = report.Result;
    if (!restore.RecordReport.empty())
        Records(restore.RecordReport, restore.ReadBack, restore.Mismatches);
    // Indexed by Result.Holds, so the order must follow that enumeration's values, 0 to 3. The
    // last text is empty, and NoteNextStep then leaves the key out.
    static const char* const held[] = {holds::Untouched, holds::FirmwareIncomplete, holds::SettingsReset, ""};
    NextStep(held[report.Result.Holds], next);
}

void JobRecord::Upgrade(const UpgradeReport& report, const std::string& next) {
    Files(report.Result.Files);
    UpgradeEnd(report, next);
    // UpgradePhaseKeys and Seconds run in parallel: index p must mean the same phase in both.
    for (int p = 0; p < UpgradeReport::PhaseCount; ++p)
        Phase(UpgradePhaseKeys[p], report.Seconds[p]);
}

void JobRecord::Checks(const nlohmann::json& checks) {
    line_[key::Checks] = checks;
}

void JobRecord::End(const std::string& outcome, const std::string& message) {
    line_[key::Outcome] = outcome;
    if (!message.empty())
        line_[key::Message] = message;
}

void JobRecord::ExitCode(int code) {
    line_[key::ExitCode] = code;
}

void JobRecord::Report(const std::string& path) {
    line_[key::Report] = path;
}

DeviceKey JobRecord::Key() const {
    DeviceKey device;
    // Missing fields become empty strings, so a key can be taken before the port or the device is
    // known.
    device.Port = line_.value(key::Port, "");
    const auto it = line_.find(key::Device);
    if (it != line_.end() && it->is_object())
        device.Instance = it->value(key::device::Instance, "");
    return device;
}

std::string PathFromIni(const std::string& iniPath) {
    std::error_code ec;
    if (!iniPath.empty() && fs::exists(Utf8Path(iniPath), ec)) {
        try {
            TMIniFile ini(iniPath);
            // The key's presence is tested apart from its value: a present but empty Journal is
            // returned as empty, which turns the journal off, while a missing key, a missing INI
            // or one that fails to load falls through to the default path.
            if (ini.ValueExists("Common", "Journal"))
                return ini.ReadString("Common", "Journal", "");
        } catch (const KXError&) {
        }
    }
    return DefaultPath();
}

const char* OutcomeKey(RecordOutcome::What what) {
    switch (what) {
    case RecordOutcome::WrittenWhole:
        return recorded::Written;
    case RecordOutcome::FileLonger:
        return recorded::FileLonger;
    case RecordOutcome::FileShorter:
        return recorded::FileShorter;
    case RecordOutcome::OnlyInDevice:
        return recorded::OnlyInDevice;
    case RecordOutcome::OnlyInFile:
        return recorded::OnlyInFile;
    }
    return "";
}

nlohmann::json RecordsJson(const std::vector<RecordOutcome>& report, bool readBack,
                           const std::vector<RecordMismatch>& mismatches) {
    nlohmann::json records = nlohmann::json::array();
    for (const RecordOutcome& r : report) {
        nlohmann::json record = {{key::record::Record, r.Record},
                                 {key::record::Offset, r.DeviceOffset},
                                 {key::record::Length, r.DeviceLength},
                                 {key::record::FileOffset, r.FileOffset},
                                 {key::record::FileLength, r.FileLength},
                                 {key::record::Written, r.BytesWritten},
                                 {key::record::Outcome, OutcomeKey(r.Outcome)}};
        // Records with nothing written get no read-back field, as there is nothing to compare. One
        // mismatch in a record is enough to mark the whole record as differing.
        if (readBack && r.BytesWritten > 0) {
            const bool differs = std::any_of(mismatches.begin(), mismatches.end(),
                                             [&r](const RecordMismatch& m) { return m.Record == r.Record; });
            record[key::record::ReadBack] = differs ? readback::Differs : readback::Same;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// The entry is dumped without indentation, and JSON escapes line breaks inside strings, so it
// takes exactly one line, which Read relies on. Errors from creating the folder are not examined
// here, because the append reports failure itself.
bool Append(const std::string& path, const nlohmann::json& entry, std::string& error) {
    const fs::path file = Utf8Path(path);
    std::error_code ec;
    if (file.has_parent_path())
        fs::create_directories(file.parent_path(), ec);
    // Must come before the append, so that the new line starts the fresh file instead of moving
    // away with the old one.
    RotateIfLarge(file);
    // Text the journal cannot hold as UTF-8 (a message with a broken byte) is replaced, never a reason to lose
    // the line.
    const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (platform::AppendToFile(path, std::vector<uint8_t>(line.begin(), line.end()), error))
        return true;
    // AppendToFile leaves its reason in error; the path is put in front of it for the caller.
    error = "Не могу записать журнал " + path + ": " + error;
    return false;
}

Lines Read(const std::string& path, bool keepDamaged) {
    Lines lines;
    std::error_code ec;
    // A journal that does not exist yet reads as empty and is not an error.
    if (!fs::exists(Utf8Path(path), ec))
        return lines;
    const std::vector<uint8_t> bytes = ReadWholeFile(path, FileKind::Journal);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        // With exceptions off a broken line yields a discarded value. That fails is_object just as
        // a valid line holding a bare number does, so both are treated as damaged.
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object()) {
            lines.Entries.push_back(std::move(entry));
            continue;
        }
        // Counted whether or not the line is kept, so the caller can report damage either way.
        ++lines.Unreadable;
        if (!keepDamaged)
            continue;
        nlohmann::json kept = Salvage(line);
        if (!kept.is_object())
            kept = nlohmann::json::object();
        // Set after the salvage, so these marks win over recovered fields of the same names. Even
        // a line with nothing to recover gives an entry, with its raw text.
        kept[key::Damaged] = true;
        kept[key::Raw] = line;
        lines.Entries.push_back(std::move(kept));
    }
    return lines;
}

// Text for a terminal: every control character (C0, DEL and the C1 range, which a terminal would take for the
// start of an escape sequence) stored in a line shows as \xNN instead of acting on the terminal.
std::string Escaped(const std::string& text) {
    std::string shown;
    char hex[8];
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Past the end the next byte is taken as 0, which lies outside 0x80..0x9F, so a lone 0xC2
        // at the end is copied as it is.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            std::snprintf(hex, sizeof hex, "\\u%04x", next);
            shown += hex;
            ++i;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

nlohmann::json Salvage(const std::string& line) {
    // Cut back to each comma outside a string, from the last one, and close what is open there: the first cut
    // that parses keeps every whole field before it. A few tries suffice for a line cut off near its end.
    const std::vector<Cut> cuts = CutPoints(line);
    // Every try parses the line's beginning afresh, so the limit bounds the work on a long line
    // that is broken early.
    constexpr size_t MaxTries = 64;
    for (size_t n = 0; n < cuts.size() && n < MaxTries; ++n) {
        // Counts from the last cut backwards. For {"a":1,"b":[2,3 the first try is
        // {"a":1,"b":[2]}, which parses; the 3 is given up, as it may be part of a longer number.
        const Cut& cut = cuts[cuts.size() - 1 - n];
        nlohmann::json entry = nlohmann::json::parse(line.substr(0, cut.At) + cut.Closers, nullptr, false);
        if (entry.is_object())
            return entry;
    }
    // A null is not an object; Read takes it as nothing recovered and starts from an empty entry.
    return nullptr;
}

bool OnDevice(const nlohmann::json& entry, const std::string& text) {
    const std::string wanted = Lower(text);
    // An empty text would be found in any instance name, so it matches nothing here; Shown treats
    // an empty filter as no filter before it calls.
    if (wanted.empty())
        return false;
    const auto device = entry.find(key::Device);
    // An entry that names its instance is judged by that alone, with a part of the name being
    // enough. The port is compared only when there is no instance.
    if (device != entry.end() && device->is_object() && device->contains(key::device::Instance))
        return Lower(Text(*device, key::device::Instance)).find(wanted) != std::string::npos;
    std::istringstream port(Lower(Text(entry, key::Port)));
    // Ports are compared as whole words, so "com1" finds "COM1 /dev/ttyACM0" but not "COM12".
    for (std::string word; port >> word;)
        if (word == wanted)
            return true;
    return false;
}

std::string FormatTable(const Lines& lines, size_t last, const std::string& device) {
    std::string table;
    for (size_t i : Shown(lines, last, device)) {
        const nlohmann::json& entry = lines.Entries[i];
        std::ostringstream out;
        out << Number(i) << "  " << Text(entry, key::Time) << "  " << Text(entry, key::Job) << "  "
            << Text(entry, key::Port);
        if (const std::string device = Device(entry); !device.empty())
            out << "  МК " << device;
        // The window's lines have no exit code: their outcome stands alone.
        out << "  " << Text(entry, key::Outcome);
        if (const std::string code = Text(entry, key::ExitCode); !code.empty())
            out << " (" << code << ")";
        if (const std::string files = Files(entry); !files.empty())
            out << "  " << files;
        if (const std::string message = Text(entry, key::Message); !message.empty())
            out << "  " << message;
        if (entry.contains(key::Damaged))
            out << "  (строка журнала повреждена)";
        // The line break is added after the escaping, which would turn it into \x0a; a break
        // inside a message is escaped, so each entry stays on one row.
        table += Escaped(out.str()) + "\n";
    }
    return table;
}

std::string FormatCsv(const Lines& lines, size_t last, const std::string& device) {
    std::ostringstream out;
    for (size_t c = 0; c < std::size(Columns); ++c)
        out << (c ? "," : "") << CsvField(Columns[c].title);
    out << "\r\n";
    for (size_t i : Shown(lines, last, device)) {
        // The number is the entry's position in the whole list, not in the selection, and being
        // digits only it needs no quoting.
        out << Number(i);
        for (size_t c = 1; c < std::size(Columns); ++c)
            out << "," << CsvField(Columns[c].value(lines.Entries[i]));
        out << "\r\n";
    }
    return out.str();
}

} // namespace journal

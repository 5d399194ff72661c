/*
 * Renders journal entries as self-contained HTML pages and writes them to disk. An entry is JSON
 * that may lack fields, so it is read through Text and Field, which answer with emptiness instead
 * of failing, and MissingFacts decides what the reader is warned about. ReportHtml joins the
 * sections of one job, while JournalPageHtml lists jobs with links to their reports. The functions
 * at the end choose folders and file names for the window and pass back either a path or a reason.
 * Text from the journal goes through Escape on its way into the markup.
 */
#include "app/ServiceReport.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/RestoreCheck.h"
#include "platform/Clock.h"
#include "util/FileIO.h"
#include "util/KXError.h"

namespace report {
namespace {

namespace fs = std::filesystem;
namespace key = journal::key;
namespace job = journal::job;

// The page asks the browser itself to run no script and load nothing: a name that got past the escaping
// still could not act.
constexpr const char* PageHead = R"(<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
)";

// This closes the head and opens the body, so a page must put its title between PageHead and this
// piece. The last rules serve printing: a row is not split between sheets, and the table head
// repeats on each one.
constexpr const char* PageStyle = R"(<style>
@page { size: A4 portrait; margin: 14mm 12mm; }
body { font-family: "DejaVu Sans", "Segoe UI", Arial, sans-serif; font-size: 10pt; color: #000; margin: 0 auto;
       max-width: 186mm; }
h1 { font-size: 15pt; margin: 0 0 2mm; }
h2 { font-size: 11.5pt; margin: 5mm 0 1.5mm; border-bottom: 1px solid #444; }
table { border-collapse: collapse; width: 100%; }
th, td { border: 1px solid #999; padding: 1mm 1.5mm; text-align: left; vertical-align: top; }
th { background: #eee; }
table.facts th { width: 32%; background: none; font-weight: normal; color: #333; }
td.n { text-align: right; white-space: nowrap; }
.mono { font-family: "DejaVu Sans Mono", Consolas, monospace; font-size: 8.5pt; }
.path { word-break: break-all; }
.done { color: #060; font-weight: bold; }
.failed, .cancelled { color: #a00; font-weight: bold; }
.warning { border: 2px solid #a00; padding: 2mm; margin: 3mm 0; }
.next { border: 2px solid #000; padding: 2mm; margin: 3mm 0; }
tr { break-inside: avoid; }
thead { display: table-header-group; }
</style>
</head>
<body>
)";

// Quotes are replaced too, so the result fits inside attribute values as well as between tags.
// Working character by character keeps the "&" of a fresh entity from being escaped again;
// escaping text twice, however, turns "&lt;" into "&amp;lt;". UTF-8 letters pass through
// unchanged, as their bytes never equal these ASCII characters.
std::string Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A field as text: strings as they are, numbers as JSON writes them; empty when missing.
std::string Text(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    // Dumping a string would wrap it in JSON quotes, hence the separate branch; the number 3
    // becomes "3".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Returns a reference into `object`, so the result must not outlive it. A missing field yields one
// shared null, which lets lookups be chained: Text of a field of a missing device is simply empty.
const nlohmann::json& Field(const nlohmann::json& object, const char* key) {
    static const nlohmann::json none;
    if (!object.is_object())
        return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// The jobs that MissingFacts holds to the stricter list of port, device type and files once they
// are done. The loader and access password jobs are left out.
bool DeviceJob(const std::string& job) {
    return job == job::Backup || job == job::Flash || job == job::Restore || job == job::Upgrade;
}

std::string OutcomeText(const std::string& outcome) {
    if (outcome == journal::outcome::Done)
        return "выполнена";
    if (outcome == journal::outcome::Failed)
        return "не выполнена: ошибка";
    if (outcome == journal::outcome::Cancelled)
        return "прервана";
    // An outcome with no translation is shown as the journal has it, so the reader still sees
    // something to go by.
    return outcome.empty() ? "неизвестен" : outcome;
}

// These texts carry no full stop, because NextStepHtml adds one. An unknown value comes back
// unchanged.
std::string HoldsText(const std::string& holds) {
    if (holds == journal::holds::Untouched)
        return "МК не изменён: прошивка и настройки прежние";
    if (holds == journal::holds::FirmwareIncomplete)
        return "прошивка загружена не до конца: МК остаётся в загрузчике";
    if (holds == journal::holds::SettingsIncomplete)
        return "настройки записаны в МК не полностью";
    if (holds == journal::holds::SettingsReset)
        return "прошивка загружена, настройки МК сброшены (или записаны не полностью)";
    return holds;
}

std::string RoleText(const std::string& role) {
    if (role == journal::role::Firmware)
        return "Прошивка";
    if (role == journal::role::Settings)
        return "Файл настроек";
    return role;
}

std::string PhaseText(const std::string& phase) {
    static const std::pair<const char*, const char*> names[] = {
        {journal::phase::Backup, "чтение настроек"},       {journal::phase::Firmware, "загрузка прошивки"},
        {journal::phase::Wait, "ожидание перезапуска МК"}, {journal::phase::Restore, "запись настроек"},
        {journal::phase::Flash, "загрузка прошивки"},      {journal::phase::Loader, "загрузчик программ"},
    };
    // Inside the loop `key` is the first half of the pair and hides the namespace alias of that
    // name. The comparison is by content, since `phase` is a std::string.
    for (const auto& [key, name] : names)
        if (phase == key)
            return name;
    return phase;
}

std::string RecordOutcomeText(const std::string& key) {
    // The journal's spelling is not repeated here: each value is turned into its key by OutcomeKey
    // and compared. A value left out of this list would show as its raw key.
    for (RecordOutcome::What what : {RecordOutcome::WrittenWhole, RecordOutcome::FileLonger, RecordOutcome::FileShorter,
                                     RecordOutcome::OnlyInDevice, RecordOutcome::OnlyInFile})
        if (key == journal::OutcomeKey(what))
            return ::OutcomeText(what);
    return key;
}

std::string ReadBackText(const nlohmann::json& record) {
    const std::string verdict = Text(record, key::record::ReadBack);
    if (verdict == journal::readback::Same)
        return "совпадает";
    if (verdict == journal::readback::Differs)
        return "ОТЛИЧАЕТСЯ";
    // No verdict has two readings. A record with 0 bytes written had nothing to compare and gets a
    // dash; one with bytes written, or with no count at all, is shown as not checked.
    if (verdict.empty())
        return Text(record, key::record::Written) == "0" ? "—" : "не проверялась";
    return verdict;
}

// Numbers get one decimal, so 12.34 becomes "12.3 с". Anything else is shown as the journal holds
// it.
std::string SecondsText(const nlohmann::json& value) {
    if (!value.is_number())
        return value.is_string() ? value.get<std::string>() : value.dump();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f с", value.get<double>());
    return text;
}

// The parts of a journal time: date, time and the offset in minutes (absent: UTC, "Z").
struct Stamp {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    bool Utc = false;
    // Signed, and left at 0 when Utc is set.
    int OffsetMinutes = 0;
};

// On false `s` may be partly filled, so callers use it only after a true result.
bool ParseStamp(const std::string& text, Stamp& s) {
    char rest[8] = {};
    // All seven conversions must succeed, so a stamp without a zone is refused. The width of 7
    // fits `rest` with its terminator and still leaves an overlong zone visible to the length test
    // below.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &s.Year, &s.Month, &s.Day, &s.Hour, &s.Minute,
                    &s.Second, rest) != 7)
        return false;
    const std::string zone = rest;
    int hours = 0, minutes = 0;
    if (zone == "Z") {
        s.Utc = true;
    } else if ((zone[0] == '+' || zone[0] == '-') && std::sscanf(zone.c_str() + 1, "%2d:%2d", &hours, &minutes) == 2 &&
               zone.size() == 6) {
        // The sign applies to hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210.
        s.OffsetMinutes = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
    } else {
        return false;
    }
    // Seconds may reach 60 for a leap second. The day is held to 31 whatever the month.
    return s.Month >= 1 && s.Month <= 12 && s.Day >= 1 && s.Day <= 31 && s.Hour < 24 && s.Minute < 60 &&
           s.Second < 61 && hours < 24 && minutes < 60;
}

std::string FormatStamp(const Stamp& s) {
    // The magnitude is split separately from the sign; -210 would otherwise print a minus in both
    // parts. As 210 it gives 3 and 30, shown as "UTC-03:30".
    const int offset = s.OffsetMinutes < 0 ? -s.OffsetMinutes : s.OffsetMinutes;
    char text[64];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d (UTC%c%02d:%02d)", s.Day, s.Month, s.Year, s.Hour,
                  s.Minute, s.Second, s.OffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return text;
}

// A time in UTC as this computer's local time.
Stamp ToLocal(const Stamp& utc) {
    // The seconds are counted by hand because mktime would take the fields for local time. One day
    // and ten seconds after the epoch come to 86400 + 10 = 86410.
    const long long days = platform::DaysFromCivil(utc.Year, utc.Month, utc.Day);
    const auto when = static_cast<std::time_t>(days * 86400 + utc.Hour * 3600LL + utc.Minute * 60LL + utc.Second);
    long offset = 0;
    const std::tm local = platform::LocalTimeAt(when, &offset);
    Stamp s;
    // std::tm counts years from 1900 and months from 0, while Stamp holds both as people write
    // them.
    s.Year = local.tm_year + 1900;
    s.Month = local.tm_mon + 1;
    s.Day = local.tm_mday;
    s.Hour = local.tm_hour;
    s.Minute = local.tm_min;
    s.Second = local.tm_sec;
    // The offset arrives in seconds: 10800 becomes 180 minutes.
    s.OffsetMinutes = static_cast<int>(offset / 60);
    return s;
}

// The rows of a two-column table of facts; a fact the line lacks shows as "нет сведений".
class Facts {
public:
    // Name and value are escaped here, so callers pass plain text; escaping beforehand would show
    // entities to the reader. `valueClass` goes in as it is and must be a fixed class name. An
    // empty value is replaced by the "no data" mark, which is why callers pass missing fields on
    // without testing them.
    Facts& Row(const std::string& name, const std::string& value, const char* valueClass = nullptr) {
        rows_ += "<tr><th>" + Escape(name) + "</th><td" +
                 (valueClass ? std::string(" class=\"") + valueClass + "\"" : std::string()) + ">" +
                 (value.empty() ? std::string("<i>нет сведений</i>") : Escape(value)) + "</td></tr>\n";
        return *this;
    }
    std::string Html() const { return "<table class=\"facts\">\n" + rows_ + "</table>\n"; }

private:
    std::string rows_;
};

// Only the title is escaped. The body must already be finished HTML.
std::string Section(const std::string& title, const std::string& body) {
    return "<h2>" + Escape(title) + "</h2>\n" + body;
}

// Empty when no fact is missing, and the damage note and raw line are then not shown either. The
// raw line is printed so that a person can read what the parser could not.
std::string WarningHtml(const nlohmann::json& entry) {
    const std::vector<std::string> missing = MissingFacts(entry);
    if (missing.empty())
        return {};
    std::string html = "<div class=\"warning\"><b>Отчёт неполный.</b> ";
    if (entry.contains(key::Damaged))
        html += "Строка журнала повреждена: показано то, что из неё удалось прочитать. ";
    html += "В записи журнала нет: ";
    for (size_t i = 0; i < missing.size(); ++i)
        html += (i ? ", " : "") + Escape(missing[i]);
    html += ".";
    if (entry.contains(key::Raw))
        html += "<div class=\"mono path\">" + Escape(Text(entry, key::Raw)) + "</div>";
    return html + "</div>\n";
}

// A time that does not parse is shown as it was written rather than dropped.
std::string StationHtml(const nlohmann::json& entry) {
    const std::string stamp = Text(entry, key::Time);
    const std::string local = LocalTimeText(stamp);
    return Section("Станция и время", Facts()
                                          .Row("Компьютер", Text(entry, key::Host))
                                          .Row("Пользователь", Text(entry, key::User))
                                          .Row("Дата и время", local.empty() ? stamp : local)
                                          .Row("Программа", Text(entry, key::Program) + " " + Text(entry, key::Version))
                                          .Html());
}

std::string JobHtml(const nlohmann::json& entry) {
    const std::string outcome = Text(entry, key::Outcome);
    Facts facts;
    // The class has two states: anything but Done, an unknown or missing outcome included, takes
    // the "failed" colour.
    facts.Row("Работа", JobText(Text(entry, key::Job)))
        .Row("Итог", OutcomeText(outcome), outcome == journal::outcome::Done ? "done" : "failed");
    // The window's jobs have no exit code: only kxctl's are noted with one.
    if (entry.contains(key::ExitCode))
        facts.Row("Код завершения", Text(entry, key::ExitCode));
    if (entry.contains(key::Message))
        facts.Row("Сообщение", Text(entry, key::Message));
    return Section("Работа", facts.Html());
}

// A missing device reads as null, so its rows stay and say that there is no data. The later
// version word has a row for an upgrade even when absent, since its absence matters there; other
// jobs show it only if it was noted.
std::string DeviceHtml(const nlohmann::json& entry) {
    const nlohmann::json& device = Field(entry, key::Device);
    Facts facts;
    facts.Row("Порт", Text(entry, key::Port))
        .Row("USB-экземпляр", Text(device, key::device::Instance))
        .Row("Тип МК", Text(device, key::device::Type))
        .Row("Слово версии до работы", Text(device, key::device::VersionBefore));
    // The line keeps the version of each later connection: after a run that ended early, the device may never
    // have restarted with the new firmware.
    if (Text(entry, key::Job) == job::Upgrade || device.contains(key::device::VersionAfter))
        facts.Row(Text(entry, key::Outcome) == journal::outcome::Done ? "Слово версии после работы"
                                                                      : "Слово версии при последнем подключении",
                  Text(device, key::device::VersionAfter));
    return Section("МК", facts.Html());
}

std::string FilesHtml(const nlohmann::json& entry) {
    const nlohmann::json& files = Field(entry, key::Files);
    if (!files.is_array() || files.empty())
        return {};
    std::string html;
    for (const nlohmann::json& file : files) {
        // The unit is added only to a size that exists. A bare " байт" would not be empty, and Row
        // would print it instead of its "no data" mark.
        const std::string size = Text(file, key::file::Size);
        html += Facts()
                    .Row(RoleText(Text(file, key::file::Role)), Text(file, key::file::Path), "mono path")
                    .Row("Размер", size.empty() ? "" : size + " байт")
                    .Row("SHA-256", Text(file, key::file::Sha256), "mono")
                    .Html();
    }
    return Section("Файлы", html);
}

std::string PhasesHtml(const nlohmann::json& entry) {
    const nlohmann::json& phases = Field(entry, key::Phases);
    if (!phases.is_object() || phases.empty())
        return {};
    Facts facts;
    // A JSON object iterates in the order of its keys, so the rows follow the phase names and not
    // the order in which the phases ran.
    for (const auto& [name, seconds] : phases.items())
        facts.Row(PhaseText(name), SecondsText(seconds));
    return Section("Этапы и их время", facts.Html());
}

// Unlike a row of Facts, a missing value leaves the cell blank.
std::string Cell(const nlohmann::json& record, const char* key) {
    return "<td class=\"n\">" + Escape(Text(record, key)) + "</td>";
}

std::string RecordsHtml(const nlohmann::json& entry) {
    const nlohmann::json& records = Field(entry, key::Records);
    if (!records.is_array() || records.empty())
        return {};
    std::string html = "<table class=\"records\">\n<thead><tr><th>Запись</th><th>Смещение в файле</th><th>Длина в "
                       "файле</th><th>Смещение в МК</th><th>Длина в МК</th><th>Записано байт</th><th>Итог</th>"
                       "<th>Проверка чтением</th></tr></thead>\n";
    for (const nlohmann::json& r : records) {
        // The eight cells follow the order of the eight headings above; a column added to one has
        // to be added to the other.
        html += "<tr>" + Cell(r, key::record::Record) + Cell(r, key::record::FileOffset) +
                Cell(r, key::record::FileLength) + Cell(r, key::record::Offset) + Cell(r, key::record::Length) +
                Cell(r, key::record::Written) + "<td>" + Escape(RecordOutcomeText(Text(r, key::record::Outcome))) +
                "</td><td>" + Escape(ReadBackText(r)) + "</td></tr>\n";
    }
    return Section("Таблица записей", html + "</table>\n");
}

std::string NextStepHtml(const nlohmann::json& entry) {
    const std::string outcome = Text(entry, key::Outcome);
    const std::string holds = Text(entry, key::DeviceHolds);
    const std::string next = Text(entry, key::NextStep);
    // A finished job needs no advice. Any other outcome gets the section as soon as either the
    // device's state or the next step is known, and each paragraph appears only if it has text.
    if (outcome == journal::outcome::Done || (holds.empty() && next.empty()))
        return {};
    std::string html = "<div class=\"next\">";
    if (!holds.empty())
        html += "<p><b>Что сейчас в МК:</b> " + Escape(HoldsText(holds)) + ".</p>";
    if (!next.empty())
        html += "<p><b>Что делать дальше:</b> " + Escape(next) + "</p>";
    return Section("Что дальше", html + "</div>\n");
}

std::string Title(const std::string& text) {
    return "<title>" + Escape(text) + "</title>\n";
}

char Hex(unsigned value) {
    // The mask keeps the low four bits, so for a byte 0xD0 FileUrl passes c >> 4 to get "D" and c
    // itself to get "0".
    return "0123456789ABCDEF"[value & 15];
}

// One job of the journal page: its number, date, device, job, outcome and links.
std::string JournalRow(const nlohmann::json& entry, size_t index, const std::string& reportLink) {
    const nlohmann::json& device = Field(entry, key::Device);
    const std::string instance = Text(device, key::device::Instance);
    // The USB instance is preferred; the port stands in only when no instance was noted.
    const std::string where = (instance.empty() ? Text(entry, key::Port) : "USB " + instance) +
                              (device.contains(key::device::Type) ? ", тип " + Text(device, key::device::Type) : "");
    const std::string local = LocalTimeText(Text(entry, key::Time));
    const std::string outcome = Text(entry, key::Outcome);
    const std::string settings = SettingsFileOf(entry);
    // The link shows the bare file name while its target keeps the full path. The address is
    // percent-encoded by FileUrl first and then escaped for the attribute.
    const std::string settingsLink = settings.empty() ? std::string()
                                                      : "<a href=\"" + Escape(FileUrl(settings)) + "\">" +
                                                            Escape(Utf8Text(Utf8Path(settings).filename())) + "</a>";
    // The number is the job's place in the whole journal, not in the visible part, so it stays the
    // same when older jobs are left off and matches the "job-N.html" names.
    return "<tr><td class=\"n\">" + std::to_string(index + 1) + "</td><td>" +
           Escape(local.empty() ? Text(entry, key::Time) : local) + "</td><td>" + Escape(where) + "</td><td>" +
           Escape(JobText(Text(entry, key::Job))) + "</td><td class=\"" +
           (outcome == journal::outcome::Done ? "done" : "failed") + "\">" + Escape(OutcomeText(outcome)) +
           (MissingFacts(entry).empty() ? "" : " (запись неполная)") + "</td><td><a href=\"" + Escape(reportLink) +
           "\">отчёт</a></td><td class=\"path\">" + settingsLink + "</td></tr>\n";
}

} // namespace

std::string LocalTimeText(const std::string& stamp) {
    Stamp s;
    if (!ParseStamp(stamp, s))
        return {};
    // Only UTC stamps are converted. On a computer at +03:00, 10:00:00Z reads 13:00:00
    // (UTC+03:00), while a stamp with its own offset keeps its hours and shows that offset. An
    // empty result tells callers that the stamp did not parse.
    return FormatStamp(s.Utc ? ToLocal(s) : s);
}

// A job without a name here is returned as its journal key, so an entry of an unknown kind can
// still be listed.
std::string JobText(const std::string& job) {
    static const std::pair<const char*, const char*> names[] = {
        {job::Backup, "чтение настроек из МК (шаг 1)"},  {job::Flash, "загрузка прошивки (шаг 2)"},
        {job::Restore, "запись настроек в МК (шаг 3)"},  {job::Upgrade, "обновление прошивки с сохранением настроек"},
        {job::Loader, "загрузка программы загрузчиком"}, {job::AccessPassword, "смена пароля доступа"},
    };
    for (const auto& [key, name] : names)
        if (job == key)
            return name;
    return job;
}

// Checks in two stages: what every entry needs, then what a finished device job needs besides. The
// phrases are in the genitive because WarningHtml puts them after "нет:", in the order found here.
std::vector<std::string> MissingFacts(const nlohmann::json& entry) {
    std::vector<std::string> missing;
    auto need = [&](bool present, const char* what) {
        if (!present)
            missing.push_back(what);
    };
    need(!LocalTimeText(Text(entry, key::Time)).empty(), "даты и времени");
    need(!Text(entry, key::Host).empty(), "имени компьютера");
    need(!Text(entry, key::User).empty(), "имени пользователя");
    need(!Text(entry, key::Program).empty() && !Text(entry, key::Version).empty(), "программы и её версии");
    need(!Text(entry, key::Job).empty(), "работы");
    need(!Text(entry, key::Outcome).empty(), "итога");
    const std::string job = Text(entry, key::Job);
    // A job that failed or was cancelled may have ended before these facts were known, so their
    // absence is not reported.
    if (Text(entry, key::Outcome) != journal::outcome::Done || !DeviceJob(job))
        return missing;
    const nlohmann::json& device = Field(entry, key::Device);
    need(!Text(entry, key::Port).empty(), "порта");
    need(!Text(device, key::device::Type).empty() && !Text(device, key::device::VersionBefore).empty(),
         "типа и слова версии МК");
    // An empty list starts out false. A missing one is null, over which the loop runs zero times.
    // After that, one file without a size or a checksum is enough to fail the whole list.
    bool filesWhole = Field(entry, key::Files).is_array() && !Field(entry, key::Files).empty();
    for (const nlohmann::json& file : Field(entry, key::Files))
        filesWhole = filesWhole && !Text(file, key::file::Size).empty() && !Text(file, key::file::Sha256).empty();
    need(filesWhole, "размера и SHA-256 файлов");
    if (job == job::Upgrade) {
        need(!Text(device, key::device::VersionAfter).empty(), "слова версии после работы");
        need(Field(entry, key::Phases).is_object(), "времени этапов");
    }
    // Only these two jobs write records back, so a backup or a bare firmware load is not asked for
    // the table. An empty array passes.
    if (job == job::Upgrade || job == job::Restore)
        need(Field(entry, key::Records).is_array(), "таблицы записей");
    return missing;
}

std::string ReportHtml(const nlohmann::json& entry) {
    std::string html = PageHead;
    html += Title("Отчёт о работе: " + JobText(Text(entry, key::Job)) + ", " + Text(entry, key::Time));
    html += PageStyle;
    html += "<h1>Отчёт о работе с МК</h1>\n";
    html += WarningHtml(entry);
    // The advice comes right after the job's outcome, ahead of the details, so that after a
    // failure the reader meets it first. Sections with nothing to show return an empty string and
    // leave no heading.
    html += StationHtml(entry) + JobHtml(entry) + NextStepHtml(entry) + DeviceHtml(entry) + FilesHtml(entry) +
            RecordsHtml(entry) + PhasesHtml(entry);
    return html + "</body>\n</html>\n";
}

std::string FileUrl(const std::string& path) {
    std::string generic = path;
    for (char& c : generic)
        if (c == '\\')
            c = '/';
    std::string url = generic.starts_with("/") ? "file://" : "file:///";
    // The encoding goes byte by byte, so a Cyrillic letter in UTF-8 turns into two percent groups.
    // The colon is kept for the drive letter.
    for (unsigned char c : generic) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '_' || c == '.' || c == '~' || c == ':';
        url += plain ? std::string(1, static_cast<char>(c)) : std::string{'%', Hex(c >> 4), Hex(c)};
    }
    return url;
}

// With several settings files the last one that has a path wins. Empty means that the job names
// none, which LeaveReport takes as a reason to write nothing.
std::string SettingsFileOf(const nlohmann::json& entry) {
    std::string path;
    for (const nlohmann::json& file : Field(entry, key::Files))
        if (Text(file, key::file::Role) == journal::role::Settings && !Text(file, key::file::Path).empty())
            path = Text(file, key::file::Path);
    return path;
}

std::string DefaultReportPath(const nlohmann::json& entry, const std::string& folder) {
    // Beside the settings file while its folder is there; a file moved away since leaves the report here.
    std::error_code ec;
    // The error_code overload makes a folder that cannot be examined count as absent instead of
    // throwing. A bare file name has an empty parent and also falls through to `folder`.
    if (const std::string settings = SettingsFileOf(entry);
        !settings.empty() && fs::is_directory(Utf8Path(settings).parent_path(), ec)) {
        fs::path report = Utf8Path(settings);
        report.replace_extension(".html");
        return Utf8Text(report);
    }
    Stamp s;
    // Stays in the file name when the time does not parse, so the report still gets a usable path.
    std::string date = "undated";
    if (ParseStamp(Text(entry, key::Time), s)) {
        const Stamp local = s.Utc ? ToLocal(s) : s;
        char text[32];
        // Dashes stand between the time's parts because Windows does not allow colons in file
        // names.
        std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d", local.Year, local.Month, local.Day,
                      local.Hour, local.Minute, local.Second);
        date = text;
    }
    // An empty `folder` means the current directory.
    return Utf8Text(Utf8Path(folder.empty() ? "." : folder) / Utf8Path("kxservice-report-" + date + ".html"));
}

void WriteHtml(const std::string& path, const std::string& html) {
    WriteFileAtomically(path, std::vector<uint8_t>(html.begin(), html.end()));
}

std::string JournalPageHtml(const journal::Lines& lines, size_t last,
                            const std::function<std::string(size_t index)>& reportLink) {
    std::string html = PageHead;
    html += Title("Журнал работ");
    html += PageStyle;
    html += "<h1>Журнал работ</h1>\n<table class=\"journal\">\n<thead><tr><th>№</th><th>Дата и время</th><th>МК</th>"
            "<th>Работа</th><th>Итог</th><th>Отчёт</th><th>Файл настроек</th></tr></thead>\n";
    const size_t count = lines.Entries.size();
    // Zero, or a number not below the count, shows the whole journal. With 10 entries and `last`
    // 3, `first` is 7 and the rows are numbered 10, 9 and 8.
    const size_t first = last == 0 || last >= count ? 0 : count - last;
    // Newest first. Testing before the decrement lets the unsigned index reach 0 and stop there
    // without wrapping into the body.
    for (size_t i = count; i-- > first;)
        html += JournalRow(lines.Entries[i], i, reportLink(i));
    return html + "</table>\n</body>\n</html>\n";
}

std::string WriteJournalPage(const journal::Lines& lines, size_t last, const std::string& folder) {
    std::error_code ec;
    // A folder that already exists is not an error here, so the pages can be written again into
    // the same place.
    fs::create_directories(Utf8Path(folder), ec);
    if (ec)
        throw KXError("Не могу создать папку " + folder + ": " + ec.message(), ErrorKind::System);
    // The same function names the files and makes the links, which keeps the two in step. The
    // links are relative, so the folder can be moved as a whole.
    auto name = [](size_t index) { return "job-" + std::to_string(index + 1) + ".html"; };
    const size_t count = lines.Entries.size();
    // The starting index must match that of JournalPageHtml, or rows would link to reports that
    // were not written. The reports go out before the list that points to them.
    for (size_t i = last == 0 || last >= count ? 0 : count - last; i < count; ++i)
        WriteHtml(Utf8Text(Utf8Path(folder) / Utf8Path(name(i))), ReportHtml(lines.Entries[i]));
    const std::string page = Utf8Text(Utf8Path(folder) / "journal.html");
    WriteHtml(page, JournalPageHtml(lines, last, name));
    return page;
}

} // namespace report

namespace report {
namespace {

// The folder of the window's pages: "reports" beside the journal.
std::string PagesFolder(const std::string& journalPath) {
    return Utf8Text(Utf8Path(journalPath).parent_path() / "reports");
}

// The journal's lines, or why there is nothing to show.
bool ReadForPage(const std::string& journalPath, journal::Lines& lines, Page& page) {
    if (journalPath.empty()) {
        page.Why = MsgJournalOff;
        return false;
    }
    lines = journal::Read(journalPath, true);
    if (lines.Entries.empty()) {
        page.Why = MsgJournalEmpty;
        return false;
    }
    return true;
}

} // namespace

// An empty result has two meanings, told apart by `error`: left empty, the job had no settings
// file and no report was due; filled, the write failed. A KXError does not escape, so a report
// that cannot be written does not turn into a failure of the caller.
std::string LeaveReport(const nlohmann::json& entry, std::string& error) {
    error.clear();
    if (SettingsFileOf(entry).empty())
        return {};
    // With no folder given, the report lands in the current directory if the settings file's own
    // folder is gone.
    const std::string path = DefaultReportPath(entry, "");
    try {
        WriteHtml(path, ReportHtml(entry));
    } catch (const KXError& e) {
        error = e.what();
        return {};
    }
    return path;
}

Page LastJobReport(const std::string& journalPath) {
    Page page;
    journal::Lines lines;
    if (!ReadForPage(journalPath, lines, page))
        return page;
    const std::string folder = PagesFolder(journalPath);
    std::error_code ec;
    fs::create_directories(Utf8Path(folder), ec);
    // The count is also the last entry's number: with 12 entries this is "job-12.html", the name
    // WriteJournalPage gives the same job, so both ways of opening it share one file.
    page.Path = Utf8Text(Utf8Path(folder) / Utf8Path("job-" + std::to_string(lines.Entries.size()) + ".html"));
    WriteHtml(page.Path, ReportHtml(lines.Entries.back()));
    return page;
}

// The path is part of the message so that the user can open the page by hand. The brackets appear
// only when a reason is known.
std::string BrowserFailureText(const std::string& path, const std::string& reason) {
    return "Не удалось открыть страницу в браузере" + (reason.empty() ? std::string() : " (" + reason + ")") +
           ". Откройте этот файл сами: " + path;
}

Page JournalPage(const std::string& journalPath) {
    Page page;
    journal::Lines lines;
    // At most JournalPageJobs of the latest jobs are rendered, which bounds the number of report
    // files written on each call.
    if (ReadForPage(journalPath, lines, page))
        page.Path = WriteJournalPage(lines, JournalPageJobs, PagesFolder(journalPath));
    return page;
}

} // namespace report

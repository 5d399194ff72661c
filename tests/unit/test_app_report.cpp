// The service report made from a journal line: escaping, lines that lack facts, the record table, the times, the
// journal page and where a report goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "app/Journal.h"
#include "app/ServiceReport.h"
#include "tests/support/TempFolder.h"
#include "util/KXError.h"

namespace {

// A finished upgrade's line as kxctl writes it.
nlohmann::json UpgradeLine() {
    // The line is complete for its job, so a test changes just the field it is about. The byte
    // counts are four less than the shorter of the two lengths: 40 - 4 = 36 for record 1, 20 - 4 =
    // 16 for record 2. Record 3 was not written and so has no read_back.
    return nlohmann::json::parse(R"({
        "time": "2026-12-16T07:25:00Z", "host": "bench-2", "user": "Иванов", "program": "kxctl",
        "version": "18.04.13", "job": "upgrade", "port": "COM7 /dev/ttyACM0",
        "device": {"type": 5, "version_before": "0x1234", "version_after": "0x1240", "instance": "KX0042"},
        "files": [{"role": "firmware", "path": "/home/t/new.rom", "size": 8199,
                   "sha256": "dadb02308067c91669a9edb108cfa41f1d58db3909b56e202aaf9f20d9d84ae3"},
                  {"role": "settings", "path": "/home/t/2026_12_16_10_25.kest", "size": 4064,
                   "sha256": "0edfd565457ffb5b537bebaa945aaf866b4a2e276867fcaf85a2ea2f6fa4a1a1"}],
        "records": [{"record": 1, "file_offset": 128, "file_length": 40, "offset": 200, "length": 40,
                     "written": 36, "outcome": "written", "read_back": "same"},
                    {"record": 2, "file_offset": 400, "file_length": 20, "offset": 300, "length": 24,
                     "written": 16, "outcome": "file_shorter", "read_back": "differs"},
                    {"record": 3, "file_offset": 0, "file_length": 0, "offset": 500, "length": 64,
                     "written": 0, "outcome": "only_in_device"}],
        "phases": {"backup": 0.1, "firmware": 2.5, "wait": 0.3, "restore": 0.4},
        "outcome": "done", "exit_code": 0})");
}

// Every tag of the page is one of the few the reports are made of, with only the attributes they use, and the
// style fetches nothing: no script can run and nothing is loaded, whatever the texts were.
void ExpectInert(const std::string& html) {
    // Group 2 is the tag's name, group 3 the text up to the closing bracket, where the second
    // pattern looks for quoted attributes. Escaped text holds no opening bracket and so cannot
    // match as a tag.
    static const std::regex tag(R"(<(/?)([!A-Za-z][A-Za-z0-9]*)([^>]*)>)");
    static const std::regex attribute(R"(([a-z-]+)="[^"]*")");
    // A tag or attribute newly used by the reports must be added to these lists; a quoted src or
    // event handler fails by not being named. Case counts, so the doctype has to stay in capitals.
    const std::set<std::string> tags{"!DOCTYPE", "html", "head", "meta", "title", "style", "body", "h1", "h2", "table",
                                     "thead",    "tr",   "th",   "td",   "div",   "p",     "b",    "i",  "a"};
    const std::set<std::string> attributes{"lang", "charset", "http-equiv", "content", "name", "class", "href"};
    for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(tags.count((*it)[2])) << it->str();
        const std::string rest = (*it)[3];
        for (auto a = std::sregex_iterator(rest.begin(), rest.end(), attribute); a != std::sregex_iterator(); ++a) {
            EXPECT_TRUE(attributes.count((*a)[1])) << it->str();
            if ((*a)[1] == "href") {
                // A link may lead to a job's own page or to a local file; an http address fails
                // here.
                EXPECT_TRUE(a->str().starts_with("href=\"job-") || a->str().starts_with("href=\"file:")) << a->str();
            }
        }
    }
    // The style is searched apart from the rest, since a path or message shown as text may hold
    // the same words. The page must have a style element: substr throws when the first search
    // finds nothing.
    const std::string style = html.substr(html.find("<style>"), html.find("</style>") - html.find("<style>"));
    EXPECT_EQ(style.find("url("), std::string::npos);
    EXPECT_EQ(style.find("@import"), std::string::npos);
    EXPECT_NE(html.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);
}

TEST(ServiceReport, TextsFromFilesTheDeviceAndTheStationAreEscaped) {
    nlohmann::json line = UpgradeLine();
    // The path holds the five characters that matter in HTML: both angle brackets, the ampersand
    // and both quotes. Each must be replaced once; an ampersand replaced after the others would
    // escape their entities a second time and the search below would fail.
    const std::string hostile = "/home/t/<script>alert(1)</script><img src=x onerror=alert(2)>&\"'.rom";
    line["files"][0]["path"] = hostile;
    line["host"] = "<b>host</b>";
    line["device"]["instance"] = "<iframe src=http://x>";
    line["message"] = "<link rel=stylesheet href=https://x/y.css>";
    const std::string html = report::ReportHtml(line);
    ExpectInert(html);
    EXPECT_NE(
        html.find("/home/t/&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(2)&gt;&amp;&quot;&#39;"
                  ".rom"),
        std::string::npos);
    // The reports use the b tag themselves, so ExpectInert would let an unescaped host name pass;
    // this check catches it.
    EXPECT_NE(html.find("&lt;b&gt;host&lt;/b&gt;"), std::string::npos);

    journal::Lines lines;
    lines.Entries = {line};
    // The name from the callback lands inside a quoted attribute, where a raw quote would end the
    // attribute early.
    const std::string page = report::JournalPageHtml(lines, 0, [](size_t) { return "job-\"1\".html"; });
    ExpectInert(page);
    EXPECT_NE(page.find("href=\"job-&quot;1&quot;.html\""), std::string::npos);
}

TEST(ServiceReport, HoldsEveryFactOfTheLine) {
    // A whole line must not carry the incomplete mark, or finding the mark in the tests of damaged
    // lines would prove nothing.
    const std::string html = report::ReportHtml(UpgradeLine());
    EXPECT_EQ(html.find("Отчёт неполный"), std::string::npos);
    // The two phases are searched together with the cell after their heading, so 2.5 and 0.3 must
    // stand beside the right phase and not merely somewhere on the page.
    for (const char* fact :
         {"bench-2", "Иванов", "kxctl 18.04.13", "обновление прошивки с сохранением настроек", "выполнена",
          "COM7 /dev/ttyACM0", "KX0042", "0x1234", "0x1240", "/home/t/new.rom", "8199 байт",
          "dadb02308067c91669a9edb108cfa41f1d58db3909b56e202aaf9f20d9d84ae3", "/home/t/2026_12_16_10_25.kest",
          "загрузка прошивки</th><td>2.5 с", "ожидание перезапуска МК</th><td>0.3 с"})
        EXPECT_NE(html.find(fact), std::string::npos) << fact;
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(html.find("@page { size: A4 portrait;"), std::string::npos);
}

TEST(ServiceReport, RecordTableGivesBothTablesTheBytesWrittenAndTheReadBack) {
    const std::string html = report::ReportHtml(UpgradeLine());
    // The whole row is matched so that a swapped column shows: record, offset and length in the
    // file, offset and length in the device, bytes written, outcome, read-back.
    const std::string row1 = "<tr><td class=\"n\">1</td><td class=\"n\">128</td><td class=\"n\">40</td><td "
                             "class=\"n\">200</td><td class=\"n\">40</td><td class=\"n\">36</td><td>записана "
                             "целиком</td><td>совпадает</td></tr>";
    EXPECT_NE(html.find(row1), std::string::npos) << html;
    EXPECT_NE(html.find("<td class=\"n\">16</td><td>в файле короче: остаток оставлен как у новой "
                        "прошивки</td><td>ОТЛИЧАЕТСЯ</td>"),
              std::string::npos);
    // Record 3 has no read_back, but nothing was written to it, so it gets a dash. The words for
    // "not checked" are kept for a record that was written, as the case below shows.
    EXPECT_NE(html.find("<td class=\"n\">0</td><td>нет в файле: оставлена как у новой прошивки</td><td>—</td>"),
              std::string::npos);

    // A restore that was not read back says so for each record it wrote.
    nlohmann::json unchecked = UpgradeLine();
    unchecked["records"][0].erase("read_back");
    EXPECT_NE(report::ReportHtml(unchecked).find("<td>записана целиком</td><td>не проверялась</td>"),
              std::string::npos);
}

TEST(ServiceReport, AFailedJobSaysWhatTheDeviceHoldsAndWhatToDo) {
    nlohmann::json line = UpgradeLine();
    line["outcome"] = "failed";
    line["exit_code"] = 1;
    line["message"] = "Сбой при записи.";
    // The first text is a word for the device's state, which the report turns into a sentence; the
    // second is advice, which it repeats as given.
    journal::NoteNextStep(line, "firmware_incomplete", "загрузите прошивку снова: kxctl --port 7 flash new.rom");
    const std::string html = report::ReportHtml(line);
    EXPECT_NE(html.find("не выполнена: ошибка"), std::string::npos);
    EXPECT_NE(html.find("Сбой при записи."), std::string::npos);
    EXPECT_NE(html.find("прошивка загружена не до конца: МК остаётся в загрузчике"), std::string::npos);
    EXPECT_NE(html.find("загрузите прошивку снова: kxctl --port 7 flash new.rom"), std::string::npos);
    // A failed upgrade need not have come as far as the version after.
    EXPECT_EQ(html.find("Отчёт неполный"), std::string::npos);
    EXPECT_EQ(report::ReportHtml(UpgradeLine()).find("Что делать дальше"), std::string::npos);
}

// One way to damage a line. Missing is compared as a whole list, so it must follow the order in
// which MissingFacts names things, and a fact named needlessly fails as surely as one left out.
struct IncompleteCase {
    const char* Name;
    std::function<void(nlohmann::json&)> Damage;
    std::vector<std::string> Missing; // as the report names them
    std::string StillShown;           // a fact the line still holds
};

TEST(ServiceReport, ALineThatLacksFactsIsReportedWithWhatItHoldsAndMarkedIncomplete) {
    const IncompleteCase cases[] = {
        {"from before the user was noted",
         [](nlohmann::json& l) { l.erase("user"); },
         {"имени пользователя"},
         "bench-2"},
        {"no version after",
         [](nlohmann::json& l) { l["device"].erase("version_after"); },
         {"слова версии после работы"},
         "0x1234"},
        {"no checksum",
         [](nlohmann::json& l) { l["files"][1].erase("sha256"); },
         {"размера и SHA-256 файлов"},
         "/home/t/2026_12_16_10_25.kest"},
        {"no records or phases",
         [](nlohmann::json& l) {
             // The phases are named before the records although they are erased after them: the
             // order is that of MissingFacts, not of the damage.
             l.erase("records");
             l.erase("phases");
         },
         {"времени этапов", "таблицы записей"},
         "KX0042"},
        {"a time that is none", [](nlohmann::json& l) { l["time"] = "вчера"; }, {"даты и времени"}, "вчера"},
        {"nothing but the job",
         [](nlohmann::json& l) {
             // The braces make an object of one pair and drop all other fields. Phases and records
             // are not named as missing here, though the upgrade line above lacks them too and has
             // them named: less is asked of this bare backup line.
             l = {{"job", "backup"}};
         },
         {"даты и времени", "имени компьютера", "имени пользователя", "программы и её версии", "итога"},
         "чтение настроек из МК (шаг 1)"},
    };
    for (const IncompleteCase& c : cases) {
        // Each case starts from a fresh line, so the damage does not add up.
        nlohmann::json line = UpgradeLine();
        c.Damage(line);
        EXPECT_EQ(report::MissingFacts(line), c.Missing) << c.Name;
        const std::string html = report::ReportHtml(line);
        EXPECT_NE(html.find("Отчёт неполный"), std::string::npos) << c.Name;
        for (const std::string& missing : c.Missing)
            EXPECT_NE(html.find(missing), std::string::npos) << c.Name;
        EXPECT_NE(html.find(c.StillShown), std::string::npos) << c.Name;
    }
}

TEST(ServiceReport, ACutOffLineKeepsItsWholeFieldsAndItsText) {
    kxtest::TempFolder temp{"kx_report"};
    const std::string path = temp / "journal.jsonl";
    const std::string whole = UpgradeLine().dump();
    // dump writes the keys in alphabetical order, so device and files come before records, and
    // time, user and version after it. The cut falls inside the first record: the former survive
    // whole, the latter are lost.
    const std::string cut = whole.substr(0, whole.find("\"records\"") + 40);
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before Read opens it.
    std::ofstream(path) << whole << "\n" << cut << "\nnot json\n";

    const journal::Lines lines = journal::Read(path, true);
    ASSERT_EQ(lines.Entries.size(), 3u); // a damaged line keeps its place and its number
    EXPECT_EQ(lines.Unreadable, 2u);
    const nlohmann::json& salvaged = lines.Entries[1];
    EXPECT_TRUE(salvaged.contains("damaged"));
    EXPECT_EQ(salvaged["raw"], cut);
    EXPECT_EQ(salvaged["device"]["version_before"], "0x1234");
    EXPECT_EQ(salvaged["files"].size(), 2u);
    const std::string html = report::ReportHtml(salvaged);
    EXPECT_NE(html.find("Строка журнала повреждена"), std::string::npos);
    EXPECT_NE(html.find("0edfd565457ffb5b537bebaa945aaf866b4a2e276867fcaf85a2ea2f6fa4a1a1"), std::string::npos);
    EXPECT_NE(report::ReportHtml(lines.Entries[2]).find("not json"), std::string::npos);
    // The last line is still number 3; had the cut line been dropped, it would be number 2.
    EXPECT_NE(journal::FormatTable(lines, 0).find("3  "), std::string::npos);

    // This cut falls inside the port's value, after a whole job field, so there is something to
    // keep. Text that is no object at all gives null.
    EXPECT_TRUE(journal::Salvage("{\"job\":\"backup\",\"port\":\"CO").is_object());
    EXPECT_TRUE(journal::Salvage("not json").is_null());
}

TEST(ServiceReport, TimesAreShownAsLocalTimeWithTheOffset) {
    // The zone the test plays: Moscow, three hours east of UTC, no summer time.
    const char* saved = std::getenv("TZ");
    // Copied because the setenv below may invalidate the pointer from getenv. From then on saved
    // only tells whether TZ was set.
    const std::string before = saved ? saved : "";
    // The sign in a POSIX TZ string is reversed: it is what must be added to local time to get
    // UTC, so MSK-3 means UTC+03:00.
    setenv("TZ", "MSK-3", 1);
    tzset();
    // A stamp ending in Z is moved to the local zone: 22:59:59 plus three hours is 01:59:59 of the
    // next day, here in the next year. The last four give an empty text: no T, a month 13, an
    // offset without minutes, and nothing at all.
    const std::pair<const char*, const char*> cases[] = {
        {"2026-12-16T07:25:00Z", "16.12.2026 10:25:00 (UTC+03:00)"},
        {"2026-12-31T22:59:59Z", "01.01.2027 01:59:59 (UTC+03:00)"},
        // A time written with its offset is the station's own: shown as it was written.
        {"2026-12-16T10:25:00+05:00", "16.12.2026 10:25:00 (UTC+05:00)"},
        {"2026-07-01T08:00:00-04:30", "01.07.2026 08:00:00 (UTC-04:30)"},
        {"2026-12-16 07:25:00", ""},
        {"2026-13-16T07:25:00Z", ""},
        {"2026-12-16T07:25:00+3", ""},
        {"", ""},
    };
    for (const auto& [stamp, shown] : cases)
        EXPECT_EQ(report::LocalTimeText(stamp), shown) << stamp;
    // TZ belongs to the whole process, so later tests would run in the played zone without this.
    // The checks above are EXPECT, which go on after a failure, so the zone is still put back.
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ServiceReport, AReportGoesBesideItsSettingsFileOrIsNamedByItsDate) {
    kxtest::TempFolder temp{"kx_report"};
    nlohmann::json line = UpgradeLine();
    // The settings file itself is not created: its folder being there is enough for the report to
    // go beside it, under the same name with .html.
    line["files"][1]["path"] = temp / "2026_12_16_10_25.kest";
    EXPECT_EQ(report::DefaultReportPath(line, "/tmp"), temp / "2026_12_16_10_25.html");
    // Moved away since: the report is named by the job's date where it is asked for.
    line["time"] = "2026-12-16T10:25:07+03:00";
    // The folder "gone" does not exist, so the folder passed in is used. The name takes 10:25:07
    // as the stamp has it, with hyphens for the colons.
    line["files"][1]["path"] = temp / "gone/2026_12_16_10_25.kest";
    EXPECT_EQ(report::DefaultReportPath(line, "/tmp"), "/tmp/kxservice-report-2026-12-16_10-25-07.html");
    line.erase("files");
    EXPECT_EQ(report::DefaultReportPath(line, "/tmp"), "/tmp/kxservice-report-2026-12-16_10-25-07.html");
    // Each UTF-8 byte outside ASCII is escaped by itself, so т becomes D1 82. An unescaped # would
    // make the rest of the name a fragment of the address.
    EXPECT_EQ(report::FileUrl("/home/т/a b#1.kest"), "file:///home/%D1%82/a%20b%231.kest");
    EXPECT_EQ(report::FileUrl("C:\\Users\\Техник\\x.kest"),
              "file:///C:/Users/%D0%A2%D0%B5%D1%85%D0%BD%D0%B8%D0%BA/x.kest");

    // A plain file in the place of a folder makes the write fail for every user, even one whom
    // permissions do not stop.
    std::ofstream(temp / "file") << "x";
    EXPECT_THROW(report::WriteHtml(temp / "file/report.html", "<p>"), KXError);
}

TEST(ServiceReport, TheJournalPageListsTheLastJobsNewestFirstWithTheirLinks) {
    kxtest::TempFolder temp{"kx_report"};
    journal::Lines lines;
    for (int i = 0; i < 3; ++i) {
        nlohmann::json line = UpgradeLine();
        // Each line names its own settings file and only the middle one failed, so 1.kest and the
        // failure text found below must come from job 2.
        line["files"][1]["path"] = "/home/t/" + std::to_string(i) + ".kest";
        line["outcome"] = i == 1 ? "failed" : "done";
        lines.Entries.push_back(line);
    }
    // The limit keeps the last two lines, and they keep their places in the whole journal, counted
    // from 1: the pages are job-2 and job-3. Each job listed gets its own page beside
    // journal.html.
    const std::string page = report::WriteJournalPage(lines, 2, temp.String());
    EXPECT_EQ(page, temp / "journal.html");
    EXPECT_EQ(temp.Names(), (std::vector<std::string>{"job-2.html", "job-3.html", "journal.html"}));
    std::ifstream in(page);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t third = html.find("href=\"job-3.html\""), second = html.find("href=\"job-2.html\"");
    ASSERT_NE(third, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(third, second);
    EXPECT_EQ(html.find("job-1.html"), std::string::npos);
    EXPECT_NE(html.find("href=\"file:///home/t/1.kest\">1.kest</a>"), std::string::npos);
    EXPECT_NE(html.find("USB KX0042, тип 5"), std::string::npos);
    EXPECT_NE(html.find("не выполнена: ошибка"), std::string::npos);
}

// What the device holds reads in the words lines store for it: those of an upgrade's end and of a restore that
// stopped part way.
TEST(ServiceReport, WhatTheDeviceHoldsIsReadFromItsStoredWord) {
    const std::pair<const char*, const char*> holdings[] = {
        {"untouched", "МК не изменён: прошивка и настройки прежние"},
        {"firmware_incomplete", "прошивка загружена не до конца: МК остаётся в загрузчике"},
        {"settings_incomplete", "настройки записаны в МК не полностью"},
        {"settings_reset", "прошивка загружена, настройки МК сброшены (или записаны не полностью)"},
    };
    for (const auto& [word, text] : holdings) {
        nlohmann::json line = UpgradeLine();
        line["outcome"] = "failed";
        line["device_holds"] = word;
        // Label, sentence and full stop are matched as one piece, so the stored word shown raw, or
        // another state's text, would fail.
        EXPECT_NE(report::ReportHtml(line).find(std::string("<b>Что сейчас в МК:</b> ") + text + ".</p>"),
                  std::string::npos)
            << word;
    }
}

TEST(Journal, JobsOfADeviceByItsInstanceOrElseItsPort) {
    journal::Lines lines;
    // Only the first line has an instance. COM3 is also the beginning of COM31, so a search by
    // prefix would find one line too many.
    lines.Entries = {UpgradeLine(),
                     {{"job", "flash"}, {"port", "COM3 /dev/ttyACM2"}},
                     {{"job", "backup"}, {"port", "COM31 /dev/ttyUSB6"}}};
    // The wanted numbers are indexes from 0. Case does not matter, the instance may be given
    // without its letters, and either half of the port's text will do.
    const std::pair<const char*, std::vector<size_t>> cases[] = {
        {"kx0042", {0}},       {"0042", {0}}, {"COM3", {1}}, {"com31", {2}},
        {"/dev/ttyACM2", {1}}, {"COM7", {}}, // the instance is known: the port does not name that device
        {"ttyACM", {}},                      // a port is named whole
    };
    for (const auto& [text, wanted] : cases) {
        std::vector<size_t> found;
        for (size_t i = 0; i < lines.Entries.size(); ++i)
            if (journal::OnDevice(lines.Entries[i], text))
                found.push_back(i);
        EXPECT_EQ(found, wanted) << text;
    }
    // The numbers stay those of the whole journal.
    EXPECT_EQ(journal::FormatTable(lines, 0, "COM31").rfind("3  ", 0), 0u);
    const std::string csv = journal::FormatCsv(lines, 0, "com3");
    // The match begins with the heading's line end, so the 2 stands at the start of a row. Two
    // line ends in all mean a heading and one row: com3 did not take in COM31.
    EXPECT_NE(csv.find("\r\n2,"), std::string::npos) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2);
}

} // namespace

#pragma once
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/Journal.h"

// The service report of one job: a single HTML file made from the job's journal line, to print (A4, portrait)
// or to hand to a customer. It loads nothing and runs nothing: every text that came from a file name, the
// device or the INI is escaped, and the page forbids scripts and outside resources itself. A line that lacks
// facts (from an older version, or damaged) gives a report of what it holds, marked incomplete.

namespace report {

// A journal time ("2026-12-16T07:25:00Z", or with its offset "2026-12-16T10:25:00+03:00") as local time with the
// offset: "16.12.2026 10:25:00 (UTC+03:00)". A time in UTC is shown in this computer's time zone, one with an
// offset as the station wrote it. Empty when the text is no such time.
std::string LocalTimeText(const std::string& stamp);

// The job in words: "обновление прошивки с сохранением настроек", "чтение настроек (шаг 1)", ...
std::string JobText(const std::string& job);

// The facts a line of its job should hold and does not ("имя пользователя", "слово версии после", ...).
std::vector<std::string> MissingFacts(const nlohmann::json& entry);

// The report of the job of `entry`.
std::string ReportHtml(const nlohmann::json& entry);

// The journal page: the last `last` jobs (0: all), newest first, with their date, device, job and outcome, and
// links to their reports (`reportLink` of the job's index in `lines`, a relative or file: address) and settings
// files.
std::string JournalPageHtml(const journal::Lines& lines, size_t last,
                            const std::function<std::string(size_t index)>& reportLink);

// A file's address for a link: "file:///home/t/a%20b.kest", "file:///C:/Users/...".
std::string FileUrl(const std::string& path);

// The settings file the job read or wrote (its last one); empty when it names none.
std::string SettingsFileOf(const nlohmann::json& entry);

// Where a report goes when the user names no file: the settings file's name with ".html" beside it, or
// "kxservice-report-<date>.html" (the job's date, local time) in `folder` for a job without one or whose
// settings file's folder is gone.
std::string DefaultReportPath(const nlohmann::json& entry, const std::string& folder);

// Writes `html` as the file `path`, whole or not at all. KXError with the file name and the system's reason.
void WriteHtml(const std::string& path, const std::string& html);

// The journal page of the last `last` jobs and the report of each of them, into `folder` (made when missing):
// "journal.html" and "job-<number>.html". Returns the page's path. KXError as WriteHtml.
std::string WriteJournalPage(const journal::Lines& lines, size_t last, const std::string& folder);

// The report an upgrade leaves when it ends, done or failed: beside its settings file (DefaultReportPath), from
// its finished journal line. Returns its path; empty with the reason in `error` when it cannot be written, or
// with `error` empty when the job named no settings file.
std::string LeaveReport(const nlohmann::json& entry, std::string& error);

// What the window's report commands open: a page's path, or, when there is nothing to show, the text of the
// information box that says why.
struct Page {
    std::string Path;
    std::string Why;
};
// The report of the last job of the journal at `journalPath` (empty: the journal is off), and the journal page of
// its last 100 jobs, written into "reports" beside the journal. KXError when they cannot be written.
Page LastJobReport(const std::string& journalPath);
Page JournalPage(const std::string& journalPath);
inline constexpr size_t JournalPageJobs = 100;
// When the system opens no browser for a page: where the page is, so that the user can open it by hand.
std::string BrowserFailureText(const std::string& path, const std::string& reason = "");
inline constexpr const char* MsgJournalOff =
    "Журнал работ выключен: в INI-файле программы (секция Common) ключ Journal задан пустым.";
inline constexpr const char* MsgJournalEmpty = "В журнале работ пока нет ни одной работы.";

} // namespace report

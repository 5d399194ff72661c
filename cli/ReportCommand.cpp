/*
 * Turns a journal entry into an HTML service report, on request or when a job ends. RunReport
 * reads the journal, picks the entry by number and writes the page, and a failure there becomes
 * the command's exit code. LeaveJobReport instead ends the running job's record, has the report
 * made from it and adds the report's path to the record; a failure there is only a message.
 */
#include "cli/ReportCommand.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "app/Journal.h"
#include "app/ServiceReport.h"
#include "cli/ExitCodes.h"
#include "cli/JobJournal.h"
#include "cli/JsonEvents.h"
#include "cli/LinkRun.h"
#include "util/FileIO.h"
#include "util/KXError.h"

void ReportCommand::Declare(CLI::App& command) {
    // The flag stores nothing, because Job left at 0 already selects the last entry; it serves to
    // exclude --job. PositiveNumber keeps a typed 0 from being taken for that default.
    auto* last = command.add_flag("--last")->description("Последняя работа журнала (так и без ключей).");
    command.add_option("--job", options_.Job, "Работа с этим номером в списке kxctl journal.")
        ->check(CLI::PositiveNumber)
        ->type_name("N")
        ->excludes(last);
    command
        .add_option("-o,--output", options_.Output,
                    "Файл отчёта (по умолчанию рядом с файлом настроек работы, с расширением .html, или "
                    "kxservice-report-<дата>.html в текущей папке).")
        ->type_name("ФАЙЛ");
}

int ReportCommand::Run(const CommandRun& run) {
    return RunReport(run.JournalPath, options_);
}

int RunReport(const std::string& journalPath, const ReportOptions& options) {
    if (journalPath.empty())
        return Fail("Журнал выключен (--journal \"\" или Journal= в INI): отчёт не из чего составить.", ExitUsage);
    try {
        const journal::Lines lines = journal::Read(journalPath, true);
        // This must precede the indexing below: with no entries, size() - 1 would wrap around.
        if (lines.Entries.empty())
            return Fail(journalPath + ": в журнале нет ни одной работы.", ExitBadInput);
        if (options.Job > lines.Entries.size())
            return Fail(journalPath + ": в журнале нет работы " + std::to_string(options.Job) + ", их " +
                            std::to_string(lines.Entries.size()) + " (kxctl journal показывает их номера).",
                        ExitBadInput);
        // Job numbers start at 1. With 5 entries, Job 2 gives index 1, while 0 and 5 both give
        // index 4.
        const nlohmann::json& entry = lines.Entries[options.Job == 0 ? lines.Entries.size() - 1 : options.Job - 1];
        const std::string path =
            WholePath(options.Output.empty() ? report::DefaultReportPath(entry, ".") : options.Output);
        report::WriteHtml(path, report::ReportHtml(entry));
        std::cout << "Отчёт записан: " << path << std::endl;
    } catch (const KXError& e) {
        // A folder that takes no file is the user's to mend, as a file that cannot be read.
        return Fail(e.what(), ExitBadInput);
    }
    return ExitDone;
}

std::string LeaveJobReport(JobJournal* job, int exitCode, bool say) {
    if (!job)
        return {};
    std::string error;
    const std::string path = report::LeaveReport(job->Ended(exitCode), error);
    // The error and the empty path are tested apart, since a job without a settings file leaves no
    // report and that is no error.
    if (!error.empty()) {
        std::cerr << "Отчёт о работе не записан: " << error << std::endl;
        events::Message("error", "Отчёт о работе не записан: " + error);
    }
    if (path.empty())
        return {};
    // Recorded before `say` is looked at, so a quiet run has the path in its journal line too.
    job->Record().Report(path);
    if (!say)
        return path;
    if (exitCode == ExitDone) {
        std::cout << "Отчёт о работе: " << path << std::endl;
    } else {
        std::cerr << "Отчёт о работе: " << path << std::endl;
        events::Message("info", "Отчёт о работе: " + path);
    }
    return path;
}

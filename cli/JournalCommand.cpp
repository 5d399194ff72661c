/*
 * Prints the job journal as a table or CSV, on request only the last jobs or those of one device.
 * The listing goes to stdout and the remarks on damaged lines or an empty result to stderr, so
 * redirected output holds only the listing. Damaged lines leave the exit code at 0; a journal that
 * is turned off or refused with a KXError does not.
 */
#include "cli/JournalCommand.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "app/Journal.h"
#include "cli/CliTexts.h"
#include "cli/LinkRun.h"
#include "util/KXError.h"

int RunJournal(const std::string& path, size_t last, bool csv, const std::string& device) {
    // An empty path means the journal is turned off, which is a usage error and not an empty
    // listing.
    if (path.empty())
        return Fail("Журнал выключен (--journal \"\" или Journal= в INI).", ExitUsage);
    try {
        // A damaged line keeps its number and shows what it still holds, so that `kxctl report --job N` finds
        // the same job.
        const journal::Lines lines = journal::Read(path, true);
        const std::string shown =
            csv ? journal::FormatCsv(lines, last, device) : journal::FormatTable(lines, last, device);
        std::cout << shown << std::flush;
        if (lines.Unreadable != 0)
            std::cerr << path << ": повреждённых строк (показано то, что из них читается): " << lines.Unreadable
                      << std::endl;
        // Said for the table only; an empty result with --csv gets no remark.
        if (!csv && shown.empty())
            std::cerr << path << (device.empty() ? ": записей нет." : ": записей этого МК нет.") << std::endl;
    } catch (const KXError& e) {
        return Fail(e.what(), ExitCodeOf(e.Kind()));
    }
    return ExitDone;
}

void JournalCommand::Declare(CLI::App& command) {
    command.add_option("--last", last_, "Только последние N работ.")->check(JobCount());
    command.add_flag("--csv", csv_, "CSV для электронной таблицы.");
    command
        .add_option("--device", device_,
                    "Только работы этого МК: часть его USB-экземпляра (серийного номера) или, когда он не известен, "
                    "его порт (COM7 или путь).")
        ->type_name("ТЕКСТ");
}

int JournalCommand::Run(const CommandRun& run) {
    return RunJournal(run.JournalPath, last_, csv_, device_);
}

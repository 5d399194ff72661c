#include "cli/JournalCommand.h"

#include <iostream>

#include "app/Journal.h"
#include "cli/LinkRun.h"
#include "util/KXError.h"

int RunJournal(const std::string& path, size_t last, bool csv) {
    if (path.empty())
        return Fail("Журнал выключен (--journal \"\" или Journal= в INI).", ExitUsage);
    try {
        const journal::Lines lines = journal::Read(path);
        std::cout << (csv ? journal::FormatCsv(lines, last) : journal::FormatTable(lines, last)) << std::flush;
        if (lines.Unreadable != 0)
            std::cerr << path << ": пропущено строк, которые не читаются как запись журнала: " << lines.Unreadable
                      << std::endl;
        if (!csv && lines.Entries.empty())
            std::cerr << path << ": записей нет." << std::endl;
    } catch (const KXError& e) {
        return Fail(e.what(), ExitCodeOf(e.Kind()));
    }
    return ExitDone;
}

/*
 * Writes a .kest settings file into the device and reports the outcome record by record.
 * RunRestore reads and checks the file, makes sure that the reconnect is agreed to or can be asked
 * about, and only then passes the maintenance step to RunJob. When an ending leaves the settings
 * incomplete, it also says which command repeats the restore. The line builders return text
 * instead of printing it, so the same lines can serve other outputs.
 */
#include "cli/RestoreCommand.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "app/JournalKeys.h"
#include "app/KestFile.h"
#include "app/Maintenance.h"
#include "app/RestoreCheck.h"
#include "app/UpgradeState.h"
#include "cli/JobJournal.h"
#include "cli/Jobs.h"
#include "cli/JsonEvents.h"
#include "platform/Console.h"
#include "util/FileIO.h"
#include "util/KXError.h"
#include "util/ProcHelpers.h"

namespace {

// Mismatches go to stderr and the record report to stdout, so redirecting the report does not hide
// a failed read-back.
void ReportRestore(const StepResult& result) {
    for (const std::string& line : MismatchLines(result))
        std::cerr << line << std::endl;
    for (const std::string& line : RestoreReportLines(result))
        std::cout << line << "\n";
    std::cout << std::flush;
}

int RunRestore(const LinkOptions& options, const std::string& kestFile, bool assumeYes, bool verify) {
    // The file is read once: the restore writes the bytes checked here.
    std::vector<uint8_t> file;
    if (auto code = CheckInput(options.Journal, [&] {
            // The kind is tested before the file is read, so a .rom file earns the advice to use
            // flash rather than a complaint about its contents.
            RefuseOtherKind(kestFile, ".rom",
                            "файл прошивки (.rom), а не настроек; загрузить его в МК: " +
                                CommandText(options, {"flash", kestFile}));
            file = ReadWholeFile(kestFile, FileKind::Settings);
            CheckedSettingsImage(file, kestFile);
        }))
        return *code;
    if (!assumeYes && events::On())
        return Fail(options.Journal,
                    "restore: МК нужно переподключить, а с --json вопросы не задаются; подтвердите заранее ключом "
                    "--yes.",
                    ExitUsage);
    // Without a terminal the question would take its answer from piped data or the end of the
    // input, so the run is refused before the job starts.
    if (!assumeYes && !platform::IsTerminal(platform::StandardStream::Input))
        return Fail(options.Journal,
                    "restore: МК нужно переподключить, а спросить об этом некого (stdin не терминал); "
                    "подтвердите заранее ключом --yes.",
                    ExitUsage);
    // Built ahead because the normal ending and both handlers below use it.
    const std::string unfinished =
        "настройки записаны в МК не полностью; запишите их снова: " + CommandText(options, {"restore", kestFile});
    // Noted after the checks, so a run refused by them does not list the file as its settings.
    note::File(options.Journal, journal::role::Settings, kestFile, &file);
    return RunJob(options, assumeYes, [&](TMaintenance& m, TGivenFiles& host) {
        host.SettingsFile = kestFile;
        host.SettingsBytes = file;
        m.VerifyRestore = verify;
        m.CancelBetweenRecords = true;
        try {
            const StepResult result = m.SetParams();
            ReportRestore(result);
            if (result.Result == StepResult::Done)
                EndUpgradeOf(kestFile); // as the window's Step 3: the upgrade that saved the file is over
            // A step can return without throwing and still call for another restore; Next() tells.
            if (result.Next() == StepResult::RestoreSettings)
                SayUnfinished(options.Journal, journal::holds::SettingsIncomplete, unfinished);
            return result;
        } catch (const OperationAborted&) {
            // Before the first write there is nothing to finish, so the advice depends on
            // DeviceWritten. The abort is passed on either way.
            if (m.DeviceWritten)
                SayUnfinished(options.Journal, journal::holds::SettingsIncomplete, unfinished);
            throw;
        } catch (const KXError& e) {
            // A failure before any write goes on unchanged. After a write the exception ends here
            // and is turned into a Failed result with the same kind and message, so RunJob still
            // learns of the failure.
            if (!m.DeviceWritten)
                throw;
            // The failure's line first, then what is left to do.
            Fail(options.Journal, FailureReportText(e.what()), ExitLinkFailure);
            SayUnfinished(options.Journal, journal::holds::SettingsIncomplete, unfinished);
            StepResult failed;
            failed.Result = StepResult::Failed;
            failed.Kind = e.Kind();
            failed.Message = e.what();
            return failed;
        }
    });
}

} // namespace

std::vector<std::string> RestoreReportLines(const StepResult& result) {
    std::vector<std::string> lines;
    // A result without records gives an empty list, and the caller then prints nothing for it.
    for (const RecordOutcome& r : result.RecordReport)
        lines.push_back("запись " + std::to_string(r.Record) + ": смещение " + std::to_string(r.DeviceOffset) +
                        ", длина " + std::to_string(r.DeviceLength) + ", записано байт " +
                        std::to_string(r.BytesWritten) + ": " + OutcomeText(r.Outcome));
    return lines;
}

std::vector<std::string> MismatchLines(const StepResult& result) {
    std::vector<std::string> lines;
    // A record gets one line however many of its bytes differ: the line names the first
    // difference, with the byte sent and the byte found.
    for (const RecordMismatch& m : result.Mismatches)
        lines.push_back("запись " + std::to_string(m.Record) + " (смещение " + std::to_string(m.DeviceOffset) +
                        "): в МК другие байты с смещения " + std::to_string(m.FirstDifference) + ": записано " +
                        HexText(m.Sent, 2) + ", прочитано " + HexText(m.Found, 2));
    return lines;
}

void RestoreCommand::Declare(CLI::App& command) {
    command.add_option("FILE", kestFile_, "Файл настроек (.kest).")->required();
    command.add_flag("--no-verify", noVerify_, "Не читать записанные блоки обратно для проверки.");
    command.add_flag("--yes", yes_, "Не спрашивать о переподключении МК: оно уже сделано.");
}

int RestoreCommand::Run(const CommandRun& run) {
    // The flag is stored as typed and negated here, so the read-back is on unless --no-verify is
    // given.
    return RunRestore(run.Link, kestFile_, yes_, !noVerify_);
}

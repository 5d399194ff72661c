/*
 * Loads a .rom image into the device: the file is read and checked first, the user is asked about
 * a file with no pages, and only then does the job run over a fresh link. The checked image stays
 * in memory and its bytes are handed to the job. The job can only return a step result, so the
 * exit code of a refused question leaves it through a captured variable.
 */
#include "cli/FlashCommand.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "app/JournalKeys.h"
#include "app/Maintenance.h"
#include "app/RomImage.h"
#include "cli/JobJournal.h"
#include "cli/Jobs.h"
#include "util/KXError.h"

namespace {

int RunFlash(const LinkOptions& options, const std::string& romFile, bool assumeYes) {
    std::optional<TRomImage> rom;
    // The image is set only when CheckInput returns nothing; everything below uses it without a
    // test.
    if (auto code = CheckInput(options.Journal, [&] {
            RefuseOtherKind(romFile, ".kest",
                            "файл настроек (.kest), а не прошивки; записать его в МК: " +
                                CommandText(options, {"restore", romFile}));
            rom.emplace(TRomImage::Load(romFile));
            CheckRomLayout(*rom, romFile);
        }))
        return *code;
    if (rom->PageCount() == 0) {
        const std::string text = romFile + ": в файле нет ни одной страницы прошивки: МК получит только сброс настроек";
        if (auto code = Confirm(options.Journal, text, assumeYes))
            return *code;
    }
    // What the device holds after a load that did not finish, and how to finish it.
    const std::string unfinished =
        "прошивка не загружена до конца: МК остаётся в загрузчике; загрузите прошивку снова: " +
        CommandText(options, {"flash", romFile}) + ", затем " + CommandText(options, {"restore", "ФАЙЛ.kest"});
    note::File(options.Journal, journal::role::Firmware, romFile, &rom->Bytes());
    std::optional<int> refused;
    const int code = RunJob(options, assumeYes, [&](TMaintenance& m, TGivenFiles& host) {
        host.FirmwareFile = romFile;
        host.FirmwareBytes = rom->Bytes(); // the image checked above: the file is not read again
        // Asked from inside the job, since the copy is looked up by the key of the connected
        // device.
        m.ConfirmLoad = [&] {
            refused = ConfirmWithoutCopy(options.Journal, assumeYes);
            return !refused;
        };
        StepResult result;
        try {
            result = m.LoadProg();
        } catch (const OperationAborted&) {
            // An abort leaves by exception and skips the checks below, so the advice is given
            // here, and only when the device was written.
            if (m.DeviceWritten)
                SayUnfinished(options.Journal, journal::holds::FirmwareIncomplete, unfinished);
            throw;
        }
        // A mismatch shows both sides and gets no advice to flash again.
        if (result.Result == StepResult::Failed && result.Why == StepResult::ImageMismatch)
            std::cerr << DeviceBesideImage(result.DeviceType, result.VersionWord, romFile, rom->Trailer()) << std::endl;
        else if (result.Next() == StepResult::FlashAgain)
            SayUnfinished(options.Journal, journal::holds::FirmwareIncomplete, unfinished);
        return result;
    });
    // The refusal's own code wins over the job's: No gives 130, no terminal to ask on gives 2.
    return refused ? *refused : code;
}

} // namespace

void FlashCommand::Declare(CLI::App& command) {
    command.add_option("FILE", romFile_, "Файл прошивки (.rom).")->required();
    command.add_flag("--yes", yes_,
                     "Не спрашивать, загружать ли файл без страниц прошивки (только сброс настроек) и загружать ли "
                     "прошивку, когда в журнале нет копии настроек этого МК за последние сутки.");
}

int FlashCommand::Run(const CommandRun& run) {
    return RunFlash(run.Link, romFile_, yes_);
}

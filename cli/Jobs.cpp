/*
 * Holds what the job commands share: running a job over a link and turning its ending into an exit
 * code, refusing bad input early, and asking for consent. The checks and questions return an
 * optional code: empty means go on, a value means stop with it. ConfirmWithoutCopy needs the
 * device already noted in the job's record, because it looks for copies by that key.
 */
#include "cli/Jobs.h"

#include <iostream>

#include "app/Journal.h"
#include "app/Maintenance.h"
#include "app/RomImage.h"
#include "app/SettingsCopies.h"
#include "app/Upgrade.h"
#include "cli/JobJournal.h"
#include "cli/JsonEvents.h"
#include "cli/TerminalUI.h"
#include "link/KX_RS232.h"
#include "platform/Console.h"
#include "util/FileIO.h"
#include "util/KXError.h"
#include "util/ProcHelpers.h"
#include "util/UserIO.h"

int RunJob(const LinkOptions& options, bool assumeYes, const Job& job,
           const std::function<int(const StepResult&)>& onDone) {
    TerminalUI ui(TerminalSettingsOf(assumeYes));
    return RunOnLink(options, ui, ui, [&](TKX_RS& link, int portNumber) {
        // Declared before the maintenance object built on it, and so destroyed after it.
        TGivenFiles host;
        TMaintenance maintenance(link, host);
        PrepareJobs(maintenance, link, portNumber, options);
        const StepResult result = job(maintenance, host);
        // Noted before the ending is judged, so that a failed step also leaves its files and
        // records in the journal line.
        note::Step(options.Journal, result);
        if (result.Result == StepResult::Done && onDone)
            return onDone(result);
        const JobEnding end = EndingOf(result, options);
        if (result.Result == StepResult::NotStarted)
            SayNameless(options, maintenance.NamelessSeen);
        // An ending without text gives only its code; otherwise Fail reports the text with that
        // code.
        return end.Text.empty() ? end.Code : Fail(options.Journal, end.Text, end.Code);
    });
}

std::optional<int> CheckInput(JobJournal* job, const std::function<void()>& check) {
    try {
        check();
    } catch (const KXError& e) {
        // Only KXError becomes an exit code here; other exceptions pass through to the caller.
        return Fail(job, e.what(), ExitCodeOf(e.Kind()));
    }
    return std::nullopt;
}

void CheckOutputFolder(const std::string& folder) {
    std::error_code ec;
    // An empty name passes as no folder given. With the error_code overload a path that cannot be
    // examined counts as no folder, instead of throwing a filesystem error that CheckInput does
    // not catch.
    if (!folder.empty() && !std::filesystem::is_directory(Utf8Path(folder), ec))
        throw KXError(folder + ": папки для файла настроек нет.", ErrorKind::InputFile);
}

void RefuseOtherKind(const std::string& path, const std::string& extension, const std::string& what) {
    if (EndsWith(path, extension))
        throw KXError(path + ": это " + what, ErrorKind::InputFile);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size())
        return false;
    // Only the text is lowered, so a suffix with a capital letter would never match. The cast
    // keeps bytes above 0x7F, as in UTF-8 names, within the range tolower accepts.
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) != suffix[i])
            return false;
    return true;
}

std::optional<int> Confirm(JobJournal* job, const std::string& text, bool assumeYes) {
    // The text is still printed, so the user sees what --yes has accepted.
    if (assumeYes) {
        std::cerr << text << "." << std::endl;
        return std::nullopt;
    }
    // A question that cannot be asked counts as a refusal with exit code 2, never as a Yes.
    if (events::On())
        return Fail(job, text + "; с --json вопросы не задаются: подтвердите заранее ключом --yes.", ExitUsage);
    if (!platform::IsTerminal(platform::StandardStream::Input))
        return Fail(job,
                    text + "; спросить, продолжать ли, некого (stdin не терминал): подтвердите заранее ключом --yes.",
                    ExitUsage);
    TerminalUI ui(TerminalUI::Settings{});
    if (!ui.AskYesNo(text + ". Продолжить?"))
        return ExitCancelled;
    return std::nullopt;
}

std::optional<int> ConfirmWithoutCopy(JobJournal* job, bool assumeYes) {
    // With no journal there is nowhere to look for a copy, so the question stands.
    if (job && !job->Path().empty()) {
        const journal::DeviceKey device = job->Record().Key();
        // A journal that cannot be read counts as holding no copy: the question follows and the
        // job does not fail on it.
        try {
            if (!journal::LatestSettingsFile(journal::Read(job->Path()), device, journal::FreshCopyAge).empty())
                return std::nullopt;
        } catch (const KXError&) {
        }
    }
    // Unlike in Confirm, nothing is printed here when --yes answers the question.
    if (assumeYes)
        return std::nullopt;
    const std::string said = "Настройки МК будут сброшены, а копии его настроек за последние сутки нет";
    if (events::On())
        return Fail(job, said + "; с --json вопросы не задаются: сначала backup, или подтвердите ключом --yes.",
                    ExitUsage);
    if (!platform::IsTerminal(platform::StandardStream::Input))
        return Fail(job, said + "; спросить некого (stdin не терминал): сначала backup, или подтвердите ключом --yes.",
                    ExitUsage);
    if (!AskYesNo(journal::MsgNoFreshCopy))
        return ExitCancelled;
    return std::nullopt;
}

void SayUnfinished(JobJournal* job, const std::string& holds, const std::string& text) {
    std::cerr << text << std::endl;
    note::Message(job, text);
    note::NextStep(job, holds, text);
}

std::string DeviceBesideImage(uint8_t deviceType, uint16_t versionWord, const std::string& romFile,
                              const RomTrailer& image) {
    return "МК: тип " + std::to_string(deviceType) + ", слово версии " + VersionWordText(versionWord) + "; файл " +
           romFile + ": тип " + std::to_string(image.DeviceType) + ", слово версии " +
           VersionWordText(image.VersionWord) + ".";
}

std::string DeviceBesideImageText(uint8_t deviceType, uint16_t versionWord, const std::string& romFile,
                                  uint8_t imageType, uint16_t imageVersion) {
    // The trailer only carries the two fields that DeviceBesideImage reads.
    RomTrailer trailer;
    trailer.DeviceType = imageType;
    trailer.VersionWord = imageVersion;
    return DeviceBesideImage(deviceType, versionWord, romFile, trailer);
}

#include "cli/LoaderCommand.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "app/JobLink.h"
#include "cli/CliTexts.h"
#include "cli/LinkRun.h"
#include "cli/TerminalUI.h"
#include "link/KX_RS232.h"
#include "util/FileIO.h"
#include "util/KXError.h"
#include "util/UserIO.h"

void LoaderCommand::Declare(CLI::App& command) {
    command.add_option("FILE", file_, "Файл программы (двоичный образ).")->required();
    command.add_option("--address", address_, "Адрес загрузчика: 240 (скорость от частоты) или 241 (115200 бод).")
        ->required()
        ->check(WholeNumber(LoaderAddress, LoaderExAddress, {LoaderAddress, LoaderExAddress}));
    clockOption_ = command.add_option("--clock", clockHz_, "Частота устройства в Гц (только для адреса 240).")
                       ->check(PositiveHertz())
                       ->type_name("ГЦ");
    command.add_option("--type", type_, "Ожидаемый тип микроконтроллера.")->required()->check(WholeNumber(0, 65535));
    revisionOption_ = command.add_option("--revision", revision_, "Ожидаемая ревизия (только для адреса 241).")
                          ->check(WholeNumber(0, 255));
    command.add_flag("--no-check", noCheck_, "Не сверять тип (и ревизию) микроконтроллера с ожидаемыми.");
}

std::optional<int> LoaderCommand::CheckLoaderOptions(const LinkOptions& link) const {
    const bool extended = address_ == LoaderExAddress;
    if (link.Port.empty())
        return Fail(link.Journal, "loader: укажите порт устройства ключом --port.", ExitUsage);
    if (file_.empty())
        return Fail(link.Journal, "loader: не задан файл программы.", ExitUsage);
    if (!extended && clockOption_->count() == 0)
        return Fail(link.Journal, "loader: для адреса 240 нужна частота устройства --clock.", ExitUsage);
    if (extended && revisionOption_->count() == 0)
        return Fail(link.Journal, "loader: для адреса 241 нужна ревизия --revision.", ExitUsage);
    if (extended && clockOption_->count() != 0)
        return Fail(link.Journal, "loader: --clock задаётся только для адреса 240.", ExitUsage);
    if (!extended && revisionOption_->count() != 0)
        return Fail(link.Journal, "loader: --revision задаётся только для адреса 241.", ExitUsage);
    return std::nullopt;
}

int LoaderCommand::Run(const CommandRun& run) {
    const LinkOptions& options = run.Link;
    if (auto code = CheckLoaderOptions(options))
        return *code;
    // The program is checked before the port is opened: a folder, a FIFO or a file too large is refused at once (a
    // missing one in the loader's own words).
    try {
        std::vector<uint8_t> program;
        ReadFileIfExists(file_, FileKind::Loader, program);
    } catch (const KXError& e) {
        return Fail(options.Journal, e.what(), ExitBadInput);
    }
    // The loader erases the device before the first page: an empty file would leave it erased with nothing loaded.
    std::error_code ec;
    if (std::filesystem::is_regular_file(Utf8Path(file_), ec) && std::filesystem::file_size(Utf8Path(file_), ec) == 0 &&
        !ec)
        return Fail(options.Journal, file_ + ": файл программы пуст, загружать нечего; устройство не тронуто.",
                    ExitBadInput);
    TerminalUI terminal(TerminalSettingsOf(false));
    return RunOnLink(options, terminal, terminal, [this, &options](TKX_RS& link, int) {
        link.PowerOnTimeout = ConnectTimeoutMs(options);
        try {
            // LoadProgram opens the port itself, once it has set the speed from the clock; LoadProgramEx runs on
            // the port as the host left it, so the host opens it.
            if (address_ == LoaderExAddress) {
                link.SetActive(true);
                link.LoadProgramEx(file_, !noCheck_, static_cast<uint16_t>(type_), static_cast<uint8_t>(revision_));
            } else {
                link.LoadProgram(file_, !noCheck_, clockHz_, static_cast<uint16_t>(type_));
            }
        } catch (const ERangeError&) {
            return Fail(options.Journal, "--clock: скорость загрузчика (частота / 1536) вне 0..4294967295 бод.",
                        ExitUsage);
        }
        const JobEnding end = EndingOf(ResultOfLoad(link.LoadOutcome), options, Awaited::ProgramLoader);
        return end.Text.empty() ? end.Code : Fail(options.Journal, end.Text, end.Code);
    });
}

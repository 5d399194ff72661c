/*
 * Registers two subcommands, one that loads a program through a device's loader and one that sets
 * an access password, and runs the one that was parsed. The constructor binds the options to
 * members, so Run is meaningful only after parsing. A load passes the option checks and an
 * empty-file check, then RunOnLink calls back with a link, and the link's LoadOutcome becomes the
 * exit code. During that time PowerOnDeadline stands in front of the terminal, so that a wait for
 * power-on can end by timeout. The password path reads two entries from stdin and stores the
 * password only when they agree.
 */
#include "cli/LoaderCommands.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "cli/LinkRun.h"
#include "cli/TerminalUI.h"
#include "link/AccessGate.h"
#include "link/KX_RS232.h"
#include "platform/Console.h"
#include "util/FileIO.h"
#include "util/IniFls.h"
#include "util/KXError.h"
#include "util/UserIO.h"

namespace {

constexpr int LoaderAddress = 240;
constexpr int LoaderExAddress = 241;

// The loaders wait for the device to be switched on until Cancel. --connect-timeout gives that wait up as it
// gives up the connect loop of the other jobs: the wait's progress view then reads as cancelled.
class PowerOnDeadline : public IUserInterface {
public:
    // A limit of zero or less switches the deadline off, because Cancelled tests for seconds_ > 0.
    // The inner interface is held by reference and must outlive this object.
    PowerOnDeadline(IUserInterface& inner, double seconds) : inner_(inner), seconds_(seconds) {}

    void ShowError(const std::string& text) override { inner_.ShowError(text); }
    void ShowInfo(const std::string& text) override { inner_.ShowInfo(text); }
    bool AskYesNo(const std::string& text) override { return inner_.AskYesNo(text); }
    void ProcessMessages() override { inner_.ProcessMessages(); }
    // The wrapper puts the deadline test in the way of whoever polls Cancelled. It keeps a
    // reference to this object, so the view must not outlive it.
    std::unique_ptr<IProgressView> CreateProgressForm() override {
        return std::make_unique<View>(*this, inner_.CreateProgressForm());
    }

    // The link whose power-on wait is timed; null: none.
    void Watch(const TKX_RS* link) { link_ = link; }
    // Tells a cancel made by the deadline from one made by the user; both look the same through
    // the view.
    bool TimedOut() const { return timedOut_; }

private:
    using Clock = std::chrono::steady_clock;

    class View : public IProgressView {
    public:
        // Time is counted from the creation of the view, not from the moment the link begins to
        // wait.
        View(PowerOnDeadline& owner, std::unique_ptr<IProgressView> inner)
            : owner_(owner), inner_(std::move(inner)), started_(Clock::now()) {}
        void Show() override { inner_->Show(); }
        void SetLabel(const std::string& text) override { inner_->SetLabel(text); }
        void SetGaugeVisible(bool visible) override { inner_->SetGaugeVisible(visible); }
        void SetGauge(int percent) override { inner_->SetGauge(percent); }
        void SetCancelVisible(bool visible) override { inner_->SetCancelVisible(visible); }
        // The user's own cancel is tested first and leaves timedOut_ alone. The deadline can
        // strike only while the watched link has AwaitingPowerOn set: with a limit of 30, a poll
        // at 31 seconds cancels a wait but not a running transfer. Once set, the flag stays set,
        // so later polls report cancelled too.
        bool Cancelled() const override {
            if (inner_->Cancelled())
                return true;
            const bool waiting = owner_.link_ && owner_.link_->AwaitingPowerOn;
            if (waiting && owner_.seconds_ > 0 &&
                std::chrono::duration<double>(Clock::now() - started_).count() >= owner_.seconds_)
                owner_.timedOut_ = true;
            return owner_.timedOut_;
        }

    private:
        PowerOnDeadline& owner_;
        std::unique_ptr<IProgressView> inner_;
        Clock::time_point started_;
    };

    IUserInterface& inner_;
    double seconds_;
    const TKX_RS* link_ = nullptr;
    bool timedOut_ = false;
};

// The INI file the GUI keeps its settings in: kxservice.ini in the folder its own INI store would use.
std::string ServiceIniPath() {
    return Utf8Text(Utf8Path(TMIniFile::DefaultPath()).parent_path() / "kxservice.ini");
}

// Reads one line from stdin with the terminal's echo off; input from a pipe is read without a prompt. False
// at the end of the input or on Ctrl-C.
bool ReadSecret(const std::string& prompt, std::string& text) {
    const bool terminal = platform::IsTerminal(platform::StandardStream::Input);
    // Prompt and line break go to stderr, which leaves stdout to the result text.
    if (terminal)
        std::cerr << prompt << std::flush;
    bool read = false;
    {
        // The block confines the guard to the read, so it is gone before the line break below is
        // written, and also if getline throws.
        const platform::InputEchoOff quiet;
        read = static_cast<bool>(std::getline(std::cin, text));
    }
    // With the echo off the user's Enter does not show, so the prompt's line is ended here.
    if (terminal)
        std::cerr << std::endl;
    // Piped text with CRLF line ends keeps its '\r' after getline; left in, it would count as part
    // of the password.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    // An interrupt spoils the entry even when getline has delivered text. An empty line is still a
    // successful read.
    return read && platform::Interrupts() == 0;
}

} // namespace

// CLI11 keeps the addresses of the members bound here, so the object must stay in place until
// parsing is over. The link options are kept by reference and must outlive it.
LoaderCommands::LoaderCommands(CLI::App& app, const LinkOptions& link) : link_(link) {
    loader_ = app.add_subcommand("loader", "Загрузить программу в устройство через его загрузчик (адрес 240 или 241); "
                                           "порт задаётся ключом --port.");
    loader_->add_option("FILE", file_, "Файл программы (двоичный образ).")->required();
    loader_->add_option("--address", address_, "Адрес загрузчика: 240 (скорость от частоты) или 241 (115200 бод).")
        ->required()
        ->check(CLI::IsMember({LoaderAddress, LoaderExAddress}));
    // The option pointer is kept for its count(): clockHz_ cannot show whether --clock was given,
    // since 0 is both its default and an accepted value.
    clockOption_ = loader_->add_option("--clock", clockHz_, "Частота устройства в Гц (только для адреса 240).")
                       ->check(CLI::NonNegativeNumber);
    // This range and the one for --revision make the later casts to uint16_t and uint8_t lossless.
    loader_->add_option("--type", type_, "Ожидаемый тип микроконтроллера.")->required()->check(CLI::Range(0, 65535));
    revisionOption_ = loader_->add_option("--revision", revision_, "Ожидаемая ревизия (только для адреса 241).")
                          ->check(CLI::Range(0, 255));
    loader_->add_flag("--no-check", noCheck_, "Не сверять тип (и ревизию) микроконтроллера с ожидаемыми.");

    accessPassword_ = app.add_subcommand(
        "access-password", "Задать пароль доступа к настройкам порта: дважды спрашивается без эха и хранится в INI "
                           "(--ini, по умолчанию kxservice.ini рядом с kxctl) только в виде соли и хеша.");
}

std::optional<int> LoaderCommands::Run() {
    if (loader_->parsed())
        return RunLoader();
    if (accessPassword_->parsed())
        return RunAccessPassword();
    return std::nullopt;
}

// Address 240 needs --clock and refuses --revision; 241 is the reverse. The first broken rule
// decides the message: 241 with --clock and no --revision is told about the missing revision.
std::optional<int> LoaderCommands::CheckLoaderOptions() const {
    const bool extended = address_ == LoaderExAddress;
    if (link_.Port.empty())
        return Fail("loader: укажите порт устройства ключом --port.", ExitUsage);
    if (file_.empty())
        return Fail("loader: не задан файл программы.", ExitUsage);
    if (!extended && clockOption_->count() == 0)
        return Fail("loader: для адреса 240 нужна частота устройства --clock.", ExitUsage);
    if (extended && revisionOption_->count() == 0)
        return Fail("loader: для адреса 241 нужна ревизия --revision.", ExitUsage);
    if (extended && clockOption_->count() != 0)
        return Fail("loader: --clock задаётся только для адреса 240.", ExitUsage);
    if (!extended && revisionOption_->count() != 0)
        return Fail("loader: --revision задаётся только для адреса 241.", ExitUsage);
    return std::nullopt;
}

int LoaderCommands::RunLoader() {
    if (auto code = CheckLoaderOptions())
        return *code;
    // The loader erases the device before the first page: an empty file would leave it erased with nothing loaded.
    std::error_code ec;
    // Only a regular file is measured; a missing path passes this test and is left to the load
    // itself.
    if (std::filesystem::is_regular_file(Utf8Path(file_), ec) && std::filesystem::file_size(Utf8Path(file_), ec) == 0 &&
        !ec)
        return Fail(file_ + ": файл программы пуст, загружать нечего; устройство не тронуто.", ExitBadInput);
    TerminalUI terminal(TerminalSettingsOf(link_, false));
    PowerOnDeadline ui(terminal, link_.ConnectTimeoutSeconds);
    return RunOnLink(link_, terminal, ui, [this, &ui](TKX_RS& link, int) {
        ui.Watch(&link);
        // The interface outlives this callback, so the link pointer is cleared on every way out,
        // exceptions included.
        struct Unwatch {
            PowerOnDeadline& Ui;
            ~Unwatch() { Ui.Watch(nullptr); }
        } unwatch{ui};
        try {
            if (address_ == LoaderExAddress) {
                // LoadProgramEx works on a port that is already open, while LoadProgram opens it
                // itself after setting the speed from the clock.
                link.SetActive(true);
                link.LoadProgramEx(file_, !noCheck_, static_cast<uint16_t>(type_), static_cast<uint8_t>(revision_));
            } else {
                link.LoadProgram(file_, !noCheck_, clockHz_, static_cast<uint16_t>(type_));
            }
        } catch (const ERangeError&) {
            // The speed is the clock divided by 1536, so 8000000 Hz gives about 5208 baud. The
            // clock came from the command line, hence a usage error.
            return Fail("--clock: скорость загрузчика (частота / 1536) вне 0..4294967295 бод.", ExitUsage);
        }
        return ExitCodeOfLoad(link.LoadOutcome, ui.TimedOut());
    });
}

// The loaders have told the user already; what is left is the exit code.
int LoaderCommands::ExitCodeOfLoad(TKX_RS::TLoadOutcome outcome, bool timedOut) const {
    using Outcome = TKX_RS::TLoadOutcome;
    // There is no default label, so a compiler that warns about unhandled enumerators will point
    // here when an outcome is added.
    switch (outcome) {
    case Outcome::Done:
        return ExitDone;
    case Outcome::Cancelled:
        // The deadline also arrives as Cancelled. It counts as a link failure and is put into
        // words here.
        if (timedOut) {
            std::ostringstream text;
            text << "Устройство не ответило за " << link_.ConnectTimeoutSeconds << " с.";
            return Fail(text.str(), ExitLinkFailure);
        }
        return ExitCancelled;
    case Outcome::NoFile:
    case Outcome::TooLong:
        return ExitBadInput;
    case Outcome::None:
    case Outcome::WrongController:
    case Outcome::SpeedRefused:
    case Outcome::LinkFailure:
        break;
    }
    return ExitLinkFailure;
}

int LoaderCommands::RunAccessPassword() {
    const std::string path = link_.Ini.empty() ? ServiceIniPath() : link_.Ini;
    std::string first, second;
    // The || stops at the first failed read, so the second prompt does not appear after an
    // interrupt or the end of input.
    if (!ReadSecret("Новый пароль доступа (1-10 букв или цифр): ", first) ||
        !ReadSecret("Повторите пароль: ", second)) {
        // ReadSecret returns false for both an interrupt and the end of input; the interrupt count
        // separates them.
        if (platform::Interrupts() > 0)
            return Fail("Прервано.", ExitCancelled);
        return Fail("access-password: пароль не введён.", ExitUsage);
    }
    if (first != second)
        return Fail("Пароли не совпадают.", ExitUsage);
    // Testing one entry is enough, as both are equal by now.
    if (!IsValidAccessPassword(first))
        return Fail(MsgBadPasswordForm, ExitUsage);
    try {
        TMIniFile store(path);
        SetAccessPassword(store, first);
    } catch (const KXError& e) {
        return Fail(e.what(), ExitLinkFailure);
    }
    std::cout << "Пароль доступа сохранён в " << path << std::endl;
    return ExitDone;
}

#include "cli/AccessPasswordCommand.h"

#include <iostream>

#include "link/AccessGate.h"
#include "platform/Console.h"
#include "util/FileIO.h"
#include "util/IniFls.h"
#include "util/KXError.h"

namespace {

// The INI file the GUI keeps its settings in: kxservice.ini in the folder its own INI store would use.
std::string ServiceIniPath() {
    return Utf8Text(Utf8Path(TMIniFile::DefaultPath()).parent_path() / "kxservice.ini");
}

// Reads one line from stdin with the terminal's echo off; input from a pipe is read without a prompt. False
// at the end of the input or on Ctrl-C.
bool ReadSecret(const std::string& prompt, std::string& text) {
    const bool terminal = platform::IsTerminal(platform::StandardStream::Input);
    if (terminal)
        std::cerr << prompt << std::flush;
    bool read = false;
    {
        const platform::InputEchoOff quiet;
        read = static_cast<bool>(std::getline(std::cin, text));
    }
    if (terminal)
        std::cerr << std::endl;
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return read && platform::Interrupts() == 0;
}

int RunAccessPassword(const LinkOptions& link) {
    const std::string path = link.Ini.empty() ? ServiceIniPath() : link.Ini;
    std::string first, second;
    if (!ReadSecret("Новый пароль доступа (1-10 букв или цифр): ", first) ||
        !ReadSecret("Повторите пароль: ", second)) {
        if (platform::Interrupts() > 0)
            return Fail(link.Journal, "Прервано.", ExitCancelled);
        return Fail(link.Journal, "access-password: пароль не введён.", ExitUsage);
    }
    if (first != second)
        return Fail(link.Journal, "Пароли не совпадают.", ExitUsage);
    if (!IsValidAccessPassword(first))
        return Fail(link.Journal, MsgBadPasswordForm, ExitUsage);
    try {
        TMIniFile store(path);
        SetAccessPassword(store, first);
    } catch (const KXError& e) {
        return Fail(link.Journal, e.what(), ExitLinkFailure);
    }
    std::cout << "Пароль доступа сохранён в " << path << std::endl;
    return ExitDone;
}

} // namespace

int AccessPasswordCommand::Run(const CommandRun& run) {
    return RunAccessPassword(run.Link);
}

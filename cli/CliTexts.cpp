/*
 * Turns CLI11's help and parse failures into Russian and supplies the validators for numbers and
 * port names. The failure path recognises an error by its exception type, then cuts the argument
 * names out of CLI11's English text, so it depends on that wording. The validators share one
 * contract: an empty string accepts the value, a non-empty one is the message of the refusal.
 * FileNamesAfterDoubleDash works on the raw arguments and needs the subcommands and their options
 * to be declared already.
 */
#include "cli/CliTexts.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>

#include "util/IniPorts.h"

void RussianHelp(CLI::App& app) {
    app.option_defaults()->group("Ключи"); // the subcommands added later take it over
    app.set_help_flag("-h,--help", "Показать эту справку и выйти.");
    // The formatter is held by shared pointer, so labels set through it change the help of `app`,
    // and subcommands added later inherit the same formatter.
    auto formatter = app.get_formatter();
    const std::pair<const char*, const char*> labels[] = {
        {"Usage", "Запуск"},       {"Positionals", "Аргументы"},
        {"Options", "Ключи"},      {"Subcommands", "Команды"},
        {"SUBCOMMAND", "КОМАНДА"}, {"SUBCOMMANDS", "КОМАНДЫ"},
        {"OPTIONS", "КЛЮЧИ"},      {"REQUIRED", "обязательно"},
        {"Needs", "Требует"},      {"Excludes", "Исключает"},
        {"TEXT", "ТЕКСТ"},         {"FLOAT", "ЧИСЛО"},
        {"INT", "ЦЕЛОЕ"},          {"UINT", "ЦЕЛОЕ"},
        {"Env", "Переменная"},
    };
    for (const auto& [key, text] : labels)
        formatter->label(key, text);
}

void RussianGroups(CLI::App& app) {
    // The filter that accepts everything is needed: without one, get_subcommands gives just the
    // subcommands found by parsing.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        sub->group("Команды");
        if (CLI::Option* help = sub->get_help_ptr())
            help->group("Ключи");
    }
}

namespace {

// What follows the last ": " of a CLI11 text (the arguments it names), the whole text when there is none.
std::string Tail(const std::string& text) {
    // The search runs from the end, so a text with several colons keeps its final part; the 2
    // skips the colon and the space.
    const auto colon = text.rfind(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

// The text before the first `end`, or the whole text when `end` is absent, so unexpected wording
// is still shown.
std::string Head(const std::string& text, const std::string& end) {
    const auto at = text.find(end);
    return at == std::string::npos ? text : text.substr(0, at);
}

// Chooses the phrase by the dynamic type of the error; a type not handled here reaches the last
// line, which quotes CLI11's text in full.
std::string RussianOf(const CLI::Error& error) {
    const std::string text = error.what();
    if (dynamic_cast<const CLI::RequiredError*>(&error)) {
        // CLI11 throws the same type for a missing subcommand and a missing option, so the text
        // has to tell them apart.
        if (text.find("subcommand") != std::string::npos)
            return "не задана команда";
        return "не задан " + Head(text, " is required");
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error))
        return "лишние аргументы: " + Tail(text);
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        // An option that takes one value, given more than once: which of them was meant is anyone's guess.
        if (text.find(": At Most ") != std::string::npos)
            return Head(text, ":") + " задан дважды";
        return "не задано значение " + Head(text, ":");
    }
    // The 10 is the length of " excludes ": for "--a excludes --b", `at` is 3 and the second name
    // starts at 13.
    if (const auto at = text.find(" excludes "); dynamic_cast<const CLI::ExcludesError*>(&error) && at != text.npos)
        return text.substr(0, at) + " не задаётся вместе с " + text.substr(at + 10);
    if (dynamic_cast<const CLI::ConversionError*>(&error))
        return "не могу прочитать значение " + Tail(text);
    // Validation failures carry the option's name and the check's own (Russian) text.
    if (dynamic_cast<const CLI::ValidationError*>(&error))
        return text;
    return "неверная командная строка (" + text + ")";
}

// The text as a number, when all of it is one.
bool Number(const std::string& text, double& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtod stops at the first character it cannot use, so "5s" leaves `end` on the "s" and is
    // refused.
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// The lambda holds its own copy of `what`, because the validator is used after this call has
// returned.
CLI::Validator PositiveFinite(const std::string& what, const std::string& name) {
    return CLI::Validator(
        [what](std::string& text) -> std::string {
            double value = 0;
            // strtod also reads "inf" as a number, and it would pass the test against 0, hence the
            // isfinite check.
            if (Number(text, value) && std::isfinite(value) && value > 0)
                return {};
            return "ожидается " + what + " больше 0, а не \"" + text + "\"";
        },
        "", name);
}

} // namespace

std::string ParseFailureText(const CLI::Error& error, const std::string& command,
                             const std::vector<std::string>& unused) {
    // A word where the command should be: CLI11 calls it a missing command, the user meant one it does not know.
    const bool noCommand = dynamic_cast<const CLI::RequiredError*>(&error) &&
                           std::string(error.what()).find("subcommand") != std::string::npos;
    // The first leftover argument is taken as the mistyped command; with nothing left over,
    // RussianOf reports that no command was given.
    const std::string text = noCommand && !unused.empty() ? "неизвестная команда: " + unused.front() : RussianOf(error);
    // With `command` "backup" the hint ends in "kxctl backup --help"; with an empty one it is
    // "kxctl --help".
    return "kxctl: " + text + "; справка: kxctl " + (command.empty() ? "" : command + " ") + "--help";
}

CLI::Validator PositiveSeconds() {
    return PositiveFinite("число секунд", "СЕКУНДЫ");
}

CLI::Validator PositiveHertz() {
    return PositiveFinite("частота в Гц", "ГЦ");
}

// The bounds apply even when `members` is given, so a listed value outside [low, high] is still
// refused. All three are captured by value to outlive this call.
CLI::Validator WholeNumber(long low, long high, const std::vector<long>& members) {
    return CLI::Validator(
        [low, high, members](std::string& text) -> std::string {
            char* end = nullptr;
            const long value = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
            // An empty text skips strtol and leaves `end` null, so emptiness is tested before the
            // pointers are compared. "12x" fails because `end` stops at the "x".
            const bool whole = !text.empty() && end == text.c_str() + text.size();
            bool listed = members.empty();
            for (long m : members)
                listed = listed || m == value;
            if (whole && value >= low && value <= high && listed)
                return {};
            // The message lists the members and leaves the bounds out: 1 and 2 give "1 или 2".
            if (!members.empty()) {
                std::string list;
                for (long m : members)
                    list += (list.empty() ? "" : " или ") + std::to_string(m);
                return "ожидается " + list + ", а не \"" + text + "\"";
            }
            return "ожидается целое число от " + std::to_string(low) + " до " + std::to_string(high) + ", а не \"" +
                   text + "\"";
        },
        "", "ЦЕЛОЕ");
}

namespace {

// The text with each Cyrillic letter that looks like a Latin one (С, О, М as typed on a Russian keyboard layout)
// replaced by that Latin letter.
std::string LatinLookalikes(const std::string& text) {
    static const std::pair<const char*, char> letters[] = {
        {"А", 'A'}, {"В", 'B'}, {"Е", 'E'}, {"К", 'K'}, {"М", 'M'}, {"Н", 'H'}, {"О", 'O'},
        {"Р", 'P'}, {"С", 'C'}, {"Т", 'T'}, {"Х", 'X'}, {"а", 'a'}, {"е", 'e'}, {"к", 'k'},
        {"м", 'm'}, {"о", 'o'}, {"р", 'p'}, {"с", 'c'}, {"т", 't'}, {"х", 'x'},
    };
    std::string latin;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        // Each of these letters takes two bytes in UTF-8, hence the compare and the step of 2.
        // "СОМ3" typed in Cyrillic is seven bytes: three replacements, then the digit copied as
        // one byte, giving "COM3".
        for (const auto& [cyrillic, letter] : letters)
            if (text.compare(i, 2, cyrillic) == 0) {
                latin += letter;
                i += 2;
                replaced = true;
                break;
            }
        if (!replaced)
            latin += text[i++];
    }
    return latin;
}

} // namespace

CLI::Validator JobCount() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            const long long value = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
            if (!text.empty() && end == text.c_str() + text.size() && value >= 1)
                return {};
            return "число работ от 1";
        },
        "", "N");
}

CLI::Validator PortName() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (text.empty())
                return "пустое имя порта (без --port МК ищется автоматически)";
            // This comes before the range check so that a port name in Cyrillic gets its own
            // message. Both conditions matter: a device path with Cyrillic letters is accepted
            // when its Latin form does not look like a port number.
            if (const std::string latin = LatinLookalikes(text); latin != text && LooksLikePortNumber(latin))
                return "в «" + text + "» буквы кириллицей; набрано латиницей: " + latin;
            // A text that does not look like a port number skips the range check and is accepted
            // as it stands.
            if (LooksLikePortNumber(text) && PortNumberOf(text) <= 0)
                return "номер COM-порта должен быть от 1 до 256: " + text;
            return {};
        },
        "", "ПОРТ");
}

namespace {

// The subcommand of `app` named `name`, null when there is none.
const CLI::App* SubcommandNamed(const CLI::App& app, const std::string& name) {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (sub->check_name(name))
            return sub;
    return nullptr;
}

size_t PositionalCount(const CLI::App& command) {
    size_t count = 0;
    for (const CLI::Option* opt : command.get_options())
        count += opt->get_positional() ? 1 : 0;
    return count;
}

// The option `arg` names (before any "=value") among the command's and the program's own; null for none.
const CLI::Option* OptionNamed(const CLI::App& app, const CLI::App& command, const std::string& arg) {
    // With no "=" in `arg`, find gives npos and substr keeps the whole argument.
    const std::string name = arg.substr(0, arg.find('='));
    if (const CLI::Option* own = command.get_option_no_throw(name))
        return own;
    return app.get_option_no_throw(name);
}

} // namespace

// For a command with one positional, "cmd -f.kest --port COM3" becomes "cmd --port COM3 --
// -f.kest", provided "-f.kest" names no option. Options may thus follow the file name and are
// still parsed as options.
std::vector<std::string> FileNamesAfterDoubleDash(const CLI::App& app, std::vector<std::string> args) {
    size_t at = 0;
    const CLI::App* command = nullptr;
    // The loop increments `at` once more after the match, so it ends just past the command, and
    // the copy into `kept` includes the command itself.
    for (; at < args.size() && !command; ++at) {
        if (args[at] == "--")
            return args;
        command = SubcommandNamed(app, args[at]);
    }
    // With several positionals, moving one to the end could change which argument it fills, so the
    // list is returned untouched.
    if (!command || PositionalCount(*command) != 1)
        return args;
    std::vector<std::string> kept(args.begin(), args.begin() + static_cast<long>(at));
    std::vector<std::string> files;
    for (; at < args.size(); ++at) {
        const std::string& arg = args[at];
        // Everything after the user's own "--" is already literal; it joins the names collected so
        // far, and a single "--" is written back below.
        if (arg == "--") {
            files.insert(files.end(), args.begin() + static_cast<long>(at) + 1, args.end());
            break;
        }
        // A lone "-" is too short to count as an option and stays in place.
        const CLI::Option* opt = arg.size() > 1 && arg[0] == '-' ? OptionNamed(app, *command, arg) : nullptr;
        if (arg.size() > 1 && arg[0] == '-' && !opt) {
            files.push_back(arg);
            continue;
        }
        // A type size of 0 marks a flag, which takes no value, and "--name=value" already carries
        // its own; otherwise the next argument is consumed too.
        kept.push_back(arg);
        // An option's value stays with it, dash or not.
        if (opt && opt->get_type_size() != 0 && arg.find('=') == std::string::npos && at + 1 < args.size())
            kept.push_back(args[++at]);
    }
    if (files.empty())
        return kept;
    kept.push_back("--");
    kept.insert(kept.end(), files.begin(), files.end());
    return kept;
}

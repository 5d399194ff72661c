#pragma once
#include <string>
#include <vector>

namespace CLI {
class App;
class Error;
class Validator;
} // namespace CLI

// kxctl's command line in Russian: CLI11's help labels and failure texts, and the checks of values whose wrong
// forms would otherwise be taken (an empty --port, "nan" seconds).

// Help labels and the help flag in Russian; call before the subcommands are added, which copy the help flag.
void RussianHelp(CLI::App& app);

// The group of every subcommand in Russian; call after they are added.
void RussianGroups(CLI::App& app);

// One Russian line for a failure of parsing, naming where to read more ("kxctl --help", or the command's help).
// `unused`: the arguments parsing left over.
std::string ParseFailureText(const CLI::Error& error, const std::string& command,
                             const std::vector<std::string>& unused);

// A number of seconds: finite and above 0 ("nan", "inf", 0 and words are refused).
CLI::Validator PositiveSeconds();
// A frequency in Hz: finite and above 0.
CLI::Validator PositiveHertz();
// A whole number within [low, high]; one of `members` when that is not empty.
CLI::Validator WholeNumber(long low, long high, const std::vector<long>& members = {});
// --port: a COM number 1..256, "COMn", or a device path; an empty text and a number or COM name outside the range
// (-1, 0, 33, COM999, com7x) are refused.
CLI::Validator PortName();
// A number of jobs to show: a whole number from 1.
CLI::Validator JobCount();

// The arguments with each file name that starts with a dash, given where `command` takes one file, moved behind a
// "--" at the end, so that it is read as the file and not as an unknown option. `args` in their order.
std::vector<std::string> FileNamesAfterDoubleDash(const CLI::App& app, std::vector<std::string> args);

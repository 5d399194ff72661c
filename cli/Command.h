#pragma once
#include <string>

#include "cli/LinkRun.h"

namespace CLI {
class App;
} // namespace CLI

// What a command's run is given: the run's options (the global ones, with the window's INI and port followed) and
// the journal of the run (empty: turned off).
struct CommandRun {
    const LinkOptions& Link;
    const std::string& JournalPath;
};

// One command of kxctl, in the one shape every command has: its options, declared on its own subcommand before
// the command line is parsed, and its run, called once when the command line names it. kxctl's main holds the
// table of the commands (their names, summaries and how each meets the journal) and makes one of each.
class ICommand {
public:
    ICommand() = default;
    virtual ~ICommand() = default;
    ICommand(const ICommand&) = delete;
    ICommand& operator=(const ICommand&) = delete;

    // Adds the command's options and arguments to `command`, its subcommand; the values land in the object.
    virtual void Declare(CLI::App& command) = 0;
    // The exit code of the command.
    virtual int Run(const CommandRun& run) = 0;
    // True when the run, as given, works on every attached device at once: the window's port is not followed,
    // and each device's worker writes its own journal line.
    virtual bool OnEveryDevice() const { return false; }
};

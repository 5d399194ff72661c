#pragma once
#include <optional>
#include <string>

#include "app/Maintenance.h"
#include "cli/Jobs.h"
#include "link/KX_RS232.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

// kxctl's commands for the link's own tools: "loader" (the generic program loaders at 240 and 241) and
// "access-password" (the password of the link's access gate). Construct after the global options are
// declared and before parsing; `link` is read when a command runs.
class LoaderCommands {
public:
    LoaderCommands(CLI::App& app, const LinkOptions& link);
    LoaderCommands(const LoaderCommands&) = delete;
    LoaderCommands& operator=(const LoaderCommands&) = delete;

    // The exit code of the command of these that was given, or nothing when none of them was.
    std::optional<int> Run();

private:
    // The exit code of a usage error of the loader command's options, nothing when they fit together.
    std::optional<int> CheckLoaderOptions() const;
    int RunLoader();
    static StepResult ResultOfLoad(TKX_RS::TLoadOutcome outcome);
    int RunAccessPassword();

    const LinkOptions& link_;
    CLI::App* loader_ = nullptr;
    CLI::App* accessPassword_ = nullptr;

    std::string file_;
    int address_ = 0;
    double clockHz_ = 0;
    int type_ = 0;
    int revision_ = 0;
    bool noCheck_ = false;
    CLI::Option* clockOption_ = nullptr;
    CLI::Option* revisionOption_ = nullptr;
};

#pragma once
#include <optional>
#include <string>

#include "app/Maintenance.h"
#include "cli/LinkRun.h"
#include "link/KX_RS232.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

// kxctl loader: the link's generic program loaders (LoaderAddress, LoaderExAddress). Construct after the global
// options are declared and before parsing; `link` is read when the command runs.
class LoaderCommands {
public:
    LoaderCommands(CLI::App& app, const LinkOptions& link);
    LoaderCommands(const LoaderCommands&) = delete;
    LoaderCommands& operator=(const LoaderCommands&) = delete;

    // The exit code of the command when it was given, nothing otherwise.
    std::optional<int> Run();

private:
    // The exit code of a usage error of the loader command's options, nothing when they fit together.
    std::optional<int> CheckLoaderOptions() const;
    int RunLoader();

    const LinkOptions& link_;
    CLI::App* loader_ = nullptr;

    std::string file_;
    int address_ = 0;
    double clockHz_ = 0;
    int type_ = 0;
    int revision_ = 0;
    bool noCheck_ = false;
    CLI::Option* clockOption_ = nullptr;
    CLI::Option* revisionOption_ = nullptr;
};

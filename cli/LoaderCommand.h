#pragma once
#include <optional>
#include <string>

#include "app/Maintenance.h"
#include "cli/Command.h"
#include "link/KX_RS232.h"

namespace CLI {
class Option;
} // namespace CLI

// kxctl loader: the link's generic program loaders (LoaderAddress, LoaderExAddress), on the port --port names.
class LoaderCommand : public ICommand {
public:
    void Declare(CLI::App& command) override;
    int Run(const CommandRun& run) override;

private:
    // The exit code of a usage error of the loader command's options, nothing when they fit together.
    std::optional<int> CheckLoaderOptions(const LinkOptions& link) const;

    std::string file_;
    int address_ = 0;
    double clockHz_ = 0;
    int type_ = 0;
    int revision_ = 0;
    bool noCheck_ = false;
    CLI::Option* clockOption_ = nullptr;
    CLI::Option* revisionOption_ = nullptr;
};

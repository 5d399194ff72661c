#pragma once
#include <optional>

#include "cli/LinkRun.h"

namespace CLI {
class App;
} // namespace CLI

// kxctl access-password: sets the password of the link's access gate, kept in the INI as salt and hash only.
// Construct after the global options are declared and before parsing; `link` is read when the command runs.
class AccessPasswordCommand {
public:
    AccessPasswordCommand(CLI::App& app, const LinkOptions& link);
    AccessPasswordCommand(const AccessPasswordCommand&) = delete;
    AccessPasswordCommand& operator=(const AccessPasswordCommand&) = delete;

    // The exit code of the command when it was given, nothing otherwise.
    std::optional<int> Run();

private:
    const LinkOptions& link_;
    CLI::App* command_ = nullptr;
};

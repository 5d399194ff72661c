#pragma once
#include <cstddef>
#include <string>

// `kxctl journal`: the last `last` jobs of the journal at `path` (0: all) as a table, or CSV; with `device`, the
// jobs of that device only.
int RunJournal(const std::string& path, size_t last, bool csv, const std::string& device = "");

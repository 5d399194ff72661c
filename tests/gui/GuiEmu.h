#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/TempFolder.h"

namespace guitest {

using TempDir = kxtest::TempFolder;

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Runs a program to its end with extra environment entries; its exit status, or -1 when it had to be killed
// after the guard time.
int RunProgram(const std::string& program, const std::vector<std::string>& env, int guardMs = 30000);

} // namespace guitest

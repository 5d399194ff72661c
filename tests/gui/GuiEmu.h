#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace guitest {

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Runs a program to its end with extra environment entries; its exit status, or -1 when it had to be killed
// after the guard time.
int RunProgram(const std::string& program, const std::vector<std::string>& env, int guardMs = 30000);

} // namespace guitest

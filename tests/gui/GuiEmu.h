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

// kxemu on a pseudo-terminal reached through a symlink; its final state is read after Stop.
class EmuRunner {
public:
    EmuRunner(const std::string& folder, const std::vector<std::string>& extraArgs);
    ~EmuRunner();
    EmuRunner(const EmuRunner&) = delete;
    EmuRunner& operator=(const EmuRunner&) = delete;

    bool Started() const { return started_; }
    const std::string& Link() const { return link_; }
    // Ends the emulator and returns its final state (empty when it wrote none).
    std::string Stop();
    // Lines of the state that start with `prefix`, with the prefix removed.
    static std::vector<std::string> Lines(const std::string& state, const std::string& prefix);

private:
    pid_t pid_ = -1;
    bool started_ = false;
    std::string link_;
    std::string stateFile_;
};

// Runs a program to its end with extra environment entries; its exit status, or -1 when it had to be killed
// after the guard time.
int RunProgram(const std::string& program, const std::vector<std::string>& env, int guardMs = 30000);

} // namespace guitest

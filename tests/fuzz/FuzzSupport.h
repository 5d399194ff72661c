#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "util/UserIO.h"

// A property a fuzz target states about the code under test. A violation prints what was expected and traps,
// which libFuzzer reports as a crash and saves the input that caused it.
[[noreturn]] inline void PropertyViolated(const char* condition, const std::string& detail, const char* file,
                                          int line) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n  %s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

#define FUZZ_CHECK(condition, detail)                                                                                  \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            PropertyViolated(#condition, (detail), __FILE__, __LINE__);                                                \
    } while (0)

// The user seam for fuzz targets: remembers what core code showed, gives one answer to every question, never
// cancels.
class FuzzUI : public IUserInterface {
public:
    FuzzUI() { SetUserInterface(this); }
    ~FuzzUI() override { SetUserInterface(nullptr); }
    FuzzUI(const FuzzUI&) = delete;
    FuzzUI& operator=(const FuzzUI&) = delete;

    std::vector<std::string> Errors;
    std::vector<std::string> Infos;
    bool Answer = false; // to every question

    void ShowError(const std::string& text) override { Errors.push_back(text); }
    void ShowInfo(const std::string& text) override { Infos.push_back(text); }
    bool AskYesNo(const std::string&) override { return Answer; }
    void ProcessMessages() override {}
    std::unique_ptr<IProgressView> CreateProgressForm() override { return SilentProgressView(); }
};

// A folder of this process's own for the files a target hands to code that works on paths, in memory where the
// system has a memory file system (millions of runs write there); removed when the process ends.
inline const std::filesystem::path& ScratchFolder() {
    static const std::filesystem::path folder = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "kx-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            PropertyViolated("mkdtemp", "cannot create a scratch folder", __FILE__, __LINE__);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(ScratchFolder(), ignored);
        });
        return fs::path(pattern);
    }();
    return folder;
}

inline void WriteScratchFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush())
        PropertyViolated("write", "cannot write " + path.string(), __FILE__, __LINE__);
}

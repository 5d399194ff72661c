#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace kxtest {

// A fresh, uniquely named folder under the system's temporary folder, removed with everything in it when the
// object goes. Its path is canonical (no links), so it compares equal to paths the system resolves.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "kxtest");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string String() const { return path_.string(); }
    // The path of `name` inside the folder.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // The names of what the folder holds, sorted.
    std::vector<std::string> Names() const;

private:
    std::filesystem::path path_;
};

} // namespace kxtest

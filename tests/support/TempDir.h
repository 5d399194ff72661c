/*
 * Ties a scratch folder to an object's lifetime: the constructor creates it and the destructor
 * deletes the tree. Copies are ruled out because the first one to go would delete the folder under
 * the other.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kxtest {

// A fresh folder under the system's temporary folder, removed with everything in it at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kx") {
        static std::atomic<unsigned> counter{0};
        const auto base = std::filesystem::temp_directory_path();
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = base / (prefix + "-" + std::to_string(stamp) + "-" + std::to_string(counter++));
            std::error_code ec;
            // False for a name that already exists, so a folder made by someone else is never
            // adopted; the counter gives the next attempt a new name.
            if (std::filesystem::create_directory(path_, ec))
                return;
        }
        throw std::runtime_error("cannot create a temporary folder under " + base.string());
    }
    ~TempDir() {
        // With an error code the removal reports failure without throwing out of the destructor;
        // what could not be deleted stays behind.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string String() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

} // namespace kxtest

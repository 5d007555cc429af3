// Test helpers: a private temporary folder removed at the end of the test, and scoped
// environment variables restored at the end of the scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dudodozo::testing {

// A fresh folder under the test run's temporary root; removed recursively on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable until the end of the scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Reads and writes whole files for fixtures; failures abort the test.
std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text);
// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> entryNames(const std::filesystem::path& folder);

}  // namespace dudodozo::testing

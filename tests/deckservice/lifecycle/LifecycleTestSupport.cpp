#include "deckservice/lifecycle/LifecycleTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>

#include "support/TempDir.h"

namespace dudodozo::testing {

NativeDeckLifecycle::OpenParent openTestParent(const std::filesystem::path& folder) {
    auto parent = NativeDeckLifecycle::openParent(folder.string());
    if (!parent) {
        ADD_FAILURE() << "cannot open " << folder << ": " << parent.error().description();
        std::abort();
    }
    return std::move(*parent);
}

void makeFolder(const std::filesystem::path& folder, unsigned mode) {
    std::filesystem::create_directories(folder);
    setMode(folder, mode);
}

void writeFile(const std::filesystem::path& path, const std::string& text, unsigned mode) {
    std::filesystem::create_directories(path.parent_path());
    writeText(path, text);
    setMode(path, mode);
}

void setMode(const std::filesystem::path& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        ADD_FAILURE() << "chmod " << path;
        std::abort();
    }
}

NodeIdentity identityOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return {};
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace dudodozo::testing

// Fixtures of the deck lifecycle's tests: parent folders, private stages and their files.
#pragma once

#include <filesystem>
#include <string>

#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"

namespace dudodozo::testing {

// Opens a folder as a lifecycle parent; aborts the test when it cannot.
NativeDeckLifecycle::OpenParent openTestParent(const std::filesystem::path& folder);

// Creates a folder with exactly the mode, and its missing parents (0755).
void makeFolder(const std::filesystem::path& folder, unsigned mode = 0755);

// Writes a file with exactly the mode, creating missing parent folders (0755).
void writeFile(const std::filesystem::path& path, const std::string& text, unsigned mode = 0644);

void setMode(const std::filesystem::path& path, unsigned mode);

// The device and inode of a path, not following a final link.
struct NodeIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
NodeIdentity identityOf(const std::filesystem::path& path);

}  // namespace dudodozo::testing

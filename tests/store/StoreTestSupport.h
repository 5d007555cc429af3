// Helpers shared by the store suites: a deck folder in a temporary directory, file identities,
// digests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/Crypto.h"
#include "store/FileStore.h"
#include "support/TempDir.h"

namespace dudodozo::storetest {

namespace stdfs = std::filesystem;

inline std::string sha(const std::string& text) {
    return platform::hexEncode(platform::Sha256::digest(text));
}

inline struct stat lstatOf(const stdfs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

inline FileStore::StableRootIdentity rootOf(const stdfs::path& path) {
    struct stat st = lstatOf(path);
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The exact precondition of what is at path now.
inline FileStore::WritePrecondition exactOf(const stdfs::path& path, const std::string& text) {
    struct stat st = lstatOf(path);
    return FileStore::WritePrecondition::exact(st.st_dev, st.st_ino, sha(text));
}

inline unsigned modeOf(const stdfs::path& path) {
    return lstatOf(path).st_mode & 07777;
}

// A deck folder (a "deck" folder inside a fresh temporary directory) with a source file.
struct Deck {
    testing::TempDir tmp{"store"};
    stdfs::path root = tmp.path() / "deck";
    Deck() {
        stdfs::create_directories(root);
        testing::writeText(root / "deck.html", "<html>deck</html>");
    }
    std::string path() const { return root.string(); }
    stdfs::path operator/(const std::string& rel) const { return root / rel; }
    void write(const std::string& rel, const std::string& text) const {
        testing::writeText(root / rel, text);
    }
    std::string read(const std::string& rel) const { return testing::readText(root / rel); }
    bool exists(const std::string& rel) const {
        std::error_code ec;
        return stdfs::exists(stdfs::symlink_status(root / rel, ec));
    }
};

}  // namespace dudodozo::storetest

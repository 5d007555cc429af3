// Helpers shared by the store suites: a deck folder in a temporary directory, file identities,
// digests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/Crypto.h"
#include "store/FileStore.h"
#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace dudodozo::storetest {

namespace stdfs = std::filesystem;

inline std::string sha(const std::string& text) {
    return platform::sha256Hex(text);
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

inline std::string phaseOf(const Deck& deck) {
    if (!deck.exists(".dudodozo-journal")) return "";
    return platform::parseJson(deck.read(".dudodozo-journal"))->value("phase", std::string());
}

// The order in which a successful write passes through the journal's phases.
inline int phaseRank(const std::string& phase) {
    if (phase == "staging") return 1;
    if (phase == "prepared") return 2;
    if (phase == "history-secured") return 3;
    return 0;
}

// Runs write in a child crashed at the first step after which the deck's journal is in phase;
// the deck is left as that crash left it. Crash points are found by bisection: before the
// journal disappears at the very end, the phases a write leaves only move forward.
inline void crashLeaving(Deck& deck, const std::function<void(const Deck&)>& fixture,
                         const std::function<bool(const Deck&)>& write, const std::string& phase) {
    fixture(deck);
    auto steps = testing::countMutatingCalls([&] {
        Deck scratch;
        fixture(scratch);
        return write(scratch);
    });
    ASSERT_TRUE(steps) << steps.error();
    auto phaseAt = [&](std::uint64_t n) {
        Deck probe;
        fixture(probe);
        testing::runCrashingBefore(n, [&] { return write(probe); });
        return phaseOf(probe);
    };
    std::uint64_t last = *steps;
    while (last > 0 && phaseAt(last).empty())
        --last;
    std::uint64_t low = 1, high = last + 1;  // first n in [low, high) with rank >= target
    while (low < high) {
        const std::uint64_t mid = (low + high) / 2;
        if (phaseRank(phaseAt(mid)) >= phaseRank(phase)) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    ASSERT_LE(low, last) << "no crash leaves phase " << phase;
    testing::runCrashingBefore(low, [&] { return write(deck); });
    ASSERT_EQ(phaseOf(deck), phase);
}

}  // namespace dudodozo::storetest

// FilesystemDurability: barriers that force file contents and folder entries to stable storage,
// so that a crash after a barrier cannot bring back an older state of what it covered.
//
// A regular file gets the full flush (fsync on Linux, which also empties the drive's cache); a
// folder gets fsync of its descriptor. Each barrier stops at its first failure and undoes nothing.
// Stateless: every operation may be called from any thread; each blocks while storage flushes.
// Paths are absolute.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dudodozo {

struct FilesystemDurability {
    enum class Barrier { regularFile, directory };

    static std::string toString(Barrier barrier);
    static std::optional<Barrier> parseBarrier(std::string_view raw);

    struct Failure {
        Barrier barrier;
        std::string path;    // the item whose opening, flushing or inspection failed
        std::string detail;  // the system's error text or a fixed text of this module

        // "<barrier> <path>: <detail>".
        std::string description() const;
        bool operator==(const Failure&) const = default;
    };

    using Outcome = std::expected<void, Failure>;

    // Opens path read-only (links followed) and flushes it as the barrier says.
    // On failure (barrier, path, strerror text).
    static Outcome synchronize(const std::string& path, Barrier barrier);
    static Outcome synchronizeRegularFile(const std::string& path);
    static Outcome synchronizeDirectory(const std::string& path);

    // fsync of each distinct parent folder of the paths, in ascending order; a path without a
    // folder part has none. On failure the first folder that failed; later ones are not synced.
    static Outcome synchronizeParentDirectories(const std::vector<std::string>& paths);

    // Every regular file below root (ascending order), then every folder below and including
    // root, deepest first, then root's parent. Links are neither flushed nor followed.
    // On failure: (directory, root, "staged tree is missing or not a directory") before anything
    // is flushed when root is not a folder; the walk's error before anything is flushed; else the
    // first item whose barrier failed.
    static Outcome synchronizeTree(const std::string& root);
};

}  // namespace dudodozo

// NativeDeckCopyHistoryObservation: the git facts of a source deck, gathered when the user saves
// a copy, that decide which copied files the copy's first commit may hold: what the index and
// the current commit own, and which untracked files git does not ignore. Without those facts
// (no .git, local undo only, no usable git, refused git settings) nothing is admitted.
//
// A plain value, compared field by field; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace dudodozo {

struct NativeDeckCopyHistoryObservation {
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::optional<std::uint64_t> gitDevice;  // the .git entry, when there is one
    std::optional<std::uint64_t> gitInode;
    std::optional<std::string> head;  // absent on an unborn branch or without git facts
    std::set<std::string> indexOwned;
    std::set<std::string> headOwned;
    std::set<std::string> nonignoredUntracked;
    bool canRecordInitialHistory = false;

    // With the git facts gathered: the path is in the index or the head's tree, or is an
    // untracked file git does not ignore that automatic check-in would also record.
    bool admits(const std::string& path, const std::string& selectedSource) const;
    bool operator==(const NativeDeckCopyHistoryObservation&) const = default;
};

}  // namespace dudodozo

// The value records that the deck material scanner fills in and the deck folder watcher keeps,
// compares and publishes: the deck root's identity, the watch nodes, the snapshot of a deck folder
// at one moment, and why an entry of the folder was refused. Plain values compared field by field;
// copied freely between threads. NativeDeckWatcher names them as its nested types
// (NativeDeckWatcher::Snapshot and so on).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dudodozo {

struct NativeDeckWatcherRootIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const NativeDeckWatcherRootIdentity&) const = default;
};

struct NativeDeckWatcherWatchNode {
    enum class Kind { directory, file };
    Kind kind = Kind::directory;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // "directory" or "file".
    static std::string_view toString(Kind kind) {
        return kind == Kind::directory ? "directory" : "file";
    }
    bool operator==(const NativeDeckWatcherWatchNode&) const = default;
};

// A deck folder at one moment.
struct NativeDeckWatcherSnapshot {
    NativeDeckWatcherRootIdentity root;
    // Deck-relative path -> revision signature ("regular:" and the content's SHA-256).
    std::map<std::string, std::string> material;
    // 64 lowercase hex digits summarising the root identity and the material.
    std::string materialRevision;
    // Receipt member name -> revision signature.
    std::map<std::string, std::string> receipts;
    // Deck-relative path -> node; the root is the entry with the empty path, a directory.
    std::map<std::string, NativeDeckWatcherWatchNode> watchNodes;

    bool operator==(const NativeDeckWatcherSnapshot&) const = default;
};

// Why the scanner refused a folder entry.
struct NativeDeckWatcherEntryIssue {
    enum class Kind {
        wrongKind,                    // required kind and link flag
        unsafeReceiptFinderMetadata,  // link flag
        inspectionFailed,
        readFailed,
        unexpectedReceiptMember,
    };
    enum class RequiredKind { directory, regularFile };

    Kind kind = Kind::inspectionFailed;
    RequiredKind required = RequiredKind::directory;  // wrongKind only
    bool isSymbolicLink = false;  // wrongKind and unsafeReceiptFinderMetadata only

    static NativeDeckWatcherEntryIssue wrongKind(RequiredKind required, bool isSymbolicLink) {
        return {Kind::wrongKind, required, isSymbolicLink};
    }
    static NativeDeckWatcherEntryIssue unsafeReceiptFinderMetadata(bool isSymbolicLink) {
        return {Kind::unsafeReceiptFinderMetadata, RequiredKind::directory, isSymbolicLink};
    }
    static NativeDeckWatcherEntryIssue of(Kind kind) {
        return {kind, RequiredKind::directory, false};
    }
    bool operator==(const NativeDeckWatcherEntryIssue&) const = default;
};

struct NativeDeckWatcherRefusalEntry {
    std::string relativePath;
    bool isSymbolicLink = false;
    std::optional<NativeDeckWatcherEntryIssue> issue;

    NativeDeckWatcherRefusalEntry(std::string relativePath, bool isSymbolicLink)
        : relativePath(std::move(relativePath)), isSymbolicLink(isSymbolicLink) {}
    // The link flag comes from the issue when it carries one, else false.
    NativeDeckWatcherRefusalEntry(std::string relativePath, NativeDeckWatcherEntryIssue issue)
        : relativePath(std::move(relativePath)),
          isSymbolicLink(
              (issue.kind == NativeDeckWatcherEntryIssue::Kind::wrongKind ||
               issue.kind == NativeDeckWatcherEntryIssue::Kind::unsafeReceiptFinderMetadata) &&
              issue.isSymbolicLink),
          issue(issue) {}

    bool operator==(const NativeDeckWatcherRefusalEntry&) const = default;
};

}  // namespace dudodozo

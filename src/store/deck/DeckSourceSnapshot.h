// DeckSourceSnapshot: the canonical deck root and an exact snapshot of the deck's selected source
// file (the one HTML document whose slides are the deck), taken before every native deck
// operation and compared after. The capture reads through descriptors, never follows a link, and
// re-tests every identity after the read: a successful capture means the bytes are the whole file
// as it stood between two identical status readings, the folder still selects the same name, and
// the root is still the same directory at the same path.
//
// DeckSourceClaim is the identity of a captured source (path, root and file identity, SHA-256,
// permissions) that operation records, receipts and recovery compare.
//
// Thread safety: capture takes no lock and may run on any thread. A snapshot is an immutable
// value except its text cache, whose mutex makes the one decoding race-free; copies of a snapshot
// share that cache.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace dudodozo {

// The decoded text of a snapshot, made at most once.
class DeckSourceSnapshotTextCache {
  public:
    // Runs maker under the lock the first time and answers what it stored ever after, also when
    // the maker gave none.
    std::optional<std::string> value(const std::function<std::optional<std::string>()>& maker);

  private:
    std::mutex lock_;
    bool made_ = false;
    std::optional<std::string> text_;
};

struct DeckSourceClaim {
    std::string relativePath;  // the source's leaf name
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    // Nine permission bits; absent in claims rebuilt from records that did not store them.
    std::optional<std::uint16_t> permissions;

    bool operator==(const DeckSourceClaim&) const = default;
    // Every field but the permissions is equal, so a permission change alone keeps the match.
    bool matchesLegacyOperationIdentity(const DeckSourceClaim& other) const;
};

// Why the selected source entry was refused.
struct DeckSourceRefusalEntry {
    struct Cause {
        enum class Kind { wrongKind, inspectionFailed, openFailed, readFailed };
        Kind kind = Kind::inspectionFailed;
        bool isSymbolicLink = false;  // wrongKind only

        static Cause wrongKind(bool isSymbolicLink) { return {Kind::wrongKind, isSymbolicLink}; }
        static Cause inspectionFailed() { return {Kind::inspectionFailed, false}; }
        static Cause openFailed() { return {Kind::openFailed, false}; }
        static Cause readFailed() { return {Kind::readFailed, false}; }
        bool operator==(const Cause&) const = default;
    };
    std::string relativePath;
    Cause cause;
    bool operator==(const DeckSourceRefusalEntry&) const = default;
};

struct DeckSourceSnapshotFailure {
    enum class Kind {
        invalidRoot,           // the message
        unsafeSource,          // the message (never produced here; kept for translation)
        unsafeSelectedSource,  // entry and detail; the detail is the text
        rootChanged,           // "the canonical deck root changed during source capture"
        missingSource,         // "the selected deck has no deck*.html source"
        sourceChanged,         // "the selected deck source changed during capture"
    };
    Kind kind = Kind::invalidRoot;
    std::string message;  // invalidRoot, unsafeSource: the message; unsafeSelectedSource: detail
    std::optional<DeckSourceRefusalEntry> entry;  // unsafeSelectedSource only

    static DeckSourceSnapshotFailure invalidRoot(std::string message) {
        return {Kind::invalidRoot, std::move(message), std::nullopt};
    }
    static DeckSourceSnapshotFailure unsafeSelectedSource(DeckSourceRefusalEntry entry,
                                                          std::string detail) {
        return {Kind::unsafeSelectedSource, std::move(detail), std::move(entry)};
    }
    static DeckSourceSnapshotFailure of(Kind kind) { return {kind, {}, std::nullopt}; }

    std::string description() const;
    bool operator==(const DeckSourceSnapshotFailure&) const = default;
};

struct DeckSourceSnapshot {
    std::string canonicalRoot;  // the root string given to capture (already canonical)
    std::string name;           // leaf name of the selected source file
    std::string fileURL;        // the root as a folder address with name appended
    platform::Bytes data;       // the whole file
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::uint64_t device = 0;  // from the first status of the opened file
    std::uint64_t inode = 0;
    std::uint16_t permissions = 0;  // mode & 0777 of that status
    std::shared_ptr<DeckSourceSnapshotTextCache> textCache =
        std::make_shared<DeckSourceSnapshotTextCache>();

    // Compares every field except the text cache.
    bool operator==(const DeckSourceSnapshot& other) const;

    // realpath(3) of a deck path.
    // On success the canonical path. On failure invalidRoot "cannot resolve the deck root: " and
    // the system error (also for an empty path or one holding NUL).
    static std::expected<std::string, DeckSourceSnapshotFailure> canonicalRootFor(
        const std::string& path);

    // The capture protocol. REQUIRES nothing: a root that is not already canonical is refused.
    // On success the snapshot. On failure a DeckSourceSnapshotFailure; nothing is written and
    // every descriptor is closed.
    static std::expected<DeckSourceSnapshot, DeckSourceSnapshotFailure> capture(
        const std::string& canonicalRoot);

    // "deck.html" when present, else "deck-v0.1.html" when present, else the first name in
    // ascending order that begins with "deck" and ends with ".html" and is neither
    // "deck-presented.html" nor "deck-handout.html"; none when there is no such name.
    static std::optional<std::string> selectedName(const std::vector<std::string>& names);

    // The bytes as UTF-8 with CR LF and lone CR made LF; absent when they are not UTF-8. Decoded
    // once and shared by every copy of the snapshot.
    std::optional<std::string> text() const;

    // Recomputed (with its SHA-256) on every call; callers that compare often keep it.
    DeckSourceClaim claim() const;
};

}  // namespace dudodozo

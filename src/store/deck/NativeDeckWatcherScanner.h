// The deck material scanner: captures, at one moment, what a deck folder holds. It walks the
// folder from a descriptor of its canonical root without ever following a symbolic link,
// classifies every entry as operational (ignored), material, a folder to descend into, or unsafe
// (refused with a message for the user), signs every material file and every receipt with the
// SHA-256 of its content (reusing the signature of a file whose identity has not changed), and
// condenses all material into one material revision. An entry that changes while it is scanned
// fails the capture with a retryable issue; the watcher decides when to retry.
//
// Thread safety: capture runs on the calling thread and blocks it while it reads; it opens one
// descriptor per folder level plus one while a folder is listed or a file is hashed, and closes
// all of them before it returns. The digest cache belongs to its caller and is not synchronised:
// use one cache from one queue.
#pragma once

#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/Bytes.h"
#include "platform/Fs.h"
#include "store/deck/NativeDeckWatcherRecords.h"

namespace dudodozo {

// Why a capture failed.
struct NativeDeckWatcherScanIssue {
    enum class Kind {
        retry,               // something changed during the scan; a later scan may succeed
        descriptorPressure,  // no descriptor capacity (raised by the watcher)
        sourceDead,          // the deck root itself is gone, replaced or not canonical
        unsafe,              // a folder cannot be listed
        unsafeEntry,         // an unsafe entry without a known issue (not raised by the scanner)
        unsafeKnownEntry,    // an entry the deck must not contain
    };
    Kind kind = Kind::retry;
    std::string detail;
    std::string relativePath;                          // the two entry kinds
    bool isSymbolicLink = false;                       // unsafeEntry
    std::optional<NativeDeckWatcherEntryIssue> issue;  // unsafeKnownEntry

    static NativeDeckWatcherScanIssue of(Kind kind, std::string detail) {
        return {kind, std::move(detail), {}, false, std::nullopt};
    }
    static NativeDeckWatcherScanIssue unsafeEntry(std::string path, bool isSymbolicLink,
                                                  std::string detail) {
        return {Kind::unsafeEntry, std::move(detail), std::move(path), isSymbolicLink,
                std::nullopt};
    }
    static NativeDeckWatcherScanIssue unsafeKnownEntry(std::string path,
                                                       NativeDeckWatcherEntryIssue issue,
                                                       std::string detail) {
        return {Kind::unsafeKnownEntry, std::move(detail), std::move(path), false, issue};
    }
    bool operator==(const NativeDeckWatcherScanIssue&) const = default;
};

// Signatures of files already hashed, keyed by path and trusted only while the file's full
// status (device, inode, mode, owner, group, links, size and both times) is unchanged. Holds at
// most `limit` entries and forgets the least recently stored path beyond that.
//
// A file whose status-change time was within kRacyWindow of the moment it was hashed is not
// trusted by status: a file system with coarse timestamps can give a same-size rewrite in the
// same clock tick an identical status, so such a file is hashed again at its next scan.
class NativeDeckWatcherDigestCache {
  public:
    static constexpr std::int64_t kRacyWindowNanoseconds = 100'000'000;

    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint32_t mode = 0;
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        std::uint64_t links = 0;
        std::int64_t size = 0;
        platform::fs::Timestamp modified;
        platform::fs::Timestamp changed;

        static Identity of(const platform::fs::FileStatus& status);
        bool operator==(const Identity&) const = default;
    };
    struct Entry {
        Identity identity;
        std::string signature;
        bool racy = false;
    };

    explicit NativeDeckWatcherDigestCache(std::size_t limit = 512) : limit_(limit) {}

    // The cached signature when the cached identity equals `identity` (and was not racy);
    // otherwise the entry is dropped and none answered.
    std::optional<std::string> signature(const std::string& path, const Identity& identity);
    void invalidate(const std::string& path);
    // Records the entry as the most recently stored one; evicts the oldest beyond the limit.
    void store(const std::string& path, const Identity& identity, const std::string& signature);
    // Drops every entry not in `keep`.
    void retainOnly(const std::set<std::string>& keep);
    // Empties entries and recency; the byte counter stays.
    void forgetAll();

    std::uint64_t readBytes() const { return readBytes_; }
    void addReadBytes(std::uint64_t count) { readBytes_ += count; }
    std::size_t size() const { return entries_.size(); }
    bool contains(const std::string& path) const { return entries_.contains(path); }

  private:
    std::size_t limit_;
    std::map<std::string, Entry> entries_;
    std::list<std::string> recent_;  // oldest first; each cached path once
    std::uint64_t readBytes_ = 0;
};

struct NativeDeckWatcherHash {
    // SHA-256, in lowercase hex, of the domain tag "dudodozo-native-watcher-v1" and a zero byte,
    // the decimal device and inode, then every path and its signature in ascending path order;
    // each string appended with append().
    static std::string snapshot(const std::map<std::string, std::string>& material,
                                std::uint64_t rootDevice, std::uint64_t rootInode);
    // The UTF-8 length as an unsigned 64-bit big-endian number, then the bytes.
    static void append(std::string_view text, platform::Bytes& buffer);
};

struct NativeDeckWatcherScanner {
    // The snapshot of the deck folder at canonicalRoot, whose root must have `expectedRoot`'s
    // identity when one is given. On failure the cache is emptied (not its byte counter).
    static std::expected<NativeDeckWatcherSnapshot, NativeDeckWatcherScanIssue> capture(
        const std::string& canonicalRoot,
        const std::optional<NativeDeckWatcherRootIdentity>& expectedRoot,
        NativeDeckWatcherDigestCache& cache);

    // True when a regular file at that deck-relative path is material.
    static bool isMaterial(const std::string& path);
    // True when the scan ignores the entry.
    static bool isOperational(const std::string& path);
};

}  // namespace dudodozo

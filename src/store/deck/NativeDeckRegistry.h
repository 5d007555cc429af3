// NativeDeckRegistry: the deck registry, one JSON object in a file owned by the user (by default
// "~/.dudodozo-registry.json"), mapping each slug to the path of a deck folder. The file is shared
// between processes (further instances of the application, the local deck server), so every
// operation opens the registry folder and a lock file beside the registry afresh, takes an
// advisory lock on it (shared to read, exclusive to write, blocking without time-out), reads the
// file exactly once with identity checks before and after, and resolves every registered folder
// before it answers. A writer states the exact registry it based its change on (the snapshot it
// read) and is refused with registryChanged when another process got there first; a new file is
// published through an exclusively created stage file by an atomic exchange of names, and the
// displaced file is verified to be the one the writer read.
//
// Files beside the registry file <leaf>: "<leaf>.lock" (created on first use, never removed) and
// stage files ".<leaf>.stage.<lowercase uuid>" (removed by the publication, or swept by the next
// mutation when a process died during one).
//
// Thread safety: the accessor keeps no state beyond its path; every operation may run on any
// thread, and blocks while another process or thread holds the registry's write lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Fs.h"

namespace dudodozo {

struct NativeDeckRegistryFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t statusSeconds = 0;
    std::int64_t statusNanoseconds = 0;
    std::string sha256;
    bool operator==(const NativeDeckRegistryFileIdentity&) const = default;
};

// The registry file a snapshot read: present with its identity, or absent.
struct NativeDeckRegistryPredecessor {
    std::optional<NativeDeckRegistryFileIdentity> file;

    static NativeDeckRegistryPredecessor present(NativeDeckRegistryFileIdentity identity) {
        return {std::move(identity)};
    }
    static NativeDeckRegistryPredecessor absent() { return {}; }
    bool isPresent() const { return file.has_value(); }
    bool operator==(const NativeDeckRegistryPredecessor&) const = default;
};

// A registered deck whose folder resolved.
struct NativeDeckRegistryEntry {
    std::string registeredPath;  // as recorded (or, when registering, as the caller gave it)
    std::string slug;
    std::string canonicalRoot;        // tilde expanded, every link resolved
    std::string canonicalPathSHA256;  // of canonicalRoot
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    bool operator==(const NativeDeckRegistryEntry&) const = default;
};

// A registered deck whose folder cannot be used at the moment.
struct NativeDeckRegistryUnavailableEntry {
    std::string slug;
    std::string registeredPath;
    std::string detail;
    bool operator==(const NativeDeckRegistryUnavailableEntry&) const = default;
};

struct NativeDeckRegistrySnapshot {
    std::string registryPath;  // the registry folder's canonical path, "/", the leaf
    NativeDeckRegistryPredecessor predecessor;
    std::vector<NativeDeckRegistryEntry> entries;                 // ascending slug
    std::vector<NativeDeckRegistryUnavailableEntry> unavailable;  // ascending slug

    const NativeDeckRegistryEntry* entry(const std::string& slug) const;
    const NativeDeckRegistryUnavailableEntry* unavailableEntry(const std::string& slug) const;
    // Every slug, available or not, ascending.
    std::vector<std::string> slugs() const;
    // Slug -> recorded path: the file's content when it was read.
    std::map<std::string, std::string> recordedValues() const;
    bool operator==(const NativeDeckRegistrySnapshot&) const = default;
};

struct NativeDeckRegistryFailure {
    enum class Kind {
        invalidRegistryPath,        // "native-registry-unavailable", the text
        unsafeRegistryDirectory,    // "native-registry-unavailable", the text
        unsafeRegistry,             // "native-registry-unsafe", the text
        malformedRegistry,          // "native-registry-malformed", the text
        invalidSlug,                // "native-registry-invalid-slug", the text
        privateStateIntersection,   // "recent-history-root-intersection", slug
        deckRootUnavailable,        // "native-registry-deck-unavailable", slug and detail
        deckRootReplaced,           // "native-registry-deck-replaced", slug
        deckRootAlreadyRegistered,  // "native-registry-root-already-registered", slug
        entryMissing,               // "native-registry-entry-missing", slug
        publicationFailed,          // "native-registry-publication-failed", the text
        registryChanged,            // "native-registry-predecessor-changed"
    };
    Kind kind = Kind::registryChanged;
    std::string text;    // the kinds with a text
    std::string slug;    // the kinds about one deck
    std::string detail;  // deckRootUnavailable

    static NativeDeckRegistryFailure withText(Kind kind, std::string text) {
        return {kind, std::move(text), {}, {}};
    }
    static NativeDeckRegistryFailure forSlug(Kind kind, std::string slug, std::string detail = {}) {
        return {kind, {}, std::move(slug), std::move(detail)};
    }
    static NativeDeckRegistryFailure registryChanged() { return {}; }

    std::string code() const;
    std::string description() const;
    bool operator==(const NativeDeckRegistryFailure&) const = default;
};

template <class T>
using NativeDeckRegistryResult = std::expected<T, NativeDeckRegistryFailure>;

class NativeDeckRegistry {
  public:
    // A registry accessor for the path, a leading tilde expanded. Examines nothing yet.
    explicit NativeDeckRegistry(const std::string& path);

    const std::string& requestedPath() const { return requestedPath_; }

    // Reads the registry under the shared lock and resolves every registered folder twice, so
    // that a folder replaced, created or removed during the read fails it rather than giving a
    // mixed answer. A folder that cannot be resolved is listed as unavailable; one inside the
    // private recent-history root fails the read. Creates nothing but the lock file.
    NativeDeckRegistryResult<NativeDeckRegistrySnapshot> snapshot() const;

    struct RemovalInventory {
        // Device, inode, size, modification seconds and nanoseconds and SHA-256 of the registry
        // file, joined by "/": differs whenever the file was replaced or rewritten.
        std::string revision;
        std::set<std::string> slugs;
        bool operator==(const RemovalInventory&) const = default;
    };
    // None when the registry cannot be read or has no file.
    std::optional<RemovalInventory> removalInventory() const;

    // Registers `slug` for the deck folder at deckPath (given in canonical form; any other
    // spelling ends in deckRootReplaced), against the registry the caller read. One folder is
    // registered under one slug only; a slug that named another folder moves to this one.
    // Answers the registry as written, or `expected` unchanged when it already said so.
    NativeDeckRegistryResult<NativeDeckRegistrySnapshot> registerDeck(
        const std::string& slug, const std::string& deckPath,
        const NativeDeckRegistrySnapshot& expected) const;
    // Removes `slug` (entryMissing when it is not registered), against the registry the caller
    // read. The file stays, an empty object when the last slug goes.
    NativeDeckRegistryResult<NativeDeckRegistrySnapshot> remove(
        const std::string& slug, const NativeDeckRegistrySnapshot& expected) const;

    // The most a registry file may hold: a slug-to-path map this large is far past any real one,
    // and nothing larger is read into memory.
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

    // The slug-to-path map the registry file's bytes hold: malformedRegistry for anything but a
    // JSON object of strings, invalidSlug for an empty key or one holding NUL.
    static NativeDeckRegistryResult<std::map<std::string, std::string>> decode(
        platform::ByteView bytes);

    // True when the absolute path is written exactly as its canonical spelling: its folder part
    // resolves to itself and the last component is a plain name (which need not exist).
    static bool isRecordedSpelling(const std::string& path);
    // Lowercase hexadecimal SHA-256.
    static std::string sha256(platform::ByteView bytes);

  private:
    struct ParentBinding {
        platform::fs::UniqueFd descriptor;
        std::string canonicalPath;
        std::string leaf;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    struct RawSnapshot {
        NativeDeckRegistryPredecessor predecessor;
        std::map<std::string, std::string> values;
    };
    struct Inventory {
        std::vector<NativeDeckRegistryEntry> entries;
        std::vector<NativeDeckRegistryUnavailableEntry> unavailable;
    };
    using Pinned = std::map<std::string, NativeDeckRegistryEntry>;
    // (current map, current available entries) -> (new map, unchanged)
    using Transform =
        std::function<NativeDeckRegistryResult<std::pair<std::map<std::string, std::string>, bool>>(
            const std::map<std::string, std::string>&,
            const std::vector<NativeDeckRegistryEntry>&)>;

    // The identity of a registry file read whole: the status after reading and its bytes' digest.
    static NativeDeckRegistryFileIdentity fileIdentity(const platform::fs::FileStatus& status,
                                                       platform::ByteView bytes);
    NativeDeckRegistryResult<ParentBinding> openParent() const;
    // Opens the registry's lock file and waits for the lock: shared to read, exclusive to write.
    NativeDeckRegistryResult<platform::fs::FileLock> lockRegistry(
        const ParentBinding& parent, platform::fs::LockMode mode) const;
    NativeDeckRegistryResult<RawSnapshot> readRaw(const ParentBinding& parent) const;
    NativeDeckRegistryResult<void> validateParent(const ParentBinding& parent) const;
    NativeDeckRegistryResult<NativeDeckRegistrySnapshot> mutate(
        const NativeDeckRegistrySnapshot& expected, const Pinned& pinned,
        const Transform& transform) const;
    NativeDeckRegistryResult<void> publish(const std::string& bytes, const ParentBinding& parent,
                                           const NativeDeckRegistryPredecessor& predecessor) const;
    void removeStrayStages(const ParentBinding& parent) const;
    NativeDeckRegistryResult<NativeDeckRegistryFileIdentity> readNamedIdentity(
        const ParentBinding& parent, const std::string& name) const;

    static NativeDeckRegistryResult<void> validateSlug(const std::string& slug);
    static NativeDeckRegistryResult<NativeDeckRegistryEntry> captureRoot(const std::string& slug,
                                                                         const std::string& path);
    static NativeDeckRegistryResult<Inventory> captureInventory(
        const std::map<std::string, std::string>& values, const std::optional<Inventory>& expected);

    std::string requestedPath_;
};

}  // namespace dudodozo

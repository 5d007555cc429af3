// FileStoreCore: the store lock, and what callers use directly beside the transaction: the
// capture of write preconditions and regular-file snapshots, the path-based identity checks of
// recovery, contentSHA256 and the predicates that classify a refused write by its text.
//
// The store lock is one process-wide recursive mutex, created on first use and never released.
// Every store operation that looks at or changes a deck holds it for its whole run; it is
// recursive because store operations call one another. Captures take it themselves;
// stableRegularIdentity and writePreconditionsMatch run inside a caller that holds it. Routines
// that require it check so on entry (storeLock().assertHeld(), active in checked builds).
//
// Captures never throw and keep no state: every descriptor they open is closed before they
// answer. Every path is resolved through descriptors opened without following links and checked
// again after use, so a folder or file swapped during the work is detected rather than followed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Mutex.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// Owner-aware, so that code which requires it can check it: storeLock().assertHeld().
platform::RecursiveMutex& storeLock();

// Runs body under the store lock and answers its result; the lock is released however body
// ends.
template <class Body>
decltype(auto) readingUnderStoreLock(Body&& body) {
    std::lock_guard hold(storeLock());
    return std::forward<Body>(body)();
}

// The precondition that names what is at relativePath now: exact (device, inode, digest)
// for a regular file, absent for a missing one under a still-bound folder chain. A missing
// parent is accepted when parentsMayBeMissing, and otherwise only for a two-piece path under
// a missing "assets" and for ".dudodozo/feedback-editable.json".
// On failure (unsafe path, deck folder not what was expected, a link or non-regular file, a
// file changed while read) none.
std::optional<WritePrecondition> captureWritePrecondition(
    const std::string& deckPath, const std::string& relativePath,
    std::optional<StableRootIdentity> expectedRoot, bool parentsMayBeMissing);
// The same with the permission bits (exactPermissions); parents may not be missing.
std::optional<WritePrecondition> captureWritePreconditionWithPermissions(
    const std::string& deckPath, const std::string& relativePath,
    std::optional<StableRootIdentity> expectedRoot);

// The exact bytes (at most 16 MiB) of one file directly in the deck folder, with the
// precondition naming them (exact, or exactPermissions in the second form); absent for a
// cleanly missing file; unsafe for anything else (a path with a folder in it, a store entry,
// a changed deck folder, a link, a non-regular or too large file, a file changed while read).
RegularFileSnapshot captureRegularFileSnapshot(const std::string& deckPath,
                                               const std::string& relativePath,
                                               std::optional<StableRootIdentity> expectedRoot);
RegularFileSnapshot captureRegularFileSnapshotWithPermissions(
    const std::string& deckPath, const std::string& relativePath,
    std::optional<StableRootIdentity> expectedRoot);

// For each path, the digest of its text's UTF-8 bytes.
std::map<std::string, std::string> contentSHA256(const std::map<std::string, std::string>& texts);

// The identity of the regular file at an absolute path (a link at the last component gives
// none), hashed and re-checked; with permissions, its permission bits must equal them.
// REQUIRES: the store lock is held.
std::optional<StableRegularIdentity> stableRegularIdentity(
    const std::string& path, std::optional<std::uint16_t> permissions);

// Path-based check, for recovery, that every precondition still holds (paths in consumed
// with a target digest must hold that digest instead) and that the source topology, when
// given, still selects its winner in the same deck folder.
// REQUIRES: the store lock is held.
bool writePreconditionsMatch(const std::string& deckPath,
                             const std::map<std::string, WritePrecondition>& preconditions,
                             const std::optional<SourceTopology>& sourceTopology,
                             const std::map<std::string, std::string>& targets,
                             const std::set<std::string>& consumed);

// Each compares the whole text: "write precondition refused", "write precondition changed
// during staging", "mutation authority changed before landing", "mutation root authority
// changed"; "expected-absent destination exists"; "mutation target superseded".
bool isWritePreconditionRefusal(std::string_view error);
bool isExpectedAbsentConflict(std::string_view error);
bool isMutationSuperseded(std::string_view error);

}  // namespace dudodozo::FileStore

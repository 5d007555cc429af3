// FileStoreAuthority: how a transaction binds a deck folder and its directories by identity and
// then reaches every file as (descriptor of the parent folder, leaf name): the relative-path
// rules and their memos, the claiming of directories (including which missing ones a transaction
// may create, and with which modes), the check that a descriptor tree is still bound, identities
// of regular files taken through a session, bounded exact reads, exclusive and replacing renames,
// folder durability, and the exact removal and retirement of files.
//
// The path rules may be called from any thread: each memo has its own lock. Everything else runs
// under the store lock held by the caller and takes no lock itself. Failures are none, false or
// an errno value; nothing here throws or logs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Fs.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// ---- Path rules (memoised per process) ----------------------------------------------------

// Not empty, no leading "/", no NUL, and split at every "/" no piece empty, "." or "..".
bool isSafeRelativePath(std::string_view path);
// Every proper directory prefix, outermost first ("a/b/c.txt": "a", "a/b"). No safety test.
std::vector<std::string> mutationDirectoryPrefixes(std::string_view path);
// The last prefix, or "" for the deck folder; none when the path is unsafe.
std::optional<std::string> mutationParentDirectory(std::string_view path);
// The last piece when the path is safe and the piece a safe leaf; none otherwise.
std::optional<std::string> mutationLeafName(std::string_view path);
// Fewer pieces first, then text order: sorting by it puts every parent before its children.
bool mutationDirectoryPathOrder(std::string_view a, std::string_view b);

// ---- Claims -------------------------------------------------------------------------------

// Every directory prefix of the authority paths, and with tombstones ".dudodozo-tombstones"
// and ".dudodozo-tombstones/<transactionID>". Never the deck folder itself.
std::set<std::string> requiredMutationDirectoryPaths(const std::set<std::string>& authorityPaths,
                                                     const std::string& transactionID,
                                                     bool needsTombstones);

// Claims the required directories of a transaction by identity, parents first, creating
// only the creatable ones that are missing (private ones and the tombstone folders 0700,
// others 0777 before the umask) and bringing private folders to 0700.
// On success the claims (path -> identity), every descriptor opened here already closed.
// On failure (authority not for this deck or no longer bound, a missing folder that may not
// be created, a non-directory, a folder that moved, a private folder that cannot be made
// private) none; folders created before the failure stay.
std::optional<std::map<std::string, StableRootIdentity>> prepareMutationDirectoryClaims(
    const std::string& deckPath, const StableRootIdentity& root,
    const std::set<std::string>& authorityPaths, const std::set<std::string>& creatablePaths,
    const std::string& transactionID, bool needsTombstones, const MutationRootAuthority& authority,
    const std::set<std::string>& establishingParents);

// True when descriptors holds the deck folder, still bound to root, and every claimed folder
// is still the entry of its name in its parent's descriptor with the claimed identity.
bool mutationDescriptorTreeStillBound(const std::string& deckPath, const StableRootIdentity& root,
                                      const std::map<std::string, StableRootIdentity>& claims,
                                      const std::map<std::string, int>& descriptors);
inline bool mutationDescriptorTreeStillBound(const std::string& deckPath,
                                             const MutationDirectorySession& session) {
    return mutationDescriptorTreeStillBound(deckPath, session.root, session.claims,
                                            session.descriptors);
}

// ---- Files through a session --------------------------------------------------------------

// The full identity of the regular file at path, hashed and re-checked; none when it is not
// a regular file, cannot be read, or changed while read.
std::optional<StableMutationRegularIdentity> stableMutationRegularIdentity(
    std::string_view path, const MutationDirectorySession& session);
// Device and inode of the regular file at path, without reading it.
std::optional<StableRootIdentity> stableMutationRegularNodeIdentity(
    std::string_view path, const MutationDirectorySession& session);
// The status is a regular file with the identity's device, inode, permissions, size and
// modification time (digest and status-change time are not compared).
bool mutationStatMatchesIdentity(const platform::fs::FileStatus& status,
                                 const StableMutationRegularIdentity& identity);
PreparedFileKind mutationFileKind(std::string_view path, const MutationDirectorySession& session);

// The bytes of the regular file at path: at most maximumCount, or exactly exactCount; none
// when larger (or of another size), not regular, or changed while read.
std::optional<platform::Bytes> mutationRegularData(std::string_view path, MaximumCount maximumCount,
                                                   const MutationDirectorySession& session);
std::optional<platform::Bytes> mutationRegularData(std::string_view path, ExactCount exactCount,
                                                   const MutationDirectorySession& session);

// Exclusive rename (never replaces; EEXIST when the destination exists). A volume without
// the exclusive rename answers ENOTSUP and is recorded as unable to save. Answers 0 or the
// errno; EINVAL when a parent is not in the session.
int renameMutationExclusive(std::string_view source, std::string_view destination,
                            const MutationDirectorySession& session);
// Plain renameat: replaces an existing destination atomically. 0 or the errno.
int renameMutationReplacing(std::string_view source, std::string_view destination,
                            const MutationDirectorySession& session);

// Flushes every folder of the session once, the deck folder first; false at the first
// failure.
bool durablySyncMutationNamespaces(const MutationDirectorySession& session,
                                   const std::string& transactionID);

// Best effort: unlinks the file at path only when it is exactly the identity (content
// included), or, unproven, only when its device and inode are those given.
void removeExactMutationFile(std::string_view path, const StableMutationRegularIdentity& identity,
                             const MutationDirectorySession& session);
void removeExactMutationFile(std::string_view path, const StableRootIdentity& unprovenIdentity,
                             const MutationDirectorySession& session);

// Removes the file at path when it is exactly the identity. True when the name is now free
// of that exact file (also when something else holds the name, which is left alone); false
// when the exact file is still there or the name cannot be examined.
bool retireExactMutationPrivateFile(std::string_view path,
                                    const StableMutationRegularIdentity& identity,
                                    const MutationDirectorySession& session);

}  // namespace dudodozo::FileStore

// FileStoreSession: the mutation directory session through which transactions, history and
// export publication reach a deck's claimed folders; the exact identity check of a regular file
// through it; the root identity of a deck folder; the removal of a transaction's tombstone
// folders; and the strict codecs of the small records the journal embeds (transaction
// identifier, write precondition, source topology, root and regular identities).
//
// Everything runs under the store lock held by the caller; nothing keeps state. Decoders answer
// none on any deviation (a missing or extra key, a value of the wrong form or out of range).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Json.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// Opens the deck folder (a duplicate of the authority's descriptor, or the path opened
// no-follow without one) and then each claimed folder, parents first, by identity. A claim
// in allowMissing is skipped when missing (or when its parent was skipped).
// On success a session whose tree is still bound. On failure (root or a claim not what was
// recorded, a link, a non-directory) none, with everything opened so far closed.
std::unique_ptr<MutationDirectorySession> openMutationDirectorySession(
    const std::string& deckPath, const StableRootIdentity& root,
    const std::map<std::string, StableRootIdentity>& claims,
    const std::set<std::string>& allowMissing, const MutationRootAuthority* authority);

// The session's descriptor of path's parent folder and path's leaf; none when the path is
// unsafe or the parent is not open in the session. Opens nothing.
std::optional<std::pair<int, std::string>> mutationParentDescriptor(
    std::string_view path, const MutationDirectorySession& session);

// True when the node at path is exactly the expected file: stat fields before, during and
// after a full read, and the digest. A file whose recorded permissions grant no read bit and
// that cannot be opened (EACCES) matches on its stat fields alone.
bool mutationRegularIdentityMatches(std::string_view path,
                                    const StableMutationRegularIdentity& expected,
                                    const MutationDirectorySession& session);

// lstat a directory, open it no-follow, and fstat and a second lstat agree: its identity.
std::optional<StableRootIdentity> stableRootIdentity(const std::string& path);

// With an authority: it is for deckPath and the journal's root, and still bound. Without
// one: deckPath's identity is the journal's root.
bool mutationJournalRootStillBound(const std::string& deckPath, const MutationJournal& journal);

// Opens the journal's root and claimed folders through its authority; claims in allowMissing
// may be missing.
std::unique_ptr<MutationDirectorySession> openJournalSession(
    const std::string& deckPath, const MutationJournal& journal,
    const std::set<std::string>& allowMissing = {});

// Best effort: when the claims hold ".dudodozo-tombstones" and its transaction folder, both
// still with their claimed identity, removes the transaction folder (if empty) and then the
// top folder (if empty). Nothing is reported.
void removeMutationTombstoneDirectories(
    const std::string& deckPath, const std::string& transactionID, const StableRootIdentity& root,
    const std::map<std::string, StableRootIdentity>& directories,
    const MutationRootAuthority* authority);

// A UUID in canonical lower-case text (36 characters, 8-4-4-4-12).
bool validMutationTransactionID(std::string_view text);

// ---- Codecs of embedded records -----------------------------------------------------------

// Strict decimal text of an unsigned or signed 64-bit integer (an optional leading sign,
// then digits only).
std::optional<std::uint64_t> decodeUnsigned64(const platform::Json& value);
std::optional<std::int64_t> decodeSigned64(const platform::Json& value);
// 64 characters of 0-9 a-f.
bool isLowerHexDigest(std::string_view text);

platform::Json encodeStableRootIdentity(const StableRootIdentity& identity);
std::optional<StableRootIdentity> decodeStableRootIdentity(const platform::Json& object);
platform::Json encodeStableMutationRegularIdentity(const StableMutationRegularIdentity& identity);
std::optional<StableMutationRegularIdentity> decodeStableMutationRegularIdentity(
    const platform::Json& object);
platform::Json encodeWritePrecondition(const WritePrecondition& precondition);
std::optional<WritePrecondition> decodeWritePrecondition(const platform::Json& object);
platform::Json encodeSourceTopology(const SourceTopology& topology);
std::optional<SourceTopology> decodeSourceTopology(const platform::Json& object);

}  // namespace dudodozo::FileStore

// FileStoreTopology: whether a deck is still the deck a transaction was planned for. It judges
// the source topology (the same deck folder still selects the same source file) and the state of
// every journal entry on disk (unconsumed, half-landed, landed, overtaken by another writer, or
// superseded before or after this transaction moved anything).
//
// Runs under the store lock held by the caller. Nothing is cached: every answer is read from the
// disk through descriptors bound to the journal's root and claimed folders, and nothing here
// changes the disk.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// One precondition judged through a session: exact identity (device, inode, digest, and
// permissions for exactPermissions), a missing path for absent, always for unconstrained.
bool mutationWritePreconditionMatches(std::string_view path, const WritePrecondition& condition,
                                      const MutationDirectorySession& session);

// The session is still bound and, with a topology, its deck folder still selects the winner.
bool sourceTopologyMatches(const std::string& deckPath,
                           const std::optional<SourceTopology>& topology,
                           const MutationDirectorySession& session);

MutationTopologyState mutationTopologyState(const MutationDirectorySession& session,
                                            const MutationEntry& entry);

// Every entry is in the state its sets demand (overtaken: overtakenAfterMovement; consumed:
// consumed; otherwise unconsumed or exactPredecessorDisplaced), witness preconditions hold
// and the source topology matches. False when the journal's session cannot be opened.
bool mutationTopologyMatches(const std::string& deckPath, const MutationJournal& journal,
                             const std::set<std::string>& consumed,
                             const std::set<std::string>& overtaken);
// The overtaken set grown by every consumed path that another writer has since replaced;
// none when the deck no longer fits otherwise.
std::optional<std::set<std::string>> refreshedOvertakenMutationPaths(
    const std::string& deckPath, const MutationJournal& journal,
    const std::set<std::string>& consumed, const std::set<std::string>& overtaken);

}  // namespace dudodozo::FileStore

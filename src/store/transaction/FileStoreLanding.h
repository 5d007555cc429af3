// FileStoreLanding: the durable steps a transaction is built from: publishing the journal so it
// is on the medium before anything depends on it, creating a candidate file exclusively beside
// its target and proving its bytes, landing one journal entry (moving an exact predecessor into
// its tombstone first), and the checks that the deck is still as the caller saw it.
//
// Everything runs under the store lock held by the caller and reaches the deck only through the
// root authority and directory sessions. Exclusive creation, exclusive renames and identity
// checks after each step guard against other programs; they are checks, not locks. No step
// leaves a stage file or a partial candidate behind while the descriptors are still bound.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/Bytes.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/transaction/FileStoreFeedback.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// Makes journal the deck's ".dudodozo-journal": a fresh stage file, fully written and
// synced, renamed into place (exclusively when requireCanonicalAbsent, never replacing a
// journal that appeared meanwhile; replacing otherwise), the deck folder flushed, and the
// journal read back: exactly the bytes written.
// True on success; false leaves the journal on disk as it was and no stage file.
bool publishMutationJournal(const std::string& deckPath, const MutationJournal& journal,
                            bool requireCanonicalAbsent);

// Creates the new file relativePath (in a claimed folder) exclusively with bytes: 0600 for a
// private feedback record, else 0666 before the umask, then exactly permissions when given;
// calls journalOpenedIdentity with its device and inode as soon as it exists (false removes
// it again); writes, syncs and proves it. Its name in the folder is not synced: the caller
// makes the names of all its candidates durable before anything depends on them.
// On success its identity. On failure none, the file removed while the folders are bound.
std::optional<StableMutationRegularIdentity> writeExclusiveMutationData(
    platform::ByteView bytes, const std::string& deckPath, const StableRootIdentity& root,
    const std::map<std::string, StableRootIdentity>& directories, const std::string& relativePath,
    const std::optional<FeedbackFile>& feedbackRecord, std::optional<std::uint16_t> permissions,
    const MutationRootAuthority& authority, const std::string& barrierReceiptID,
    OperationWALCheckpoint fileCheckpoint,
    const std::function<bool(const StableRootIdentity&)>& journalOpenedIdentity);

// Lands one entry of a journal in "prepared" (or a later landing phase): a delete moves the
// target into its tombstone; a write moves the candidate onto the target (exclusively unless
// unconstrained), after moving an exact predecessor into its tombstone. Failures carry the
// landing texts ("write rename errno 17", ...). With syncNamespaces every claimed folder is
// synced after the move; without, the caller syncs the folders once after all its entries.
MutationLandingResult landMutationEntry(const std::string& deckPath, const MutationJournal& journal,
                                        const MutationEntry& entry, bool syncNamespaces = true);

// Every precondition and the source topology hold now, judged through a session over root
// and directories; paths in consumed with a digest in targets must hold that digest instead.
bool mutationWritePreconditionsMatch(const std::string& deckPath, const StableRootIdentity& root,
                                     const std::map<std::string, StableRootIdentity>& directories,
                                     const std::map<std::string, WritePrecondition>& preconditions,
                                     const std::optional<SourceTopology>& sourceTopology,
                                     const std::map<std::string, std::string>& targets,
                                     const std::set<std::string>& consumed,
                                     const MutationRootAuthority* authority);

// Lands "<relativePath>.tmp-write" onto relativePath (replacing or moving), for the older
// journal forms. Answers none or the error's text.
std::optional<std::string> land(const std::string& deckPath, const std::string& relativePath);

}  // namespace dudodozo::FileStore

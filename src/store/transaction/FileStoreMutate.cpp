#include <cerrno>

#include "platform/Crypto.h"
#include "platform/Fs.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/publication/FileStoreGit.h"
#include "store/publication/FileStoreHandoffCertificates.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStoreHistoryFinish.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreDigestMemo.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreEndings.h"
#include "store/transaction/FileStoreFeedback.h"
#include "store/transaction/FileStoreGitPolicy.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreLanding.h"
#include "store/transaction/FileStoreMutate.h"
#include "store/transaction/FileStoreRecovery.h"
#include "store/transaction/FileStoreTopology.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using Outcome = FileStore::Outcome;
using Kind = FileStore::WritePrecondition::Kind;
using Landing = FileStore::MutationLandingResult;
using Checkpoint = FileStore::OperationWALCheckpoint;

namespace {

Outcome refusedOutcome(std::string_view error) {
    Outcome out;
    out.error = std::string(error);
    out.source = FileStore::SourceState::refused;
    out.history = FileStore::HistoryState::disabled;
    out.historyReason = "source-refused";
    return out;
}

Outcome pendingOutcome(std::string_view error, std::vector<std::string> wrote = {}) {
    Outcome out;
    out.wrote = std::move(wrote);
    out.error = std::string(error);
    out.source = FileStore::SourceState::refused;
    out.history = FileStore::HistoryState::pending;
    out.historyReason = "transaction-recovery";
    return out;
}

std::vector<std::string> sortedPaths(const std::set<std::string>& paths) {
    return {paths.begin(), paths.end()};
}

}  // namespace

std::optional<std::string> FileStore::historyDisabledReason(
    const std::string& deckPath, bool commit, const MutationRootAuthority* authority) {
    if (FileStore::historyUndoOnly()) return std::string(FileStore::historyUndoOnlyRefusalCode);
    if (!commit) return "manual";
    std::optional<StableRootIdentity> root;
    if (authority) root = authority->root();
    auto enabled = FileStore::gitUseEnabled(deckPath, root);
    if (!enabled) return "git-policy-unavailable";
    if (!*enabled) return "git-off";
    if (authority) {
        if (authority->deckPath() != deckPath ||
            !FileStore::pendingHistoryRootStillBound(deckPath, authority->descriptor(),
                                                     authority->root())) {
            return "no-git";
        }
        auto git = fs::statAt(authority->descriptor(), ".git");
        if (!git || !(git->isDirectory() || git->isRegular())) return "no-git";
    } else {
        auto git = fs::statAt(AT_FDCWD, deckPath + "/.git");
        if (!git) return "no-git";
    }
    if (!FileStore::promptFreeGit()) return "git-unavailable";
    if (FileStore::deckGitConfigRefused(deckPath, authority ? authority->descriptor() : -1)) {
        return "git-config-refused";
    }
    return std::nullopt;
}

bool FileStore::privateFeedbackStaysOutOfGit(const std::string& deckPath,
                                             const std::vector<std::string>& privatePaths,
                                             const MutationRootAuthority* authority) {
    if (privatePaths.empty()) return true;
    auto git = fs::statAt(AT_FDCWD, deckPath + "/.git");
    if (!git && git.error().code == ENOENT) return true;
    using Proof = FileStore::PrivateExclusionProof;
    const Proof proof = FileStore::privateExclusionProof(deckPath, privatePaths);
    if (FileStore::historyUndoOnly()) return proof == Proof::excluded;
    if (proof == Proof::excluded) return true;
    if (FileStore::deckGitConfigRefused(deckPath, authority ? authority->descriptor() : -1)) {
        return true;
    }
    if (proof == Proof::unknown)
        return FileStore::privateGitIgnores(deckPath, privatePaths, authority);
    return false;
}

Outcome FileStore::apply(const std::string& deckPath,
                         const std::map<std::string, std::string>& files,
                         const std::string& message, bool commit,
                         const std::map<std::string, WritePrecondition>& preconditions,
                         const std::optional<SourceTopology>& sourceTopology) {
    std::map<std::string, FileMutation> mutations;
    for (const auto& [path, text] : files)
        mutations[path] = FileMutation::write(platform::toBytes(text));
    return mutate({.deckPath = deckPath,
                   .mutations = std::move(mutations),
                   .message = message,
                   .commit = commit,
                   .preconditions = preconditions,
                   .sourceTopology = sourceTopology});
}

}  // namespace dudodozo

// The sections of mutate. Each answers what the next one needs, or the outcome mutate answers at
// once (a refusal, a pending transaction, or an empty write's answer).
namespace dudodozo::FileStore {
namespace {

template <class T>
using Step = std::expected<T, Outcome>;

std::unexpected<Outcome> refuse(std::string_view error) {
    return std::unexpected(refusedOutcome(error));
}

std::unexpected<Outcome> leavePending(std::string_view error, std::vector<std::string> wrote = {}) {
    return std::unexpected(pendingOutcome(error, std::move(wrote)));
}

bool rootStillBound(const std::string& deckPath, const MutationRootAuthority& authority) {
    return authority.deckPath() == deckPath &&
           pendingHistoryRootStillBound(deckPath, authority.descriptor(), authority.root());
}

// Every precondition and the source topology still hold through the journal's claims.
bool journalPreconditionsHold(const std::string& deckPath, const MutationJournal& journal,
                              const std::map<std::string, std::string>& expected) {
    return mutationWritePreconditionsMatch(deckPath, journal.root, journal.directories,
                                           journal.preconditions, journal.sourceTopology, expected,
                                           {}, journal.authority.get());
}

// Makes the entries of the journal's folders named in folders durable, each folder once.
bool syncJournalFolders(const std::string& deckPath, const MutationJournal& journal,
                        const std::set<std::string>& folders, Checkpoint checkpoint) {
    if (folders.empty()) return true;
    auto session = openJournalSession(deckPath, journal);
    if (!session) return false;
    for (const std::string& folder : folders) {
        auto fd = session->descriptors.find(folder);
        if (fd == session->descriptors.end() ||
            !operationWALBarrier(fd->second, checkpoint, journal.transactionID)) {
            return false;
        }
    }
    return mutationDescriptorTreeStillBound(deckPath, *session);
}

// The folders below the deck root that staging changed: those holding a candidate and those in
// which the claims may have made a folder. The root itself needs no barrier of its own here: the
// "prepared" journal's publication syncs it after its rename.
std::set<std::string> stagedSubfolders(const MutationJournal& journal) {
    std::set<std::string> folders;
    auto add = [&](std::string_view path) {
        if (auto parent = mutationParentDirectory(path); parent && !parent->empty()) {
            folders.insert(*parent);
        }
    };
    for (const MutationEntry& entry : journal.entries) {
        if (entry.candidatePath) add(*entry.candidatePath);
    }
    for (const auto& [folder, identity] : journal.directories)
        add(folder);
    return folders;
}

// The folders in which landing renamed something: each target's and each tombstone's.
std::set<std::string> landingFolders(const MutationJournal& journal) {
    std::set<std::string> folders;
    for (const MutationEntry& entry : journal.entries) {
        for (const auto* path :
             {&entry.path, entry.tombstonePath ? &*entry.tombstonePath : nullptr}) {
            if (path == nullptr) continue;
            if (auto parent = mutationParentDirectory(*path)) folders.insert(*parent);
        }
    }
    return folders;
}

// What admission settled: the bound deck folder, a precondition for every target (unconstrained
// where the caller gave none) and the transaction's identifier.
struct Admitted {
    MutationRootAuthorityRef authority;
    std::map<std::string, WritePrecondition> preconditions;
    std::string transactionID;
};

// Admission: nothing is written. Binds the deck folder, recovers an earlier transaction, refuses
// unsafe paths and preconditions, keeps private feedback out of git, and answers an empty write.
Step<Admitted> admitMutation(const MutationRequest& request) {
    const std::string& deckPath = request.deckPath;
    const auto& mutations = request.mutations;
    if (!DeckVolumeSupport::canSave(deckPath)) {
        DeckVolumeSupport::reportRefusal(deckPath);
        return refuse(volumeRefusal);
    }
    auto authority = MutationRootAuthority::bind(deckPath, request.expectedRoot);
    if (!authority) return refuse("mutation root authority changed");
    if (pendingWebHistoryTransaction(deckPath)) {
        return refuse("web whole-deck history awaits recovery");
    }
    auto earlier = recoverTransactionLocked(deckPath, std::nullopt, authority);
    if (!earlier.completed) {
        return refuse(earlier.error.value_or("prior transaction recovery blocked"));
    }
    if (!rootStillBound(deckPath, *authority)) return refuse("mutation root authority changed");

    for (const auto& [path, mutation] : mutations) {
        if (!isSafeMutationTarget(path) ||
            (mutation.kind == FileMutation::Kind::writeWithPermissions &&
             mutation.permissions >= 01000)) {
            return refuse("unsafe mutation path or precondition");
        }
    }
    for (const auto& [path, precondition] : request.preconditions) {
        if (!isSafeRelativePath(path) ||
            (precondition.isExact() && !isLowerHexDigest(precondition.sha256)) ||
            (precondition.kind == Kind::exactPermissions && precondition.permissions >= 512)) {
            return refuse("unsafe mutation path or precondition");
        }
    }
    for (const auto& [path, mutation] : mutations) {
        if (mutations.contains(path + ".tmp-write")) {
            return refuse("mutation candidate collides with a destination");
        }
    }

    std::vector<std::string> privatePaths;
    for (const auto& [path, mutation] : mutations) {
        if (isPrivateFeedbackPath(path)) privatePaths.push_back(path);
    }
    if (!privatePaths.empty() && DeckVolumeSupport::canSave(deckPath) &&
        !ensurePrivateGitExclusions(deckPath, privatePaths)) {
        return refuse("private feedback Git exclusions could not be established");
    }
    if (!privateFeedbackStaysOutOfGit(deckPath, privatePaths, authority.get())) {
        return refuse(privateFeedbackExclusionRefusal);
    }

    if (mutations.empty()) {
        if (!rootStillBound(deckPath, *authority)) {
            return leavePending("mutation root authority changed after history");
        }
        auto reason = historyDisabledReason(deckPath, request.commit, authority.get());
        if (!rootStillBound(deckPath, *authority)) {
            return leavePending("mutation root authority changed after history");
        }
        Outcome out;
        out.committed = !reason.has_value();
        out.source = SourceState::saved;
        out.history = reason ? HistoryState::disabled : HistoryState::recorded;
        out.historyReason = reason;
        return std::unexpected(out);
    }

    Admitted admitted{authority, request.preconditions, {}};
    auto& preconditions = admitted.preconditions;
    for (const auto& [path, mutation] : mutations) {
        if (!preconditions.contains(path)) preconditions[path] = WritePrecondition::unconstrained();
        if (mutation.kind == FileMutation::Kind::delete_ && !preconditions.at(path).isExact()) {
            return refuse("delete requires an exact predecessor");
        }
    }
    if (request.sourceTopology) {
        auto winner = preconditions.find(request.sourceTopology->winner);
        if (winner == preconditions.end() || !winner->second.isExact()) {
            return refuse("write precondition refused");
        }
    }
    if (request.transactionID) {
        admitted.transactionID = *request.transactionID;
    } else {
        auto uuid = platform::randomUUID();
        if (!uuid) return refuse("invalid mutation transaction id");
        admitted.transactionID = *uuid;
    }
    if (!validMutationTransactionID(admitted.transactionID)) {
        return refuse("invalid mutation transaction id");
    }
    if (!operationHandoffRequestIsStructurallyValid(request.operationHandoff,
                                                    admitted.transactionID, authority->root()) ||
        !operationHandoffIsAuthorized(request.operationHandoff, deckPath, *authority)) {
        return refuse("operation handoff authority changed");
    }
    return admitted;
}

// The journal of a write before it is published, and each target's new digest ("missing" for a
// delete).
struct Plan {
    MutationJournal journal;
    std::map<std::string, std::string> expected;
};

// Planning: claims the folders, names each entry's candidate and tombstone, and proves every
// exact predecessor. A refusal here leaves no tombstone folder behind.
Step<Plan> planMutation(const MutationRequest& request, const Admitted& admitted) {
    const std::string& deckPath = request.deckPath;
    const auto& mutations = request.mutations;
    const auto& preconditions = admitted.preconditions;
    const std::string& transactionID = admitted.transactionID;
    const MutationRootAuthorityRef& authority = admitted.authority;

    bool needsTombstones = false;
    std::set<std::string> authorityPaths, creatablePaths;
    for (const auto& [path, precondition] : preconditions)
        authorityPaths.insert(path);
    for (const auto& [path, mutation] : mutations) {
        authorityPaths.insert(path);
        if (mutation.kind == FileMutation::Kind::delete_ || preconditions.at(path).isExact()) {
            needsTombstones = true;
        }
        if (mutation.kind != FileMutation::Kind::delete_) creatablePaths.insert(path);
    }
    auto claims = prepareMutationDirectoryClaims(deckPath, authority->root(), authorityPaths,
                                                 creatablePaths, transactionID, needsTombstones,
                                                 *authority, request.establishingParents);
    if (!claims) return refuse("mutation parent authority is unavailable");
    auto refuseClaimed = [&](std::string_view error) {
        removeMutationTombstoneDirectories(deckPath, transactionID, authority->root(), *claims,
                                           authority.get());
        return refuse(error);
    };
    auto session =
        openMutationDirectorySession(deckPath, authority->root(), *claims, {}, authority.get());
    if (!session) return refuseClaimed("mutation parent authority is unavailable");
    auto attempt = platform::randomUUID();
    if (!attempt) return refuseClaimed("mutation parent authority is unavailable");

    Plan plan;
    MutationJournal& journal = plan.journal;
    journal.transactionID = transactionID;
    journal.stagingAttemptID = *attempt;
    journal.phase = std::string(phaseStaging);
    journal.root = authority->root();
    journal.directories = *claims;
    journal.message = request.message;
    journal.commit = request.commit;
    journal.preconditions = preconditions;
    journal.sourceTopology = request.sourceTopology;
    journal.operationHandoff = request.operationHandoff;
    journal.authority = authority;

    std::size_t index = 0;
    for (const auto& [path, mutation] : mutations) {
        MutationEntry entry;
        entry.path = path;
        entry.action = mutation.action();
        entry.precondition = preconditions.at(path);
        if (entry.precondition.isExact()) {
            auto current = stableMutationRegularIdentity(path, *session);
            const WritePrecondition& p = entry.precondition;
            if (!current || current->device != p.device || current->inode != p.inode ||
                current->sha256 != p.sha256 ||
                (p.kind == Kind::exactPermissions && current->permissions != p.permissions)) {
                return refuseClaimed("write precondition changed during staging");
            }
            entry.tombstonePath = mutationTombstonePath(transactionID, index, p.sha256);
            entry.tombstoneIdentity = *current;
        }
        if (entry.action == MutationAction::delete_) {
            entry.expectedSHA256 = "missing";
        } else {
            entry.expectedSHA256 = platform::sha256Hex(mutation.bytes);
            entry.candidatePath =
                mutationCandidatePath(path, transactionID, *attempt, index, entry.expectedSHA256);
            if (mutations.contains(*entry.candidatePath)) {
                return refuseClaimed("mutation candidate collides with a destination");
            }
            if (mutation.kind == FileMutation::Kind::writeWithPermissions) {
                entry.targetPermissions = mutation.permissions;
            }
        }
        plan.expected[path] = entry.expectedSHA256;
        journal.entries.push_back(std::move(entry));
        ++index;
    }
    if (!mutationDescriptorTreeStillBound(deckPath, *session)) {
        return refuseClaimed("mutation parent authority changed during staging");
    }
    session.reset();
    if (!journalPreconditionsHold(deckPath, journal, plan.expected)) {
        return refuseClaimed("write precondition changed during staging");
    }
    if (!rootStillBound(deckPath, *authority)) {
        return refuseClaimed("mutation root authority changed");
    }
    journal.historyID = transactionID;
    return plan;
}

// Staging: publishes the journal, creates each new file as a candidate beside its target with
// its identity journaled, and moves the journal to "prepared". A failure after publication ends
// in a secured staging abort (or stays pending for recovery). Answers the prepared journal.
Step<MutationJournal> stageMutation(const MutationRequest& request, MutationJournal journal,
                                    const std::map<std::string, std::string>& expected) {
    const std::string& deckPath = request.deckPath;
    const bool handoff = request.operationHandoff.has_value();
    if (!publishMutationJournal(deckPath, journal, true)) {
        if (!DeckVolumeSupport::canSave(deckPath)) {
            return handoff ? leavePending(volumeRefusal) : refuse(volumeRefusal);
        }
        if (handoff) return leavePending("operation mutation journal remains pending");
        removeMutationTombstoneDirectories(deckPath, journal.transactionID, journal.root,
                                           journal.directories, journal.authority.get());
        return refuse("journal write failed");
    }

    // Every candidate is created and synced first; their identities are journaled together by
    // the "prepared" journal. A crash before that leaves candidates that the journal names but
    // does not identify: the staging abort of recovery removes them by their names, which only
    // this transaction and attempt can have made.
    for (std::size_t i = 0; i < journal.entries.size(); ++i) {
        MutationEntry& entry = journal.entries[i];
        if (entry.action != MutationAction::write) continue;
        const FileMutation& mutation = request.mutations.at(entry.path);
        auto recordOpened = [&](const StableRootIdentity& node) {
            entry.candidateUnprovenIdentity = node;
            return true;
        };
        auto identity = writeExclusiveMutationData(
            mutation.bytes, deckPath, journal.root, journal.directories, *entry.candidatePath,
            FeedbackFile::record(entry.path), entry.targetPermissions, *journal.authority,
            journal.transactionID, Checkpoint::mutationPayloadFile, recordOpened);
        if (!identity || identity->sha256 != entry.expectedSHA256) {
            if (!DeckVolumeSupport::canSave(deckPath)) {
                return handoff ? leavePending(volumeRefusal) : refuse(volumeRefusal);
            }
            if (handoff) return leavePending("operation candidate durability remains pending");
            if (secureStagingAbort(deckPath, journal)) {
                return refuse("stage " + entry.path + ": candidate is unavailable");
            }
            return leavePending("staging cancellation remains pending");
        }
        entry.candidateIdentity = *identity;
        entry.candidateUnprovenIdentity = StableRootIdentity{identity->device, identity->inode};
    }
    if (!journalPreconditionsHold(deckPath, journal, expected)) {
        if (secureStagingAbort(deckPath, journal)) {
            return refuse("write precondition changed during staging");
        }
        return leavePending("staging cancellation remains pending");
    }
    const bool subfoldersSynced = syncJournalFolders(deckPath, journal, stagedSubfolders(journal),
                                                     Checkpoint::mutationPayloadNamespace);
    MutationJournal prepared = journal;
    prepared.phase = std::string(phasePrepared);
    if (!subfoldersSynced || !publishMutationJournal(deckPath, prepared, false)) {
        if (handoff) return leavePending("operation prepared transition remains pending");
        if (secureStagingAbort(deckPath, journal)) {
            return refuse("prepared journal transition failed");
        }
        return leavePending("staging transition remains pending");
    }
    return prepared;
}

// Landing: moves each entry into place while the deck still fits the journal; a path another
// writer replaced after it landed joins the overtaken set. An early stop ends in a secured
// cancellation or supersession when nothing moved, and stays pending for recovery otherwise.
// Answers the overtaken paths.
Step<std::set<std::string>> landMutation(const std::string& deckPath,
                                         const MutationJournal& prepared,
                                         const std::vector<std::string>& targets) {
    std::set<std::string> consumed, overtaken;
    const bool single = prepared.entries.size() == 1;
    bool stoppedByTopology = false;
    for (const MutationEntry& entry : prepared.entries) {
        if (!mutationTopologyMatches(deckPath, prepared, consumed, overtaken)) {
            auto refreshed =
                refreshedOvertakenMutationPaths(deckPath, prepared, consumed, overtaken);
            if (!refreshed || *refreshed == overtaken) {
                stoppedByTopology = true;
                break;
            }
            overtaken = std::move(*refreshed);
        }
        const Landing landed = landMutationEntry(deckPath, prepared, entry, false);
        if (landed.kind == Landing::Kind::landed) {
            consumed.insert(entry.path);
            if (!mutationTopologyMatches(deckPath, prepared, consumed, overtaken)) {
                auto refreshed =
                    refreshedOvertakenMutationPaths(deckPath, prepared, consumed, overtaken);
                if (!refreshed || *refreshed == overtaken) {
                    if (single && secureSupersededMutation(deckPath, prepared)) {
                        return refuse("mutation target superseded");
                    }
                    return leavePending("landed mutation does not match journal",
                                        sortedPaths(consumed));
                }
                overtaken = std::move(*refreshed);
            }
            continue;
        }
        const bool occupied = landed.kind == Landing::Kind::expectedAbsentOccupied;
        if (occupied && consumed.empty() && secureCanceledMutation(deckPath, prepared)) {
            return refuse("expected-absent destination exists");
        }
        std::set<std::string> withThis = consumed;
        withThis.insert(entry.path);
        auto refreshed = refreshedOvertakenMutationPaths(deckPath, prepared, withThis, overtaken);
        if (refreshed && refreshed->contains(entry.path)) {
            consumed = std::move(withThis);
            overtaken = std::move(*refreshed);
            continue;
        }
        if (consumed.empty() && secureSupersededMutation(deckPath, prepared)) {
            return refuse("mutation target superseded");
        }
        const std::string reason = occupied ? "expected-absent destination exists" : landed.failure;
        return leavePending("land " + entry.path + ": " + reason, sortedPaths(consumed));
    }
    if (stoppedByTopology) {
        if (consumed.empty()) {
            if (secureCanceledMutation(deckPath, prepared)) {
                return refuse("expected-absent destination exists");
            }
            if (secureSupersededMutation(deckPath, prepared)) {
                return refuse("mutation target superseded");
            }
        }
        return leavePending("mutation authority changed before landing", sortedPaths(consumed));
    }
    if (!mutationTopologyMatches(deckPath, prepared, consumed, overtaken)) {
        auto refreshed = refreshedOvertakenMutationPaths(deckPath, prepared, consumed, overtaken);
        if (refreshed && *refreshed != overtaken) {
            overtaken = std::move(*refreshed);
        } else {
            if (single && secureSupersededMutation(deckPath, prepared)) {
                return refuse("mutation target superseded");
            }
            return leavePending("mutation parent authority changed before history", targets);
        }
    }
    // One barrier per folder for everything landing moved, before history may be secured.
    if (!syncJournalFolders(deckPath, prepared, landingFolders(prepared),
                            Checkpoint::mutationMovementNamespace)) {
        return leavePending("mutation parent authority changed before history", targets);
    }
    return overtaken;
}

// History and retirement: records exactly the written paths (content changed when any was
// overtaken), then retires the journal once its history is secured.
Outcome recordMutationHistory(const MutationRequest& request, const MutationJournal& prepared,
                              const std::map<std::string, std::string>& expected,
                              const std::set<std::string>& overtaken,
                              const std::vector<std::string>& targets) {
    const std::string& deckPath = request.deckPath;
    if (!mutationJournalRootStillBound(deckPath, prepared)) {
        return pendingOutcome("mutation root authority changed before history", targets);
    }
    HistoryAttempt history = finishHistory(deckPath, targets, request.message, request.commit,
                                           prepared.historyID, expected, prepared.authority.get(),
                                           &prepared.directories, !overtaken.empty());
    if (!mutationJournalRootStillBound(deckPath, prepared)) {
        return pendingOutcome("mutation root authority changed after history", targets);
    }
    retireMutationIfHistorySecured(deckPath, prepared, history);
    if (!mutationJournalRootStillBound(deckPath, prepared)) {
        return pendingOutcome("mutation root authority changed after history", targets);
    }
    if (request.operationHandoff && !mutationJournalIsMissing(deckPath, prepared)) {
        return pendingOutcome("operation handoff publication remains pending", targets);
    }
    return history.savedOutcome(targets);
}

}  // namespace

Outcome mutate(const MutationRequest& request) {
    std::lock_guard hold(storeLock());
    storeio::DigestMemoScope digests;
    auto admitted = admitMutation(request);
    if (!admitted) return admitted.error();
    auto plan = planMutation(request, *admitted);
    if (!plan) return plan.error();
    auto prepared = stageMutation(request, std::move(plan->journal), plan->expected);
    if (!prepared) return prepared.error();
    std::vector<std::string> targets;
    for (const auto& [path, mutation] : request.mutations)
        targets.push_back(path);
    auto overtaken = landMutation(request.deckPath, *prepared, targets);
    if (!overtaken) return overtaken.error();
    return recordMutationHistory(request, *prepared, plan->expected, *overtaken, targets);
}

}  // namespace dudodozo::FileStore

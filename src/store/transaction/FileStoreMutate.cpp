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

Outcome FileStore::mutate(const MutationRequest& request) {
    const std::string& deckPath = request.deckPath;
    const auto& mutations = request.mutations;
    const std::string& message = request.message;
    const bool commit = request.commit;
    const auto& givenPreconditions = request.preconditions;
    const auto& sourceTopology = request.sourceTopology;
    const auto& expectedRoot = request.expectedRoot;
    const auto& givenTransactionID = request.transactionID;
    const auto& operationHandoff = request.operationHandoff;
    const auto& establishingParents = request.establishingParents;
    std::lock_guard hold(FileStore::storeLock());

    // ---- Admission: nothing is written ----
    if (!DeckVolumeSupport::canSave(deckPath)) {
        DeckVolumeSupport::reportRefusal(deckPath);
        return refusedOutcome(volumeRefusal);
    }
    auto authority = MutationRootAuthority::bind(deckPath, expectedRoot);
    if (!authority) return refusedOutcome("mutation root authority changed");
    if (FileStore::pendingWebHistoryTransaction(deckPath)) {
        return refusedOutcome("web whole-deck history awaits recovery");
    }
    auto earlier = FileStore::recoverTransactionLocked(deckPath, std::nullopt, authority);
    if (!earlier.completed) {
        return refusedOutcome(earlier.error.value_or("prior transaction recovery blocked"));
    }
    auto rootBound = [&] {
        return authority->deckPath() == deckPath &&
               FileStore::pendingHistoryRootStillBound(deckPath, authority->descriptor(),
                                                       authority->root());
    };
    if (!rootBound()) return refusedOutcome("mutation root authority changed");

    for (const auto& [path, mutation] : mutations) {
        if (!FileStore::isSafeMutationTarget(path) ||
            (mutation.kind == FileMutation::Kind::writeWithPermissions &&
             mutation.permissions >= 01000)) {
            return refusedOutcome("unsafe mutation path or precondition");
        }
    }
    for (const auto& [path, precondition] : givenPreconditions) {
        if (!FileStore::isSafeRelativePath(path) ||
            (precondition.isExact() && !FileStore::isLowerHexDigest(precondition.sha256)) ||
            (precondition.kind == Kind::exactPermissions && precondition.permissions >= 512)) {
            return refusedOutcome("unsafe mutation path or precondition");
        }
    }
    for (const auto& [path, mutation] : mutations) {
        if (mutations.contains(path + ".tmp-write")) {
            return refusedOutcome("mutation candidate collides with a destination");
        }
    }

    std::vector<std::string> privatePaths;
    for (const auto& [path, mutation] : mutations) {
        if (FileStore::isPrivateFeedbackPath(path)) privatePaths.push_back(path);
    }
    if (!privatePaths.empty() && DeckVolumeSupport::canSave(deckPath) &&
        !FileStore::ensurePrivateGitExclusions(deckPath, privatePaths)) {
        return refusedOutcome("private feedback Git exclusions could not be established");
    }
    if (!privateFeedbackStaysOutOfGit(deckPath, privatePaths, authority.get())) {
        return refusedOutcome(privateFeedbackExclusionRefusal);
    }

    if (mutations.empty()) {
        if (!rootBound()) return pendingOutcome("mutation root authority changed after history");
        auto reason = historyDisabledReason(deckPath, commit, authority.get());
        if (!rootBound()) return pendingOutcome("mutation root authority changed after history");
        Outcome out;
        out.committed = !reason.has_value();
        out.source = SourceState::saved;
        out.history = reason ? HistoryState::disabled : HistoryState::recorded;
        out.historyReason = reason;
        return out;
    }

    std::map<std::string, WritePrecondition> preconditions = givenPreconditions;
    for (const auto& [path, mutation] : mutations) {
        if (!preconditions.contains(path)) preconditions[path] = WritePrecondition::unconstrained();
        if (mutation.kind == FileMutation::Kind::delete_ && !preconditions.at(path).isExact()) {
            return refusedOutcome("delete requires an exact predecessor");
        }
    }
    if (sourceTopology) {
        auto winner = preconditions.find(sourceTopology->winner);
        if (winner == preconditions.end() || !winner->second.isExact()) {
            return refusedOutcome("write precondition refused");
        }
    }
    std::string transactionID;
    if (givenTransactionID) {
        transactionID = *givenTransactionID;
    } else {
        auto uuid = platform::randomUUID();
        if (!uuid) return refusedOutcome("invalid mutation transaction id");
        transactionID = *uuid;
    }
    if (!FileStore::validMutationTransactionID(transactionID)) {
        return refusedOutcome("invalid mutation transaction id");
    }
    if (!FileStore::operationHandoffRequestIsStructurallyValid(operationHandoff, transactionID,
                                                               authority->root()) ||
        !FileStore::operationHandoffIsAuthorized(operationHandoff, deckPath, *authority)) {
        return refusedOutcome("operation handoff authority changed");
    }

    // ---- Staging ----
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
    auto claims = FileStore::prepareMutationDirectoryClaims(
        deckPath, authority->root(), authorityPaths, creatablePaths, transactionID, needsTombstones,
        *authority, establishingParents);
    if (!claims) return refusedOutcome("mutation parent authority is unavailable");
    // A refusal after the claims leaves no empty tombstone folder behind.
    auto refuseClaimed = [&](std::string_view error) {
        FileStore::removeMutationTombstoneDirectories(deckPath, transactionID, authority->root(),
                                                      *claims, authority.get());
        return refusedOutcome(error);
    };
    auto session = FileStore::openMutationDirectorySession(deckPath, authority->root(), *claims, {},
                                                           authority.get());
    if (!session) return refuseClaimed("mutation parent authority is unavailable");
    auto attempt = platform::randomUUID();
    if (!attempt) return refuseClaimed("mutation parent authority is unavailable");

    MutationJournal journal;
    journal.transactionID = transactionID;
    journal.stagingAttemptID = *attempt;
    journal.phase = std::string(FileStore::phaseStaging);
    journal.root = authority->root();
    journal.directories = *claims;
    journal.message = message;
    journal.commit = commit;
    journal.preconditions = preconditions;
    journal.sourceTopology = sourceTopology;
    journal.operationHandoff = operationHandoff;
    journal.authority = authority;

    std::map<std::string, std::string> expected;
    std::size_t index = 0;
    for (const auto& [path, mutation] : mutations) {
        MutationEntry entry;
        entry.path = path;
        entry.action = mutation.action();
        entry.precondition = preconditions.at(path);
        if (entry.precondition.isExact()) {
            auto current = FileStore::stableMutationRegularIdentity(path, *session);
            const WritePrecondition& p = entry.precondition;
            if (!current || current->device != p.device || current->inode != p.inode ||
                current->sha256 != p.sha256 ||
                (p.kind == Kind::exactPermissions && current->permissions != p.permissions)) {
                return refuseClaimed("write precondition changed during staging");
            }
            entry.tombstonePath = FileStore::mutationTombstonePath(transactionID, index, p.sha256);
            entry.tombstoneIdentity = *current;
        }
        if (entry.action == MutationAction::delete_) {
            entry.expectedSHA256 = "missing";
        } else {
            entry.expectedSHA256 = storeio::sha256Hex(mutation.bytes);
            entry.candidatePath = FileStore::mutationCandidatePath(path, transactionID, *attempt,
                                                                   index, entry.expectedSHA256);
            if (mutations.contains(*entry.candidatePath)) {
                return refuseClaimed("mutation candidate collides with a destination");
            }
            if (mutation.kind == FileMutation::Kind::writeWithPermissions) {
                entry.targetPermissions = mutation.permissions;
            }
        }
        expected[path] = entry.expectedSHA256;
        journal.entries.push_back(std::move(entry));
        ++index;
    }
    if (!FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) {
        return refuseClaimed("mutation parent authority changed during staging");
    }
    session.reset();
    auto preconditionsHold = [&] {
        return FileStore::mutationWritePreconditionsMatch(deckPath, authority->root(), *claims,
                                                          preconditions, sourceTopology, expected,
                                                          {}, authority.get());
    };
    if (!preconditionsHold()) return refuseClaimed("write precondition changed during staging");
    if (!rootBound()) return refuseClaimed("mutation root authority changed");
    journal.historyID = transactionID;

    const bool handoff = operationHandoff.has_value();
    if (!FileStore::publishMutationJournal(deckPath, journal, true)) {
        if (!DeckVolumeSupport::canSave(deckPath)) {
            return handoff ? pendingOutcome(volumeRefusal) : refusedOutcome(volumeRefusal);
        }
        if (handoff) return pendingOutcome("operation mutation journal remains pending");
        FileStore::removeMutationTombstoneDirectories(deckPath, transactionID, journal.root,
                                                      journal.directories, authority.get());
        return refusedOutcome("journal write failed");
    }

    for (std::size_t i = 0; i < journal.entries.size(); ++i) {
        MutationEntry& entry = journal.entries[i];
        if (entry.action != MutationAction::write) continue;
        const FileMutation& mutation = mutations.at(entry.path);
        auto recordOpened = [&](const StableRootIdentity& node) {
            entry.candidateUnprovenIdentity = node;
            return FileStore::publishMutationJournal(deckPath, journal, false);
        };
        auto identity = FileStore::writeExclusiveMutationData(
            mutation.bytes, deckPath, journal.root, journal.directories, *entry.candidatePath,
            FileStore::FeedbackFile::record(entry.path), entry.targetPermissions, *authority,
            transactionID, Checkpoint::mutationPayloadFile, Checkpoint::mutationPayloadNamespace,
            recordOpened);
        if (!identity || identity->sha256 != entry.expectedSHA256) {
            if (!DeckVolumeSupport::canSave(deckPath)) {
                return handoff ? pendingOutcome(volumeRefusal) : refusedOutcome(volumeRefusal);
            }
            if (handoff) return pendingOutcome("operation candidate durability remains pending");
            if (FileStore::secureStagingAbort(deckPath, journal)) {
                return refusedOutcome("stage " + entry.path + ": candidate is unavailable");
            }
            return pendingOutcome("staging cancellation remains pending");
        }
        entry.candidateIdentity = *identity;
        entry.candidateUnprovenIdentity = StableRootIdentity{identity->device, identity->inode};
        if (!FileStore::publishMutationJournal(deckPath, journal, false)) {
            if (handoff) return pendingOutcome("operation candidate identity remains pending");
            MutationJournal withoutProof = journal;
            withoutProof.entries[i].candidateIdentity.reset();
            if (FileStore::secureStagingAbort(deckPath, withoutProof)) {
                return refusedOutcome("stage " + entry.path + ": identity journal failed");
            }
            return pendingOutcome("staging identity remains pending");
        }
    }
    if (!preconditionsHold()) {
        if (FileStore::secureStagingAbort(deckPath, journal)) {
            return refusedOutcome("write precondition changed during staging");
        }
        return pendingOutcome("staging cancellation remains pending");
    }
    MutationJournal prepared = journal;
    prepared.phase = std::string(FileStore::phasePrepared);
    if (!FileStore::publishMutationJournal(deckPath, prepared, false)) {
        if (handoff) return pendingOutcome("operation prepared transition remains pending");
        if (FileStore::secureStagingAbort(deckPath, journal)) {
            return refusedOutcome("prepared journal transition failed");
        }
        return pendingOutcome("staging transition remains pending");
    }

    // ---- Landing ----
    std::set<std::string> consumed, overtaken;
    const bool single = prepared.entries.size() == 1;
    bool stoppedByTopology = false;
    for (const MutationEntry& entry : prepared.entries) {
        if (!FileStore::mutationTopologyMatches(deckPath, prepared, consumed, overtaken)) {
            auto refreshed =
                FileStore::refreshedOvertakenMutationPaths(deckPath, prepared, consumed, overtaken);
            if (!refreshed || *refreshed == overtaken) {
                stoppedByTopology = true;
                break;
            }
            overtaken = std::move(*refreshed);
        }
        const Landing landed = FileStore::landMutationEntry(deckPath, prepared, entry);
        if (landed.kind == Landing::Kind::landed) {
            consumed.insert(entry.path);
            if (!FileStore::mutationTopologyMatches(deckPath, prepared, consumed, overtaken)) {
                auto refreshed = FileStore::refreshedOvertakenMutationPaths(deckPath, prepared,
                                                                            consumed, overtaken);
                if (!refreshed || *refreshed == overtaken) {
                    if (single && FileStore::secureSupersededMutation(deckPath, prepared)) {
                        return refusedOutcome("mutation target superseded");
                    }
                    return pendingOutcome("landed mutation does not match journal",
                                          sortedPaths(consumed));
                }
                overtaken = std::move(*refreshed);
            }
            continue;
        }
        const bool occupied = landed.kind == Landing::Kind::expectedAbsentOccupied;
        if (occupied && consumed.empty() && FileStore::secureCanceledMutation(deckPath, prepared)) {
            return refusedOutcome("expected-absent destination exists");
        }
        std::set<std::string> withThis = consumed;
        withThis.insert(entry.path);
        auto refreshed =
            FileStore::refreshedOvertakenMutationPaths(deckPath, prepared, withThis, overtaken);
        if (refreshed && refreshed->contains(entry.path)) {
            consumed = std::move(withThis);
            overtaken = std::move(*refreshed);
            continue;
        }
        if (consumed.empty() && FileStore::secureSupersededMutation(deckPath, prepared)) {
            return refusedOutcome("mutation target superseded");
        }
        const std::string reason = occupied ? "expected-absent destination exists" : landed.failure;
        return pendingOutcome("land " + entry.path + ": " + reason, sortedPaths(consumed));
    }
    if (stoppedByTopology) {
        if (consumed.empty()) {
            if (FileStore::secureCanceledMutation(deckPath, prepared)) {
                return refusedOutcome("expected-absent destination exists");
            }
            if (FileStore::secureSupersededMutation(deckPath, prepared)) {
                return refusedOutcome("mutation target superseded");
            }
        }
        return pendingOutcome("mutation authority changed before landing", sortedPaths(consumed));
    }
    std::vector<std::string> targets;
    for (const auto& [path, mutation] : mutations)
        targets.push_back(path);
    if (!FileStore::mutationTopologyMatches(deckPath, prepared, consumed, overtaken)) {
        auto refreshed =
            FileStore::refreshedOvertakenMutationPaths(deckPath, prepared, consumed, overtaken);
        if (refreshed && *refreshed != overtaken) {
            overtaken = std::move(*refreshed);
        } else {
            if (single && FileStore::secureSupersededMutation(deckPath, prepared)) {
                return refusedOutcome("mutation target superseded");
            }
            return pendingOutcome("mutation parent authority changed before history", targets);
        }
    }

    // ---- History and retirement ----
    if (!FileStore::mutationJournalRootStillBound(deckPath, prepared)) {
        return pendingOutcome("mutation root authority changed before history", targets);
    }
    HistoryAttempt history =
        FileStore::finishHistory(deckPath, targets, message, commit, prepared.historyID, expected,
                                 authority.get(), &prepared.directories, !overtaken.empty());
    if (!FileStore::mutationJournalRootStillBound(deckPath, prepared)) {
        return pendingOutcome("mutation root authority changed after history", targets);
    }
    FileStore::retireMutationIfHistorySecured(deckPath, prepared, history);
    if (!FileStore::mutationJournalRootStillBound(deckPath, prepared)) {
        return pendingOutcome("mutation root authority changed after history", targets);
    }
    if (handoff && !FileStore::mutationJournalIsMissing(deckPath, prepared)) {
        return pendingOutcome("operation handoff publication remains pending", targets);
    }
    return history.savedOutcome(targets);
}

}  // namespace dudodozo

#include "store/transaction/FileStoreEndings.h"

#include <unistd.h>

#include "platform/Fs.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreEvidence.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreLanding.h"
#include "store/transaction/FileStoreSecured.h"
#include "store/transaction/FileStoreTopology.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using State = FileStore::MutationTopologyState;
using FileKind = FileStore::PreparedFileKind;

bool FileStore::secureStagingAbort(const std::string& deckPath, const MutationJournal& journal) {
    MutationJournal aborted = journal;
    if (journal.phase == FileStore::phaseStaging) {
        aborted.phase = std::string(FileStore::phaseStagingAborted);
        aborted.completedTargets.reset();
        aborted.supersededTargets.reset();
        if (!FileStore::publishMutationJournal(deckPath, aborted, false)) return false;
    } else if (journal.phase != FileStore::phaseStagingAborted) {
        return false;
    }
    if (!FileStore::mutationJournalRootStillBound(deckPath, aborted)) return false;
    auto session = FileStore::openJournalSession(deckPath, aborted);
    if (session) {
        for (const MutationEntry& entry : aborted.entries) {
            if (!entry.candidatePath) continue;
            const std::string& candidate = *entry.candidatePath;
            auto parent = FileStore::mutationParentDescriptor(candidate, *session);
            if (!parent) continue;
            auto status = fs::statAt(parent->first, parent->second);
            if (!status) continue;
            // A candidate is removed only when it is provably this transaction's: by its proven
            // identity, by its device and inode, or, when a crash came before its identity
            // reached the journal, by its name (it carries this transaction, attempt, index and
            // digest, so no one else makes it) while it is a regular file of ours alone.
            auto plainlyOurs = [&](const fs::FileStatus& found) {
                return found.isRegular() && found.owner == ::geteuid() && found.linkCount == 1;
            };
            auto isOurs = [&](const fs::FileStatus& found) {
                if (!found.isRegular()) return false;
                if (entry.candidateIdentity) {
                    return FileStore::mutationRegularIdentityMatches(
                        candidate, *entry.candidateIdentity, *session);
                }
                if (entry.candidateUnprovenIdentity) {
                    auto node = FileStore::stableMutationRegularNodeIdentity(candidate, *session);
                    return node && *node == *entry.candidateUnprovenIdentity;
                }
                return plainlyOurs(found);
            };
            if (!isOurs(*status)) continue;  // another program's file stays
            if (FileStore::mutationFileKind(candidate, *session) != FileKind::regular) return false;
            auto again = fs::statAt(parent->first, parent->second);
            if (!again || !storeio::sameNode(*again, *status) || !isOurs(*again)) return false;
            if (!fs::unlinkAt(parent->first, parent->second)) return false;
            if (FileStore::mutationFileKind(candidate, *session) != FileKind::missing) return false;
        }
        if (!FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) return false;
    }
    FileStore::removeMutationTombstoneDirectories(deckPath, aborted.transactionID, aborted.root,
                                                  aborted.directories, aborted.authority.get());
    return FileStore::removeExactMutationJournal(deckPath, aborted);
}

bool FileStore::secureCanceledMutation(const std::string& deckPath,
                                       const MutationJournal& journal) {
    if (journal.phase == FileStore::phaseCancelSecured) {
        return FileStore::cleanupSecuredCanceledMutation(deckPath, journal);
    }
    if (journal.phase != FileStore::phasePrepared || journal.entries.empty()) return false;
    auto session = FileStore::openJournalSession(deckPath, journal);
    if (!session) return false;
    bool anyOccupied = false;
    for (const MutationEntry& entry : journal.entries) {
        const State state = FileStore::mutationTopologyState(*session, entry);
        if (state == State::expectedAbsentOccupied) {
            anyOccupied = true;
        } else if (state != State::unconsumed) {
            return false;
        }
    }
    if (!anyOccupied || !FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) {
        return false;
    }
    MutationJournal canceled = journal;
    canceled.phase = std::string(FileStore::phaseCancelSecured);
    canceled.completedTargets.reset();
    canceled.supersededTargets.reset();
    if (!FileStore::publishMutationJournal(deckPath, canceled, false)) return false;
    return FileStore::cleanupSecuredCanceledMutation(deckPath, canceled);
}

bool FileStore::secureSupersededMutation(const std::string& deckPath,
                                         const MutationJournal& journal) {
    if (journal.phase == FileStore::phaseSupersededSecured ||
        journal.phase == FileStore::phaseMovedSupersededSecured) {
        return FileStore::cleanupSecuredSupersededMutation(deckPath, journal);
    }
    if (journal.phase != FileStore::phasePrepared || journal.entries.empty()) return false;

    auto readStates = [&]() -> std::optional<std::vector<State>> {
        auto session = FileStore::openJournalSession(deckPath, journal);
        if (!session) return std::nullopt;
        std::vector<State> states;
        for (const MutationEntry& entry : journal.entries) {
            states.push_back(FileStore::mutationTopologyState(*session, entry));
        }
        if (!FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) return std::nullopt;
        return states;
    };
    auto states = readStates();
    if (!states) return false;

    // Finish half-landed entries first, so that no target is left without a file.
    bool anyDisplaced = false, anySuperseded = false;
    for (State state : *states) {
        if (state == State::exactPredecessorDisplaced) anyDisplaced = true;
        if (state == State::expectedAbsentOccupied ||
            state == State::exactSupersededBeforeMovement ||
            state == State::exactSupersededAfterMovement) {
            anySuperseded = true;
        }
    }
    if (anyDisplaced) {
        if (!anySuperseded) return false;
        for (std::size_t i = 0; i < journal.entries.size(); ++i) {
            if ((*states)[i] != State::exactPredecessorDisplaced) continue;
            auto landed = FileStore::landMutationEntry(deckPath, journal, journal.entries[i]);
            if (landed.kind != MutationLandingResult::Kind::landed) return false;
        }
        states = readStates();
        if (!states) return false;
    }

    auto frozen = FileStore::frozenMovedSupersessionTargets(journal, *states);
    bool nothingMoved = true, anyBefore = false;
    for (State state : *states) {
        if (state == State::exactSupersededBeforeMovement) anyBefore = true;
        if (state != State::unconsumed && state != State::expectedAbsentOccupied &&
            state != State::exactSupersededBeforeMovement) {
            nothingMoved = false;
        }
    }
    MutationJournal secured = journal;
    if (nothingMoved && anyBefore && !frozen) {
        secured.phase = std::string(FileStore::phaseSupersededSecured);
        secured.supersededTargets.reset();
    } else {
        if (!frozen) return false;
        if (!FileStore::makeMutationHandoffDurable(deckPath, journal)) return false;
        secured.phase = std::string(FileStore::phaseMovedSupersededSecured);
        secured.supersededTargets = std::move(*frozen);
    }
    if (!FileStore::publishMutationJournal(deckPath, secured, false)) return false;
    return FileStore::cleanupSecuredSupersededMutation(deckPath, secured);
}

}  // namespace dudodozo

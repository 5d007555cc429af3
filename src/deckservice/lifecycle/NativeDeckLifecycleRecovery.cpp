// Recovery of interrupted publications: the start-up scan of one parent, the review of its first
// unsettled publication, and forgetting a changed setup.
#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/Fs.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

namespace fs = platform::fs;
using Failure = NativeDeckLifecycleFailure;
using Reason = NativeDeckPublicationRecoveryIssue::Reason;

// The parent opened and both locks taken, in order; released in reverse when destroyed.
struct LockedParent {
    platform::fs::FileLock registryLock;
    OpenParent parent;
    platform::fs::FileLock parentLock;
    ~LockedParent() {
        parentLock.release();
        registryLock.release();
    }
};

NativeDeckLifecycleResult<std::unique_ptr<LockedParent>> lockParent(
    const std::string& parentRoot, const std::string& registryPath,
    const std::optional<NativeDeckParentAuthority>& expected) {
    auto parent = openParent(parentRoot);
    if (!parent) return std::unexpected(parent.error());
    if (expected && parent->identity.authority() != *expected) {
        return lifecycleFailure(
            Failure::recovery("the remembered deck publication parent changed identity"));
    }
    auto registryLock = acquireRegistryLifecycleLock(registryPath);
    if (!registryLock) return std::unexpected(registryLock.error());
    auto parentLock = acquireParentLock(*parent);
    if (!parentLock) return std::unexpected(parentLock.error());
    auto locked = std::make_unique<LockedParent>();
    locked->registryLock = std::move(*registryLock);
    locked->parent = std::move(*parent);
    locked->parentLock = std::move(*parentLock);
    return locked;
}

// The issue of a conflicting publication, with a forget offer only for changed content that may
// be forgotten.
NativeDeckLifecycleResult<NativeDeckPublicationRecoveryIssue> issueFor(
    const JournalEvidence& evidence, const std::string& journalLeafName, Reason reason,
    const OpenParent& parent, const NativeDeckRegistrySnapshot& snapshot) {
    const Journal& journal = evidence.journal;
    NativeDeckPublicationRecoveryIssue issue{
        journal.slug, childPath(parent.identity.path, journal.destinationLeaf), reason,
        std::nullopt};
    if (reason == Reason::contentChanged) {
        auto forgettable = canForgetRenamedPublication(journal, parent.fd(), snapshot);
        if (!forgettable) return std::unexpected(forgettable.error());
        if (*forgettable) {
            issue.forgetOffer = NativeDeckPublicationForgetOffer{
                parent.identity.authority(), snapshot,           journalLeafName,
                evidence.identity,           journal.deckDevice, journal.deckInode};
        }
    }
    return issue;
}

NativeDeckLifecycleResult<std::vector<NativeDeckPublicationProof>> scan(
    const RecoverRequest& request) {
    auto locked =
        lockParent(request.parentRoot, request.registryPath, request.expectedParentAuthority);
    if (!locked) return std::unexpected(locked.error());
    const OpenParent& parent = (*locked)->parent;
    auto names = journalNames(parent);
    if (!names) return std::unexpected(names.error());
    std::vector<NativeDeckPublicationProof> proofs;
    std::set<std::string> keptStages;
    bool unresolved = false;
    for (const std::string& name : *names) {
        auto snapshot = registrySnapshot(request.registryPath);
        if (!snapshot) return std::unexpected(snapshot.error());
        const std::string path = childPath(parent.identity.path, name);
        auto evidence = readJournalEvidence(path, parent);
        if (!evidence) return std::unexpected(evidence.error());
        if (auto valid = validatePublicationJournal(evidence->journal, path, parent.identity,
                                                    snapshot->registryPath);
            !valid)
            return std::unexpected(valid.error());
        Journal& journal = evidence->journal;
        keptStages.insert(journal.stageLeaf);
        if (unresolved) continue;
        if (journal.phase == kPhasePreparing && journal.historyMayBeRunning != true) {
            if (auto abandoned = abandonPreparation(path, journal, parent, snapshot->registryPath);
                !abandoned)
                return std::unexpected(abandoned.error());
            continue;
        }
        auto conflict = publicationConflict(journal, parent, *snapshot);
        if (!conflict) return std::unexpected(conflict.error());
        if (!*conflict) {
            auto proof = converge(path, request.registryPath, journal, parent,
                                  request.webLLMSettlementWriter, nullptr);
            if (!proof) return std::unexpected(proof.error());
            if (proof->recoveryPending) {
                return lifecycleFailure(Failure::recovery(
                    "the committed publication still has pending journal retirement"));
            }
            proofs.push_back(std::move(*proof));
            continue;
        }
        if (request.onUnresolved) {
            auto issue = issueFor(*evidence, name, **conflict, parent, *snapshot);
            if (!issue) return std::unexpected(issue.error());
            request.onUnresolved(*issue);
        }
        unresolved = true;
    }
    if (auto orphans = retireOrphanPrivateStages(parent, keptStages); !orphans)
        return std::unexpected(orphans.error());
    if (auto candidates = retireStaleJournalCandidates(parent); !candidates)
        return std::unexpected(candidates.error());
    if (!fs::syncDirectory(parent.fd()))
        return lifecycleFailure(
            Failure::recovery("the recovered publication-parent scan is not yet durable"));
    return proofs;
}

}  // namespace

NativeDeckLifecycleResult<std::vector<NativeDeckPublicationProof>> recoverPublications(
    const RecoverRequest& request) {
    return scan(request);
}

NativeDeckLifecycleResult<std::vector<NativeDeckPublicationRecoveryIssue>> inspectPublicationIssues(
    const std::string& parentRoot, const std::string& registryPath,
    const NativeDeckParentAuthority& expectedParentAuthority) {
    auto locked = lockParent(parentRoot, registryPath, expectedParentAuthority);
    if (!locked) return std::unexpected(locked.error());
    const OpenParent& parent = (*locked)->parent;
    auto snapshot = registrySnapshot(registryPath);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto names = journalNames(parent);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
        const std::string path = childPath(parent.identity.path, name);
        auto evidence = readJournalEvidence(path, parent);
        if (!evidence) return std::unexpected(evidence.error());
        if (auto valid = validatePublicationJournal(evidence->journal, path, parent.identity,
                                                    snapshot->registryPath);
            !valid)
            return std::unexpected(valid.error());
        const Journal& journal = evidence->journal;
        if (journal.phase == kPhasePreparing && journal.historyMayBeRunning != true) continue;
        auto conflict = publicationConflict(journal, parent, *snapshot);
        if (!conflict) return std::unexpected(conflict.error());
        if (!*conflict) continue;
        auto issue = issueFor(*evidence, name, **conflict, parent, *snapshot);
        if (!issue) return std::unexpected(issue.error());
        return std::vector<NativeDeckPublicationRecoveryIssue>{std::move(*issue)};
    }
    return std::vector<NativeDeckPublicationRecoveryIssue>{};
}

NativeDeckLifecycleResult<void> forgetChangedPublication(
    const NativeDeckPublicationForgetOffer& offer) {
    const std::string& registryPath = offer.registry.registryPath;
    auto locked = lockParent(offer.parent.path, registryPath, offer.parent);
    if (!locked) return std::unexpected(locked.error());
    const OpenParent& parent = (*locked)->parent;
    auto snapshot = registrySnapshot(registryPath);
    if (!snapshot) return std::unexpected(snapshot.error());
    const std::string path = childPath(parent.identity.path, offer.journalLeaf);
    auto evidence = readJournalEvidence(path, parent);
    if (!evidence) return std::unexpected(evidence.error());
    if (auto valid = validatePublicationJournal(evidence->journal, path, parent.identity,
                                                snapshot->registryPath);
        !valid)
        return valid;
    const Journal& journal = evidence->journal;
    auto forgettable = canForgetRenamedPublication(journal, parent.fd(), *snapshot);
    if (!forgettable) return std::unexpected(forgettable.error());
    if (*snapshot != offer.registry || evidence->identity != offer.journalIdentity ||
        journal.deckDevice != offer.deckDevice || journal.deckInode != offer.deckInode ||
        !*forgettable) {
        return lifecycleFailure(Failure::recovery(
            "The pending setup changed after it was shown. Use Review Pending Setup again before "
            "choosing Forget Pending Setup. No deck files were deleted."));
    }
    auto retired = retireJournal(path, parent.fd());
    if (!retired) return std::unexpected(retired.error());
    if (*retired != JournalWriteOutcome::durable) {
        return lifecycleFailure(Failure::recovery(
            "corvantis couldn\u2019t confirm that the setup record was forgotten. No deck files "
            "were deleted. Restart corvantis to check the record before trying again."));
    }
    return {};
}

}  // namespace dudodozo::NativeDeckLifecycle

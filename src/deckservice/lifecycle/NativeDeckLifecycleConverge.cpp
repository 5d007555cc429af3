// Converging a ready publication: the exclusive rename, the "renamed" journal, registration, the
// web-chat settlement and retirement, each step re-checked against the journal so that a run
// interrupted anywhere can be run again.
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "deckservice/lifecycle/NativeManagedDemoLocation.h"
#include "platform/FsInspect.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

namespace fs = platform::fs;
using Failure = NativeDeckLifecycleFailure;

NativeDeckPublicationProof proofOf(const Journal& journal, const std::string& deckRoot,
                                   NativeDeckRegistrySnapshot snapshot, bool recoveryPending) {
    return {journal.transaction, journal.slug,    deckRoot,
            journal.exactPaths,  journal.history, journal.historyDiagnostic,
            std::move(snapshot), recoveryPending};
}

}  // namespace

NativeDeckLifecycleResult<NativeDeckPublicationProof> converge(
    const std::string& journalPath, const std::string& registryPath, Journal& loaded,
    const OpenParent& parent, const WebLLMSettlementWriter& webLLMSettlementWriter,
    const AbandonAction& abandonOnDestinationOccupied) {
    const std::string stagePath = childPath(parent.identity.path, loaded.stageLeaf);
    const std::string destinationPath = childPath(parent.identity.path, loaded.destinationLeaf);
    auto matches = [&](const NativeDeckRegistrySnapshot& snapshot) {
        return entryMatches(snapshot, loaded.slug, destinationPath, loaded.deckDevice,
                            loaded.deckInode);
    };
    auto refuseOccupiedDestination =
        [&]() -> NativeDeckLifecycleResult<NativeDeckPublicationProof> {
        if (abandonOnDestinationOccupied) {
            if (auto abandoned = abandonOnDestinationOccupied(); !abandoned)
                return std::unexpected(abandoned.error());
            return lifecycleFailure(Failure::destinationOccupied(destinationPath));
        }
        return lifecycleFailure(Failure::publication(
            "Another item is already at \u201C" + destinationPath +
            "\u201D. corvantis did not replace it. The pending deck setup was kept; move the other "
            "item out of that location, then restart corvantis to finish setup."));
    };

    auto snapshot = registrySnapshot(registryPath);
    if (!snapshot) return std::unexpected(snapshot.error());
    if (loaded.schema != 2 || loaded.parent != parent.identity ||
        loaded.registryPath != snapshot->registryPath ||
        (loaded.phase != kPhaseReady && loaded.phase != kPhaseRenamed)) {
        return lifecycleFailure(Failure::recovery(
            "the native deck publication journal does not match this parent/registry"));
    }
    const Failure otherUnavailable =
        Failure::registry("the reserved deck key now names another unavailable folder");
    if (!NativeManagedDemoLocation::acceptsMissingEntries(*snapshot, loaded.slug, destinationPath))
        return lifecycleFailure(otherUnavailable);
    if (snapshot->entry(loaded.slug) && !matches(*snapshot))
        return lifecycleFailure(
            Failure::registry("the reserved deck key now belongs to another deck"));

    if (loaded.phase == kPhaseReady) {
        Journal renamed = loaded;
        renamed.phase = std::string(kPhaseRenamed);
        if (auto fits = encodedJournal(renamed); !fits) return std::unexpected(fits.error());
        auto stage = optionalDirectDirectory(parent, loaded.stageLeaf);
        if (!stage) return std::unexpected(stage.error());
        auto destination = publicationEntry(parent.fd(), loaded.destinationLeaf);
        if (!destination) return std::unexpected(destination.error());
        auto isDeck = [&](const fs::FileStatus& status) {
            return status.isDirectory() && status.device == loaded.deckDevice &&
                   status.inode == loaded.deckInode;
        };
        if (*destination) {
            // The rename happened before an interruption: the deck is already in place.
            if (*stage || !isDeck(**destination)) return refuseOccupiedDestination();
            if (auto tree = requireDurableStageTree(parent.fd(), loaded.destinationLeaf,
                                                    loaded.deckDevice, loaded.deckInode,
                                                    loaded.exactPaths, loaded.durableTree);
                !tree)
                return std::unexpected(tree.error());
        } else if (*stage && (*stage)->device == loaded.deckDevice &&
                   (*stage)->inode == loaded.deckInode) {
            if (auto tree = requireDurableStageTree(parent.fd(), loaded.stageLeaf,
                                                    loaded.deckDevice, loaded.deckInode,
                                                    loaded.exactPaths, loaded.durableTree);
                !tree)
                return std::unexpected(tree.error());
            auto again = publicationEntry(parent.fd(), loaded.destinationLeaf);
            if (!again) return std::unexpected(again.error());
            if (*again) return refuseOccupiedDestination();
            if (auto moved = fs::renameExclusive(parent.fd(), loaded.stageLeaf, parent.fd(),
                                                 loaded.destinationLeaf);
                !moved) {
                if (moved.error().code == EEXIST || moved.error().code == ENOTEMPTY)
                    return refuseOccupiedDestination();
                return lifecycleFailure(Failure::publication(
                    "corvantis couldn\u2019t finish placing the new deck in its chosen folder. Its "
                    "pending setup was kept. Check that folder and restart corvantis before trying "
                    "again."));
            }
            if (auto synced = fs::syncDirectory(parent.fd()); !synced) {
                return lifecycleFailure(
                    Failure::publication("cannot synchronize the published deck root: " +
                                         fs::errorText(synced.error().code)));
            }
        } else {
            return lifecycleFailure(Failure::recovery(
                "neither the private stage nor destination has the journaled identity"));
        }
        auto written = writeJournal(renamed, journalPath, parent.fd());
        if (!written) return std::unexpected(written.error());
        loaded = renamed;
        if (*written == JournalWriteOutcome::parentSyncUncertain) {
            return lifecycleFailure(Failure::publication(
                "the renamed publication intent is visible but its parent sync is uncertain"));
        }
    }

    auto published = optionalDirectDirectory(parent, loaded.destinationLeaf);
    if (!published) return std::unexpected(published.error());
    if (!*published || (*published)->device != loaded.deckDevice ||
        (*published)->inode != loaded.deckInode) {
        return lifecycleFailure(
            Failure::recovery("the renamed deck root no longer has the journaled identity"));
    }

    auto current = registrySnapshot(registryPath);
    if (!current) return std::unexpected(current.error());
    if (!NativeManagedDemoLocation::acceptsMissingEntries(*current, loaded.slug, destinationPath))
        return lifecycleFailure(otherUnavailable);
    if (current->entry(loaded.slug)) {
        if (!matches(*current)) {
            return lifecycleFailure(Failure::registry("registry key " + loaded.slug +
                                                      " became occupied by another deck"));
        }
    } else if (auto tree =
                   requireDurableStageTree(parent.fd(), loaded.destinationLeaf, loaded.deckDevice,
                                           loaded.deckInode, loaded.exactPaths, loaded.durableTree);
               !tree) {
        return std::unexpected(tree.error());
    }

    auto registered =
        NativeDeckRegistry(registryPath).registerDeck(loaded.slug, destinationPath, *current);
    if (!registered) {
        auto after = registrySnapshot(registryPath);
        if (after && matches(*after))
            return proofOf(loaded, destinationPath, std::move(*after), true);
        return lifecycleFailure(registryFailure(registered.error()));
    }

    if (loaded.webLLMBinding) {
        if (!webLLMSettlementWriter) {
            return lifecycleFailure(
                Failure::recovery("Web-LLM settlement writer is unavailable; journal retained"));
        }
        auto settlement = webLLMSettlement(loaded);
        if (!settlement) return std::unexpected(settlement.error());
        if (auto settled = webLLMSettlementWriter(destinationPath, *settlement); !settled)
            return lifecycleFailure(Failure::publication(settled.error()));
    }

    auto retired = retireJournal(journalPath, parent.fd());
    if (retired && *retired == JournalWriteOutcome::durable)
        return proofOf(loaded, destinationPath, std::move(*registered), false);
    auto after = registrySnapshot(registryPath);
    if (after && matches(*after)) return proofOf(loaded, destinationPath, std::move(*after), true);
    if (!retired) return std::unexpected(retired.error());
    return lifecycleFailure(Failure::publication(
        "journal retirement is uncertain and the registered endpoint no longer matches"));
}

}  // namespace dudodozo::NativeDeckLifecycle

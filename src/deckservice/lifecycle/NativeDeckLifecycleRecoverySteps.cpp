// The guarded steps of recovery: abandoning a preparation, cleaning up after a failed attempt,
// the conflict classification, forget eligibility, Open Deck's pending-destination guard,
// retirement of orphan stages and stale journal candidates, and the reservation readers.
#include <algorithm>
#include <map>

#include <fcntl.h>

#include "deckservice/lifecycle/DeckSlugGrammar.h"
#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "platform/HexText.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

namespace fs = platform::fs;
using Failure = NativeDeckLifecycleFailure;
using Reason = NativeDeckPublicationRecoveryIssue::Reason;

constexpr std::string_view kOrphanPrefix = ".dudodozo-native-stage-native-deck-";
constexpr std::string_view kStillNeedsRecovery =
    "An unfinished deck setup still needs recovery. Restart corvantis before trying again.";

bool sameIdentity(const fs::FileStatus& status, std::uint64_t device, std::uint64_t inode) {
    return status.device == device && status.inode == inode;
}

// Steps 5.2 to 5.5 of the classification: the found folder against the journal.
NativeDeckLifecycleResult<std::optional<Reason>> checkFoundFolder(const Journal& journal,
                                                                  const OpenParent& parent,
                                                                  const std::string& leaf,
                                                                  const fs::FileStatus& status) {
    if (status.owner != fs::effectiveUserId() || (status.mode & 07022) != 0 ||
        (status.mode & 0755) != 0700)
        return std::optional(Reason::contentChanged);
    if (journal.durableTree.empty()) {
        return lifecycleFailure(
            Failure::recovery("the ready publication journal has no durable tree manifest"));
    }
    auto root = openDurableStageRoot(parent.fd(), leaf, journal.deckDevice, journal.deckInode);
    if (!root) return std::unexpected(root.error());
    auto tree = captureDurableStageTree(root->get(), journal.deckDevice, false, true);
    if (!tree) {
        if (const auto* failure = std::get_if<Failure>(&tree.error()))
            return lifecycleFailure(*failure);
        if (auto valid =
                validateDurableStageRoot(root->get(), journal.deckDevice, journal.deckInode);
            !valid)
            return std::unexpected(valid.error());
        return std::optional(Reason::contentChanged);
    }
    if (auto valid = validateDurableStageRoot(root->get(), journal.deckDevice, journal.deckInode);
        !valid)
        return std::unexpected(valid.error());
    if (*tree != journal.durableTree) return std::optional(Reason::contentChanged);
    for (const std::string& path : journal.exactPaths) {
        bool file = std::any_of(tree->begin(), tree->end(), [&](const DurableStageEntry& entry) {
            return entry.path == path && entry.kind == kEntryFile;
        });
        if (!file) return std::optional(Reason::contentChanged);
    }
    return std::optional<Reason>();
}

}  // namespace

NativeDeckLifecycleFailure registryFailure(const NativeDeckRegistryFailure& failure) {
    return Failure::registry("[" + failure.code() + "] " + failure.description());
}

NativeDeckLifecycleResult<NativeDeckRegistrySnapshot> registrySnapshot(
    const std::string& registryPath) {
    auto snapshot = NativeDeckRegistry(registryPath).snapshot();
    if (!snapshot) return lifecycleFailure(registryFailure(snapshot.error()));
    return std::move(*snapshot);
}

bool entryMatches(const NativeDeckRegistrySnapshot& snapshot, const std::string& slug,
                  const std::string& deckRoot, std::uint64_t device, std::uint64_t inode) {
    const NativeDeckRegistryEntry* entry = snapshot.entry(slug);
    return entry && entry->canonicalRoot == deckRoot && entry->rootDevice == device &&
           entry->rootInode == inode;
}

NativeDeckLifecycleResult<void> abandonPreparation(const std::string& journalPath,
                                                   const Journal& journal, const OpenParent& parent,
                                                   const std::string& registryPath) {
    const Failure mismatch = Failure::recovery(
        "the incomplete native deck intent no longer matches its parent/registry");
    auto snapshot = registrySnapshot(registryPath);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto evidence = readJournalEvidence(journalPath, parent);
    if (!evidence) return std::unexpected(evidence.error());
    if (journal.schema != 2 || evidence->journal != journal || journal.phase != kPhasePreparing ||
        journal.historyMayBeRunning == true || journal.parent != parent.identity ||
        journal.registryPath != snapshot->registryPath || snapshot->entry(journal.slug))
        return lifecycleFailure(mismatch);
    auto stage = optionalDirectDirectory(parent, journal.stageLeaf);
    if (!stage) return std::unexpected(stage.error());
    auto destination = publicationEntry(parent.fd(), journal.destinationLeaf);
    if (!destination) return std::unexpected(destination.error());
    if (*destination && sameIdentity(**destination, journal.deckDevice, journal.deckInode)) {
        return lifecycleFailure(Failure::recovery(
            "an incomplete native deck intent unexpectedly has a public destination"));
    }
    if (*stage) {
        if ((*stage)->device != journal.deckDevice || (*stage)->inode != journal.deckInode) {
            return lifecycleFailure(Failure::recovery(
                "the incomplete private stage no longer has its journaled identity"));
        }
        if (auto removed = fs::removeTree((*stage)->path); !removed)
            return lifecycleFailure(Failure::recovery(removed.error().message));
        if (!fs::syncDirectory(parent.fd())) {
            return lifecycleFailure(Failure::recovery(
                "the incomplete private stage retired but its parent sync is uncertain"));
        }
    }
    auto retired = retireJournal(journalPath, parent.fd());
    if (!retired) return std::unexpected(retired.error());
    if (*retired == JournalWriteOutcome::parentSyncUncertain) {
        return lifecycleFailure(
            Failure::recovery("the abandoned preparation journal retirement is not yet durable"));
    }
    return {};
}

void cleanupFailedPreparation(const std::optional<std::pair<std::string, Journal>>& pending,
                              const std::optional<std::string>& cleanupPath,
                              bool retainForRecovery) {
    if (retainForRecovery) return;
    if (pending && pending->second.phase == kPhasePreparing) {
        const Journal& journal = pending->second;
        auto parent = openParent(journal.parent.path);
        if (!parent) return;
        auto registryLock = acquireRegistryLifecycleLock(journal.registryPath);
        if (!registryLock) return;
        auto parentLock = acquireParentLock(*parent);
        if (!parentLock) return;
        (void)abandonPreparation(pending->first, journal, *parent, journal.registryPath);
        return;
    }
    if (cleanupPath) (void)fs::removeTree(*cleanupPath);
}

NativeDeckLifecycleResult<bool> canForgetRenamedPublication(
    const Journal& journal, int parentFD, const NativeDeckRegistrySnapshot& snapshot) {
    if ((journal.phase != kPhaseReady && journal.phase != kPhaseRenamed) ||
        journal.historyMayBeRunning == true || journal.webLLMBinding)
        return false;
    if (snapshot.entry(journal.slug) || snapshot.unavailableEntry(journal.slug)) return false;
    auto stage = publicationEntry(parentFD, journal.stageLeaf);
    if (!stage) return std::unexpected(stage.error());
    if (*stage) return false;
    auto destination = publicationEntry(parentFD, journal.destinationLeaf);
    if (!destination) return std::unexpected(destination.error());
    return *destination && (*destination)->isDirectory() &&
           sameIdentity(**destination, journal.deckDevice, journal.deckInode);
}

NativeDeckLifecycleResult<void> refusePendingPublicationDestination(
    const std::string& deckPath, std::vector<NativeDeckRecoveryParentAdmission> admissions,
    const NativeDeckRegistrySnapshot& snapshot) {
    std::stable_sort(admissions.begin(), admissions.end(), [](const auto& a, const auto& b) {
        return pathLess(a.authority.path, b.authority.path);
    });
    const std::string deckKey = destinationKey(deckPath);
    for (const NativeDeckRecoveryParentAdmission& admission : admissions) {
        auto inspection = inspectRecoveryParentAuthority(admission.authority);
        if (!inspection || inspection->kind != NativeDeckParentInspection::Kind::present) continue;
        auto parent = openParent(admission.authority.path);
        if (!parent) return std::unexpected(parent.error());
        if (parent->identity.authority() != admission.authority) {
            return lifecycleFailure(
                Failure::recovery("the remembered deck publication parent changed identity"));
        }
        auto lock = acquireParentLock(*parent);
        if (!lock) return std::unexpected(lock.error());
        auto names = journalNames(*parent);
        if (!names) return std::unexpected(names.error());
        for (const std::string& name : *names) {
            const std::string path = childPath(parent->identity.path, name);
            auto evidence = readJournalEvidence(path, *parent);
            if (!evidence) return std::unexpected(evidence.error());
            if (auto valid = validatePublicationJournal(evidence->journal, path, parent->identity,
                                                        snapshot.registryPath);
                !valid)
                return valid;
            const std::string destination =
                childPath(parent->identity.path, evidence->journal.destinationLeaf);
            if (destinationKey(destination) == deckKey) {
                return lifecycleFailure(Failure::recovery(
                    "This folder still belongs to a pending deck setup: " + destination +
                    ". Choose Review Pending Setup to keep or forget its setup record before "
                    "adding the folder with Open Deck."));
            }
        }
    }
    return {};
}

NativeDeckLifecycleResult<void> retireOrphanPrivateStages(const OpenParent& parent,
                                                          const std::set<std::string>& excluding) {
    auto names = fs::listDirectory(parent.fd());
    if (!names) return lifecycleFailure(Failure::recovery(names.error().message));
    std::vector<std::string> orphans;
    for (const std::string& name : *names) {
        if (name.starts_with(kOrphanPrefix) &&
            platform::isUUIDText(std::string_view(name).substr(kOrphanPrefix.size()),
                                 platform::HexCase::lower) &&
            !excluding.contains(name))
            orphans.push_back(name);
    }
    std::sort(orphans.begin(), orphans.end(), pathLess);
    bool removedAny = false;
    for (const std::string& name : orphans) {
        auto status = fs::statAt(parent.fd(), name);
        if (!status) {
            if (status.error().code == ENOENT) continue;
            return lifecycleFailure(
                Failure::recovery("cannot inspect an unjournaled private stage: " +
                                  fs::errorText(status.error().code)));
        }
        if (!status->isDirectory() || status->owner != fs::effectiveUserId() ||
            (status->mode & 0777) != 0700) {
            return lifecycleFailure(
                Failure::recovery("an unjournaled private stage is not one owner-only directory"));
        }
        auto fd = fs::openAt(parent.fd(), name, O_RDONLY | O_DIRECTORY);
        if (!fd) {
            return lifecycleFailure(Failure::recovery("cannot open an unjournaled private stage: " +
                                                      fs::errorText(fd.error().code)));
        }
        auto opened = fs::fstat(fd->get());
        if (!opened || !sameIdentity(*opened, status->device, status->inode)) {
            return lifecycleFailure(
                Failure::recovery("an unjournaled private stage changed while inspected"));
        }
        fd->reset();
        if (auto removed = fs::removeDirAt(parent.fd(), name); !removed) {
            int code = removed.error().code;
            if (code == ENOTEMPTY || code == EEXIST) {
                return lifecycleFailure(
                    Failure::recovery("an unjournaled private stage contains unexpected entries"));
            }
            return lifecycleFailure(Failure::recovery(
                "cannot retire an unjournaled private stage: " + fs::errorText(code)));
        }
        removedAny = true;
    }
    if (removedAny) {
        if (auto synced = fs::syncDirectory(parent.fd()); !synced) {
            return lifecycleFailure(
                Failure::recovery("orphan private-stage retirement sync is uncertain: " +
                                  fs::errorText(synced.error().code)));
        }
    }
    return {};
}

NativeDeckLifecycleResult<void> retireStaleJournalCandidates(const OpenParent& parent) {
    auto names = fs::listDirectory(parent.fd());
    if (!names) return lifecycleFailure(Failure::recovery(names.error().message));
    const std::string prefix = "." + std::string(kJournalPrefix);
    const std::string marker = std::string(kJournalSuffix) + ".candidate-";
    bool removedAny = false;
    for (const std::string& name : *names) {
        std::size_t at = name.rfind(marker);
        if (!name.starts_with(prefix) || at == std::string::npos ||
            !platform::isUUIDText(std::string_view(name).substr(at + marker.size()),
                                  platform::HexCase::lower))
            continue;
        auto status = fs::statAt(parent.fd(), name);
        if (!status || !status->isRegular() || status->owner != fs::effectiveUserId() ||
            status->linkCount != 1)
            continue;
        if (fs::unlinkAt(parent.fd(), name)) removedAny = true;
    }
    if (removedAny && !fs::syncDirectory(parent.fd()))
        return lifecycleFailure(
            Failure::recovery("the recovered publication-parent scan is not yet durable"));
    return {};
}

NativeDeckLifecycleResult<std::optional<Reason>> publicationConflict(
    const Journal& journal, const OpenParent& parent, const NativeDeckRegistrySnapshot& snapshot) {
    const std::string destinationPath = childPath(parent.identity.path, journal.destinationLeaf);
    if (const NativeDeckRegistryEntry* entry = snapshot.entry(journal.slug)) {
        if (entry->canonicalRoot != destinationPath || entry->rootDevice != journal.deckDevice ||
            entry->rootInode != journal.deckInode) {
            return lifecycleFailure(Failure::registry(
                "The pending deck\u2019s saved registration no longer matches. Restart corvantis "
                "after restoring its original folder."));
        }
    }
    if (journal.phase == kPhasePreparing) {
        if (journal.historyMayBeRunning == true) return std::optional(Reason::historyInterrupted);
        return std::optional<Reason>();
    }
    auto stage = journaledEntry(parent.fd(), journal.stageLeaf);
    if (!stage) return std::unexpected(stage.error());
    auto destination = journaledEntry(parent.fd(), journal.destinationLeaf);
    if (!destination) return std::unexpected(destination.error());
    auto isDeck = [&](const std::optional<fs::FileStatus>& status) {
        return status && status->isDirectory() &&
               sameIdentity(*status, journal.deckDevice, journal.deckInode);
    };
    if (journal.phase == kPhaseReady) {
        if (*stage) {
            if (!isDeck(*stage)) return std::optional(Reason::moved);
            if (*destination) return std::optional(Reason::destinationOccupied);
            return checkFoundFolder(journal, parent, journal.stageLeaf, **stage);
        }
    } else if (*stage) {
        return std::optional(Reason::moved);
    }
    if (!isDeck(*destination)) return std::optional(Reason::moved);
    if (entryMatches(snapshot, journal.slug, destinationPath, journal.deckDevice,
                     journal.deckInode))
        return std::optional<Reason>();
    return checkFoundFolder(journal, parent, journal.destinationLeaf, **destination);
}

NativeDeckLifecycleResult<void> abandonOccupiedPreparation(
    const std::string& journalPath, const Journal& expected, const OpenParent& parent,
    const std::vector<std::string>& exactPaths, const std::vector<DurableStageEntry>& manifest) {
    auto snapshot = registrySnapshot(expected.registryPath);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto evidence = readJournalEvidence(journalPath, parent);
    if (!evidence) return std::unexpected(evidence.error());
    if (auto valid = validatePublicationJournal(evidence->journal, journalPath, parent.identity,
                                                snapshot->registryPath);
        !valid)
        return valid;
    const Journal& journal = evidence->journal;
    if (journal != expected || (journal.phase != kPhasePreparing && journal.phase != kPhaseReady) ||
        journal.historyMayBeRunning == true || snapshot->entry(journal.slug)) {
        return lifecycleFailure(Failure::recovery(
            "The new deck\u2019s setup changed before it could be canceled. Its setup files were "
            "kept. Restart corvantis to check them."));
    }
    if (auto tree = requireDurableStageTree(parent.fd(), journal.stageLeaf, journal.deckDevice,
                                            journal.deckInode, exactPaths, manifest);
        !tree)
        return tree;
    Journal preparing = journal;
    if (journal.phase == kPhaseReady) {
        preparing.phase = std::string(kPhasePreparing);
        preparing.exactPaths.clear();
        preparing.durableTree.clear();
        auto written = writeJournal(preparing, journalPath, parent.fd());
        if (!written || *written != JournalWriteOutcome::durable) {
            return lifecycleFailure(Failure::publication(
                "The new deck\u2019s cancellation could not be confirmed. Its setup files were "
                "kept. Restart corvantis to check them."));
        }
    }
    return abandonPreparation(journalPath, preparing, parent, snapshot->registryPath);
}

NativeDeckLifecycleResult<std::set<std::string>> registryPendingReservations(
    std::vector<NativeDeckRecoveryParentAdmission> admissions, const std::string& registryPath,
    bool allowUnknownMissingForRegisteredRead) {
    std::stable_sort(admissions.begin(), admissions.end(), [](const auto& a, const auto& b) {
        return pathLess(a.authority.path, b.authority.path);
    });
    auto knownValid = [&](const NativeDeckRecoveryParentAdmission& admission) {
        return std::all_of(admission.knownMissingReservations.begin(),
                           admission.knownMissingReservations.end(), [&](const auto& reservation) {
                               return reservation.isValid() &&
                                      reservation.registryPath == registryPath;
                           });
    };
    std::map<std::string, NativeDeckRecoveryParentAdmission> seen;
    std::set<std::string> slugs;
    for (const NativeDeckRecoveryParentAdmission& admission : admissions) {
        auto earlier = seen.find(admission.authority.path);
        if (earlier != seen.end()) {
            if (earlier->second == admission) continue;
            return lifecycleFailure(Failure::recovery(
                "one recovery parent has conflicting remembered identities or reservations"));
        }
        seen.emplace(admission.authority.path, admission);
        auto inspection = inspectRecoveryParentAuthority(admission.authority);
        if (!inspection) return std::unexpected(inspection.error());
        switch (inspection->kind) {
            case NativeDeckParentInspection::Kind::present: {
                auto parent = openParent(admission.authority.path);
                if (!parent) return std::unexpected(parent.error());
                if (parent->identity.authority() != admission.authority) {
                    return lifecycleFailure(Failure::recovery(
                        "the remembered deck publication parent changed identity"));
                }
                auto lock = acquireParentLock(*parent);
                if (!lock) return std::unexpected(lock.error());
                auto reservations = pendingReservations(*parent, registryPath);
                if (!reservations) return std::unexpected(reservations.error());
                for (const auto& reservation : *reservations)
                    slugs.insert(reservation.slug);
                break;
            }
            case NativeDeckParentInspection::Kind::missing:
                if ((admission.knownMissingReservations.empty() &&
                     !admission.hasUnknownMissingReservations) ||
                    !knownValid(admission)) {
                    return lifecycleFailure(
                        Failure::recovery("the unavailable deck folder has invalid or mismatched "
                                          "saved reservations"));
                }
                for (const auto& reservation : admission.knownMissingReservations)
                    slugs.insert(reservation.slug);
                if (admission.hasUnknownMissingReservations &&
                    !allowUnknownMissingForRegisteredRead) {
                    return lifecycleFailure(Failure::recovery(
                        "An unfinished deck setup has an unavailable folder: " +
                        admission.authority.path +
                        ". New Deck and Add Deck are on hold because its reserved deck names are "
                        "unknown. Reconnect that folder, or review its pending setup and choose "
                        "Forget Pending Setup only if you no longer want it to finish."));
                }
                break;
            case NativeDeckParentInspection::Kind::blocked:
                if (!knownValid(admission)) {
                    return lifecycleFailure(
                        Failure::recovery("the blocked parent has invalid saved reservations"));
                }
                for (const auto& reservation : admission.knownMissingReservations)
                    slugs.insert(reservation.slug);
                if (!allowUnknownMissingForRegisteredRead) {
                    return lifecycleFailure(Failure::recovery(
                        "A pending setup folder cannot be checked: " + admission.authority.path +
                        ". New Deck and Add Deck are on hold. Restore access to the original "
                        "folder, then use Refresh Decks to review its pending setup. Other "
                        "available decks can still be opened."));
                }
                break;
        }
    }
    return slugs;
}

NativeDeckLifecycleResult<std::vector<NativeDeckPublicationReservation>> pendingReservations(
    const OpenParent& parent, const std::string& registryPath) {
    auto names = journalNames(parent);
    if (!names) return std::unexpected(names.error());
    auto snapshot = registrySnapshot(registryPath);
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<NativeDeckPublicationReservation> reservations;
    for (const std::string& name : *names) {
        const std::string path = childPath(parent.identity.path, name);
        auto evidence = readJournalEvidence(path, parent);
        if (!evidence) return std::unexpected(evidence.error());
        const Journal& journal = evidence->journal;
        if (auto valid =
                validatePublicationJournal(journal, path, parent.identity, snapshot->registryPath);
            !valid)
            return std::unexpected(valid.error());
        if (journal.phase == kPhasePreparing)
            return lifecycleFailure(Failure::recovery(std::string(kStillNeedsRecovery)));
        if (auto conflict = publicationConflict(journal, parent, *snapshot); !conflict)
            return std::unexpected(conflict.error());
        reservations.push_back(journal.reservation());
    }
    return reservations;
}

}  // namespace dudodozo::NativeDeckLifecycle

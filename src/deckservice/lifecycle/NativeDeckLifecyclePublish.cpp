// Publishing a new deck or copy from a private stage.
#include <algorithm>

#include <fcntl.h>

#include "deckservice/lifecycle/DeckSlugGrammar.h"
#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/Clock.h"
#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "platform/Text.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

namespace fs = platform::fs;
using Failure = NativeDeckLifecycleFailure;

constexpr std::string_view kHistoryRecordUnconfirmed =
    "The history setup record could not be confirmed. Its setup files were kept for recovery.";
constexpr std::string_view kWebLLMNeedsCommit =
    "Web-LLM creation requires its own initial Git commit";
constexpr std::string_view kWebLLMFirstCommit = "Web-LLM creation must be the deck's first commit";

// What a failed publication leaves for clean-up: the bare stage, or the last journal written;
// nothing at all when recovery must own what is there.
struct Cleanup {
    std::optional<std::string> stagePath;
    std::optional<std::pair<std::string, Journal>> journal;
    bool retain = false;
};

std::unexpected<Failure> keep(Cleanup& cleanup, Failure failure) {
    cleanup.retain = true;
    return std::unexpected(std::move(failure));
}

std::string lastComponent(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> sortedUnion(std::initializer_list<const std::vector<std::string>*> lists) {
    std::set<std::string> all;
    for (const auto* list : lists)
        all.insert(list->begin(), list->end());
    return std::vector<std::string>(all.begin(), all.end());
}

struct Names {
    std::string slug;
    std::string destinationLeaf;
};

// Step 9: the slug and the destination leaf, by the kind of publication.
NativeDeckLifecycleResult<Names> chooseNames(
    const PublishRequest& request, const std::string& base, const OpenParent& parent,
    const NativeDeckRegistrySnapshot& snapshot, const std::set<std::string>& registryReserved,
    const std::vector<NativeDeckPublicationReservation>& pending,
    const std::set<std::string>& occupied, const std::set<std::string>& reservedKeys) {
    if (!request.missingManagedDemoSnapshot && !request.exactDestinationLeaf) {
        auto slug = availablePublicationSlug(base, parent, occupied, reservedKeys);
        if (!slug) return std::unexpected(slug.error());
        return Names{*slug, *slug};
    }
    if (!request.missingManagedDemoSnapshot) {
        const std::string& leaf = *request.exactDestinationLeaf;
        if (!safeLeaf(leaf) || leaf.front() == '.' || leaf.size() > 255)
            return lifecycleFailure(Failure::invalidName("the copy folder name is invalid"));
        if (reservedKeys.contains(destinationKey(leaf))) {
            return lifecycleFailure(Failure::publication(
                "That folder name belongs to an unfinished deck setup. Choose a different name in "
                "Save a Copy, or restore the original folder and restart corvantis."));
        }
        auto status = fs::statAt(parent.fd(), leaf);
        if (status)
            return lifecycleFailure(
                Failure::destinationOccupied(childPath(parent.identity.path, leaf)));
        if (status.error().code != ENOENT) {
            return lifecycleFailure(
                Failure::publication("the chosen copy folder already exists or cannot be checked"));
        }
        auto slug = availableSlug(base, occupied);
        if (!slug) return std::unexpected(slug.error());
        return Names{*slug, leaf};
    }
    // Restore Demo Slideshow.
    const Failure demoChanged = Failure::publication(
        "The demo\u2019s folder or saved location changed. Use Refresh Decks and try Restore Demo "
        "Slideshow again.");
    std::optional<NativeManagedDemoLocation> location = request.managedDemoLocation;
    if (!location) location = NativeManagedDemoLocation::make(parent.identity.path, kHelpDeckSlug);
    if (!location) return lifecycleFailure(demoChanged);
    const std::string leaf = location->leaf();
    bool accepted =
        *request.missingManagedDemoSnapshot == snapshot && location->accepts(snapshot) &&
        base == kHelpDeckSlug && request.exactDestinationLeaf == leaf &&
        childPath(parent.identity.path, leaf) == location->path && !snapshot.entry(kHelpDeckSlug) &&
        !registryReserved.contains(kHelpDeckSlug) &&
        std::none_of(pending.begin(), pending.end(),
                     [](const auto& reservation) { return reservation.slug == kHelpDeckSlug; }) &&
        !reservedKeys.contains(destinationKey(leaf));
    if (accepted) {
        auto status = fs::statAt(parent.fd(), leaf);
        accepted = !status && status.error().code == ENOENT;
    }
    if (!accepted) return lifecycleFailure(demoChanged);
    return Names{kHelpDeckSlug, leaf};
}

// Writes the journal again and keeps the clean-up slot on the last journal written.
NativeDeckLifecycleResult<JournalWriteOutcome> rewrite(const Journal& journal,
                                                       const std::string& path,
                                                       const OpenParent& parent, Cleanup& cleanup) {
    auto written = writeJournal(journal, path, parent.fd());
    if (written) cleanup.journal = std::pair{path, journal};
    return written;
}

NativeDeckLifecycleResult<NativeDeckPublicationProof> publishLocked(const PublishRequest& request,
                                                                    Cleanup& cleanup) {
    // 1-7: the parent, the locks, the registry and what unfinished publications reserve.
    auto opened = openParent(request.parentRoot);
    if (!opened) return std::unexpected(opened.error());
    const OpenParent& parent = *opened;
    if (request.expectedParentAuthority &&
        parent.identity.authority() != *request.expectedParentAuthority) {
        return lifecycleFailure(
            Failure::recovery("the remembered deck publication parent changed identity"));
    }
    auto registryLock = acquireRegistryLifecycleLock(request.registryPath);
    if (!registryLock) return std::unexpected(registryLock.error());
    auto snapshot = registrySnapshot(request.registryPath);
    if (!snapshot) return std::unexpected(snapshot.error());
    const std::string& registryPath = snapshot->registryPath;
    auto admissions =
        recoveryParentAdmissionSnapshot(request.recoveryParents, request.recoveryParentAdmissions);
    if (!admissions) return std::unexpected(admissions.error());
    auto registryReserved = registryPendingReservations(*admissions, registryPath, false);
    if (!registryReserved) return std::unexpected(registryReserved.error());
    auto parentLock = acquireParentLock(parent);
    if (!parentLock) return std::unexpected(parentLock.error());
    auto pending = pendingReservations(parent, registryPath);
    if (!pending) return std::unexpected(pending.error());
    std::set<std::string> occupied(registryReserved->begin(), registryReserved->end());
    for (std::string& slug : snapshot->slugs())
        occupied.insert(std::move(slug));
    std::set<std::string> reservedKeys;
    for (const auto& reservation : *pending) {
        occupied.insert(reservation.slug);
        reservedKeys.insert(destinationKey(reservation.destinationLeaf));
    }

    // 8-10: names.
    auto base =
        DeckSlugGrammar::privatePublicationBase(request.displayName, request.exactDestinationLeaf);
    if (!base) return std::unexpected(base.error());
    auto names = chooseNames(request, *base, parent, *snapshot, *registryReserved, *pending,
                             occupied, reservedKeys);
    if (!names) return std::unexpected(names.error());
    auto transaction = newTransaction();
    if (!transaction) return lifecycleFailure(Failure::stage("cannot name the private stage"));
    const std::string leaf = stageLeaf(*transaction);
    const std::string stagePath = childPath(parent.identity.path, leaf);
    const std::string journalPath = childPath(parent.identity.path, journalLeaf(*transaction));
    const std::string destinationPath = childPath(parent.identity.path, names->destinationLeaf);

    // 11-12: the web-chat binding and the recovery parent record, before anything exists.
    std::optional<platform::Bytes> binding;
    if (request.webLLMBinding) {
        auto bytes = request.webLLMBinding(destinationPath);
        if (!bytes) return lifecycleFailure(Failure::publication(bytes.error()));
        if (bytes->size() > 16'384 || !request.webLLMSettlementWriter ||
            request.historyMessage.size() > 4096)
            return lifecycleFailure(
                Failure::stage("Web-LLM publication lacks bounded native settlement authority"));
        binding = std::move(*bytes);
    }
    if (request.recordRecoveryParent) {
        NativeDeckPublicationParentIntent intent{
            parent.identity.authority(),
            {registryPath, names->slug, *transaction, names->destinationLeaf}};
        if (auto recorded = request.recordRecoveryParent(intent); !recorded)
            return lifecycleFailure(Failure::publication(recorded.error()));
    }

    // 13-15: the stage, its identity, the preparing journal.
    if (auto made = fs::mkdirAt(parent.fd(), leaf, 0700); !made) {
        return lifecycleFailure(Failure::stage("cannot create the app-owned private stage: " +
                                               fs::errorText(made.error().code)));
    }
    if (auto synced = fs::syncDirectory(parent.fd()); !synced) {
        (void)fs::removeDirAt(parent.fd(), leaf);
        return lifecycleFailure(Failure::stage("cannot synchronize the private stage parent: " +
                                               fs::errorText(synced.error().code)));
    }
    cleanup.stagePath = stagePath;
    auto stage = optionalDirectDirectory(parent, leaf);
    if (!stage) return std::unexpected(stage.error());
    if (!*stage)
        return lifecycleFailure(Failure::recovery("the expected deck directory is missing"));
    const RootIdentity stageIdentity = **stage;

    Journal journal;
    journal.transaction = *transaction;
    journal.parent = parent.identity;
    journal.registryPath = registryPath;
    journal.slug = names->slug;
    journal.stageLeaf = leaf;
    journal.destinationLeaf = names->destinationLeaf;
    journal.deckDevice = stageIdentity.device;
    journal.deckInode = stageIdentity.inode;
    journal.webLLMBinding = binding;
    if (binding) journal.webLLMMessage = request.historyMessage;
    auto first = rewrite(journal, journalPath, parent, cleanup);
    if (!first) return std::unexpected(first.error());
    cleanup.stagePath.reset();
    if (*first == JournalWriteOutcome::parentSyncUncertain) {
        return keep(cleanup, Failure::publication(
                                 "the preparation intent was published but its parent sync is "
                                 "uncertain; recovery owns it"));
    }

    // 16-20: sources, runtime, derived files, verification.
    if (!request.populate)
        return lifecycleFailure(
            Failure::stage("private source initialization refused: no source initializer"));
    auto populated = request.populate(stagePath, names->slug);
    if (!populated) {
        const PopulateFailure& failure = populated.error();
        if (failure.cause)
            return lifecycleFailure(
                Failure::stage(std::string(NativeDeckCopyFailureCauses::rawValue(*failure.cause))));
        return lifecycleFailure(
            Failure::stage("private source initialization refused: " + failure.description));
    }
    auto sources =
        requireExistingRegularPaths(*populated, stagePath, "source initializer", &Failure::stage);
    if (!sources) return std::unexpected(sources.error());
    bool hasDeckSource = std::any_of(sources->begin(), sources->end(), [](const std::string& path) {
        std::string name = lastComponent(path);
        return name.starts_with("deck") && name.ends_with(".html");
    });
    if (!hasDeckSource)
        return lifecycleFailure(
            Failure::stage("the private stage contains no declared deck HTML source"));

    if (!request.runtime.adoptPrivateStage || !request.runtime.verifyCurrent)
        return lifecycleFailure(Failure::runtime("the runtime publisher is unavailable"));
    const NativeRuntimeRefreshOutcome adoption = request.runtime.adoptPrivateStage(
        request.kitRoot, stagePath, request.expectedReleaseManifestSHA256,
        request.runtimeStateRoot);
    if (!adoption.isProved())
        return lifecycleFailure(Failure::runtime("[" + adoption.code + "] " + adoption.detail));
    if (adoption.proof.deckRoot != stagePath)
        return lifecycleFailure(Failure::runtime("runtime adoption returned another private root"));

    if (!request.initializeDerived)
        return lifecycleFailure(
            Failure::derived("native derived initialization refused: no derived initializer"));
    auto derivedPaths = request.initializeDerived(stagePath);
    if (!derivedPaths)
        return lifecycleFailure(
            Failure::derived("native derived initialization refused: " + derivedPaths.error()));
    auto derived = requireExistingRegularPaths(*derivedPaths, stagePath,
                                               "native derived initializer", &Failure::derived);
    if (!derived) return std::unexpected(derived.error());
    bool hasNotes = std::any_of(derived->begin(), derived->end(), [](const std::string& path) {
        std::string name = lastComponent(path);
        return name.starts_with("notes-") && name.ends_with(".js");
    });
    if (!hasNotes)
        return lifecycleFailure(
            Failure::derived("native derived initialization produced no notes runtime"));

    const NativeRuntimeVerificationOutcome verification = request.runtime.verifyCurrent(
        request.kitRoot, stagePath, request.expectedReleaseManifestSHA256);
    if (!verification.isCurrent())
        return lifecycleFailure(
            Failure::runtime("[" + verification.code + "] " + verification.detail));
    if (verification.proof != adoption.proof.verification)
        return lifecycleFailure(
            Failure::runtime("the adopted runtime identity changed during native derivation"));
    auto runtimePaths = existingRegularPaths(adoption.proof.exactPaths, stagePath,
                                             "runtime publisher", &Failure::runtime);
    if (!runtimePaths) return std::unexpected(runtimePaths.error());

    // 21-22: exact paths, history paths, one deadline.
    const std::vector<std::string> exactPaths = sortedUnion({&*sources, &*derived, &*runtimePaths});
    std::vector<std::string> historySources = *sources;
    if (request.initialSourceHistoryPaths) {
        std::erase_if(historySources, [&](const std::string& path) {
            return !request.initialSourceHistoryPaths->contains(path);
        });
    }
    std::vector<std::string> historyPaths =
        sortedUnion({&historySources, &*derived, &*runtimePaths});
    std::erase_if(historyPaths, [&](const std::string& path) {
        return request.initialHistoryExcludedPaths.contains(path);
    });
    const Deadline deadline = platform::Clock::monotonicNow() + std::chrono::seconds(30);

    // 23-25: the first history, between two journal records that say whether git may be running.
    InitialHistoryOutcome history;
    if (request.recordInitialGitHistory) {
        journal.historyMayBeRunning = true;
        auto running = rewrite(journal, journalPath, parent, cleanup);
        if (!running) return keep(cleanup, running.error());
        if (*running != JournalWriteOutcome::durable)
            return keep(cleanup, Failure::publication(std::string(kHistoryRecordUnconfirmed)));

        std::optional<Failure> failed;
        auto recorded = recordInitialHistory(stagePath, historyPaths, request.historyMessage,
                                             deadline, parent.fd(), leaf, stageIdentity, !binding);
        if (!recorded) {
            if (recorded.error().kind == GitRunFailure::Kind::unsettled)
                return keep(cleanup, recorded.error().failure);
            failed = recorded.error().failure;
        } else {
            history = std::move(*recorded);
        }
        if (!failed && binding) {
            auto git = DeckGitExecutable::promptFree();
            if (history.initialHistory != NativeDeckInitialHistory::git ||
                DudodozoHistoryMode::undoOnly() || !git) {
                failed = Failure::history(std::string(kWebLLMNeedsCommit));
            } else {
                auto head = runOwnedGit({"rev-list", "--parents", "-n", "1", "HEAD"}, stagePath,
                                        *git, kInitialHistoryOutputBytes, deadline);
                if (!head) {
                    if (head.error().kind == GitRunFailure::Kind::unsettled)
                        return keep(cleanup, head.error().failure);
                    failed = head.error().failure;
                } else {
                    std::string text = platform::Text::fromScalars(platform::Text::toScalars(
                        std::string(head->standardOutput.begin(), head->standardOutput.end())));
                    std::vector<std::string> pieces;
                    std::size_t start = 0;
                    while (start < text.size()) {
                        std::size_t end = text.find_first_of(" \t\r\n\v\f", start);
                        if (end == std::string::npos) end = text.size();
                        if (end > start) pieces.push_back(text.substr(start, end - start));
                        start = end + 1;
                    }
                    if (head->status != 0 || pieces.size() != 1) {
                        failed = Failure::history(std::string(kWebLLMFirstCommit));
                    } else {
                        journal.webLLMCommit = pieces.front();
                    }
                }
            }
        }
        journal.historyMayBeRunning = false;
        journal.historyDiagnostic = history.privateDiagnostic;
        auto settled = rewrite(journal, journalPath, parent, cleanup);
        if (!settled || *settled != JournalWriteOutcome::durable) {
            if (failed) return keep(cleanup, *failed);
            if (!settled) return keep(cleanup, settled.error());
            return keep(cleanup, Failure::publication(std::string(kHistoryRecordUnconfirmed)));
        }
        if (failed) return std::unexpected(*failed);
    }

    // 26-29: the durability barrier, the history's promise, the stage and the destination.
    auto durable = synchronizeExactStage(parent.fd(), leaf, stageIdentity.device,
                                         stageIdentity.inode, exactPaths);
    if (!durable) return std::unexpected(durable.error());
    if (history.initialHistory == NativeDeckInitialHistory::unrecorded) {
        std::vector<DurableStageEntry> withoutGit = *durable;
        std::erase_if(withoutGit,
                      [](const DurableStageEntry& entry) { return entry.path == ".git"; });
        if (!history.treeBeforeAttempt || *history.treeBeforeAttempt != withoutGit) {
            return lifecycleFailure(
                Failure::history("corvantis couldn\u2019t confirm that history setup left the deck "
                                 "unchanged. The deck "
                                 "was not published. Try creating it again."));
        }
    }
    if (auto still = requireDirectoryIdentity(stagePath, stageIdentity.device, stageIdentity.inode);
        !still)
        return std::unexpected(still.error());
    auto abandon = [&](const Journal& expected) -> NativeDeckLifecycleResult<void> {
        if (auto abandoned =
                abandonOccupiedPreparation(journalPath, expected, parent, exactPaths, *durable);
            !abandoned) {
            cleanup.retain = true;
            return abandoned;
        }
        cleanup.journal.reset();
        cleanup.stagePath.reset();
        return {};
    };
    auto destination = publicationEntry(parent.fd(), names->destinationLeaf);
    if (!destination) return std::unexpected(destination.error());
    if (*destination) {
        if (auto abandoned = abandon(journal); !abandoned)
            return std::unexpected(abandoned.error());
        return lifecycleFailure(Failure::destinationOccupied(destinationPath));
    }

    // 30-31: the ready journal, then convergence.
    journal.exactPaths = exactPaths;
    journal.durableTree = *durable;
    journal.history = history.initialHistory;
    journal.phase = std::string(kPhaseRenamed);
    if (auto fits = encodedJournal(journal); !fits) return std::unexpected(fits.error());
    journal.phase = std::string(kPhaseReady);
    auto ready = rewrite(journal, journalPath, parent, cleanup);
    if (!ready) return std::unexpected(ready.error());
    if (*ready != JournalWriteOutcome::durable) {
        return keep(cleanup, Failure::publication(
                                 "the ready publication intent is visible but its parent sync is "
                                 "uncertain; recovery owns it"));
    }
    const Journal readyJournal = journal;
    auto proof = converge(journalPath, request.registryPath, journal, parent,
                          request.webLLMSettlementWriter, [&] { return abandon(readyJournal); });
    if (!proof) {
        if (cleanup.journal) cleanup.retain = true;
        return std::unexpected(proof.error());
    }
    return proof;
}

}  // namespace

NativeDeckLifecycleResult<NativeDeckPublicationProof> publishPrivateStage(
    const PublishRequest& request) {
    Cleanup cleanup;
    auto proof = publishLocked(request, cleanup);
    if (!proof) cleanupFailedPreparation(cleanup.journal, cleanup.stagePath, cleanup.retain);
    return proof;
}

}  // namespace dudodozo::NativeDeckLifecycle

// Registering an existing deck folder, and removing a registration.
#include <algorithm>

#include "deckservice/lifecycle/DeckSlugGrammar.h"
#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

using Failure = NativeDeckLifecycleFailure;

NativeDeckLifecycleResult<void> keepFeedbackOutOfGit(const std::string& deckPath, bool protects) {
    if (protects && !DeckGitPathPolicy::ensurePrivateGitExclusions(deckPath, {})) {
        return lifecycleFailure(Failure::registry(
            "corvantis couldn\u2019t keep its feedback files out of Git in this folder. Check the "
            "folder\u2019s history setup and try Open Deck again."));
    }
    return {};
}

NativeDeckLifecycleResult<NativeDeckRegistrySnapshot> registerSlug(
    const std::string& registryPath, const std::string& slug, const std::string& deckPath,
    const NativeDeckRegistrySnapshot& expected) {
    auto registered = NativeDeckRegistry(registryPath).registerDeck(slug, deckPath, expected);
    if (!registered) return lifecycleFailure(registryFailure(registered.error()));
    return std::move(*registered);
}

}  // namespace

NativeDeckLifecycleResult<NativeDeckRegistrationProof> registerExisting(
    const RegisterRequest& request) {
    auto canonical = canonicalDirectory(
        request.deckPath, Failure::registry("the selected deck is not one real directory"));
    if (!canonical) return std::unexpected(canonical.error());
    auto lock = acquireRegistryLifecycleLock(request.registryPath);
    if (!lock) return std::unexpected(lock.error());
    auto admissions =
        recoveryParentAdmissionSnapshot(request.recoveryParents, request.recoveryParentAdmissions);
    if (!admissions) return std::unexpected(admissions.error());
    std::vector<NativeDeckParentAuthority> authorities;
    for (const auto& admission : *admissions)
        authorities.push_back(admission.authority);
    if (auto available = validateRecoveryParentAvailability(authorities); !available)
        return std::unexpected(available.error());
    auto snapshot = registrySnapshot(request.registryPath);
    if (!snapshot) return std::unexpected(snapshot.error());
    if (auto pending = refusePendingPublicationDestination(*canonical, *admissions, *snapshot);
        !pending)
        return std::unexpected(pending.error());

    if (request.managedDemo) {
        auto reserved = registryPendingReservations(*admissions, snapshot->registryPath, false);
        if (!reserved) return std::unexpected(reserved.error());
        auto slugs = snapshot->slugs();
        bool accepted = request.managedDemo->expected == *snapshot &&
                        request.displayName == kHelpDeckSlug &&
                        *canonical == request.managedDemo->managedRoot &&
                        std::find(slugs.begin(), slugs.end(), kHelpDeckSlug) == slugs.end() &&
                        !reserved->contains(kHelpDeckSlug);
        if (!accepted) {
            return lifecycleFailure(Failure::registry(
                "The demo\u2019s saved location changed. Use Refresh Decks before restoring it."));
        }
        if (auto excluded = keepFeedbackOutOfGit(*canonical, request.protectsPrivateFeedback);
            !excluded)
            return std::unexpected(excluded.error());
        auto written = registerSlug(request.registryPath, kHelpDeckSlug, *canonical, *snapshot);
        if (!written) return std::unexpected(written.error());
        return NativeDeckRegistrationProof{kHelpDeckSlug, *canonical, true, std::move(*written)};
    }

    std::vector<NativeDeckRegistryEntry> entries = snapshot->entries;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return pathLess(a.slug, b.slug); });
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const auto& entry) { return entry.canonicalRoot == *canonical; });
    if (found != entries.end()) {
        auto reserved = registryPendingReservations(*admissions, snapshot->registryPath, true);
        if (!reserved) return std::unexpected(reserved.error());
        if (reserved->contains(found->slug)) {
            return lifecycleFailure(Failure::recovery(
                "This deck still has an unfinished setup. Restore its original folder and restart "
                "corvantis before opening it."));
        }
        if (auto excluded = keepFeedbackOutOfGit(*canonical, request.protectsPrivateFeedback);
            !excluded)
            return std::unexpected(excluded.error());
        return NativeDeckRegistrationProof{found->slug, *canonical, false, *snapshot};
    }

    auto reserved = registryPendingReservations(*admissions, snapshot->registryPath, false);
    if (!reserved) return std::unexpected(reserved.error());
    std::string base = DeckSlugGrammar::slugify(request.displayName);
    if (base.empty()) {
        return lifecycleFailure(
            Failure::invalidName("the selected folder name has no usable letters or numbers"));
    }
    std::set<std::string> occupied(reserved->begin(), reserved->end());
    for (std::string& slug : snapshot->slugs())
        occupied.insert(std::move(slug));
    auto slug = availableSlug(base, occupied);
    if (!slug) return std::unexpected(slug.error());
    if (auto excluded = keepFeedbackOutOfGit(*canonical, request.protectsPrivateFeedback);
        !excluded)
        return std::unexpected(excluded.error());
    auto written = registerSlug(request.registryPath, *slug, *canonical, *snapshot);
    if (!written) return std::unexpected(written.error());
    return NativeDeckRegistrationProof{*slug, *canonical, true, std::move(*written)};
}

NativeDeckLifecycleResult<NativeDeckRegistrySnapshot> removeRegistration(
    const std::string& slug, const std::string& registryPath,
    const NativeDeckRegistrySnapshot& expected) {
    auto removed = NativeDeckRegistry(registryPath).remove(slug, expected);
    if (!removed) return lifecycleFailure(registryFailure(removed.error()));
    return std::move(*removed);
}

}  // namespace dudodozo::NativeDeckLifecycle

// NativeDeckLifecycle: new decks and copies are built in an owner-only private stage beside their
// destination, get the runtime, their derived files and a first git commit there, are flushed to
// disk, and appear by one exclusive rename recorded in a publication journal; they are then
// registered in the deck registry. Existing deck folders are registered, and at start-up every
// publication an interruption left behind is finished, abandoned or reported for review.
//
// Every operation is static, synchronous and runs on its caller's thread (the document
// coordinator's serial queue); none lets an error escape: each answers a proof or a
// NativeDeckLifecycleFailure. Lock order, everywhere: the registry lifecycle lock, then a parent
// folder's publication lock, then the recovery parent inventory's lock; all exclusive, waited for
// without time-out, so work on one registry is serialised across threads and processes.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deckservice/lifecycle/NativeDeckLifecycleFailure.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "deckservice/lifecycle/NativeDeckLifecycleRecords.h"
#include "deckservice/lifecycle/NativeDeckLifecycleRuntime.h"
#include "deckservice/lifecycle/NativeManagedDemoLocation.h"
#include "store/deck/NativeDeckRegistry.h"

namespace dudodozo::NativeDeckLifecycle {

// ---- Parent folders -----------------------------------------------------------------------------

// Pins a chosen folder: canonical path, device and inode of a directory the effective user owns
// and neither group nor others may write.
NativeDeckLifecycleResult<NativeDeckParentAuthority> captureParentAuthority(
    const std::string& parentRoot);

// Classifies a remembered parent: present with the same identity, missing beneath an intact
// ancestry, or blocked (another identity, or it cannot be examined). A malformed authority fails.
NativeDeckLifecycleResult<NativeDeckParentInspection> inspectRecoveryParentAuthority(
    const NativeDeckParentAuthority& authority);

// The inspection reduced to present or missing; a blocked parent fails.
NativeDeckLifecycleResult<NativeDeckParentAvailability> observeParentAuthority(
    const NativeDeckParentAuthority& authority);

// Runs body under the registry lifecycle lock; the body does not run when the lock cannot be
// taken.
NativeDeckLifecycleResult<void> withMissingRecoveryClaimDismissalLock(
    const std::string& registryPath, const std::function<NativeDeckLifecycleResult<void>()>& body);

// ---- Slugs -------------------------------------------------------------------------------------

// The base shortened to leave room for "-" and the number (at least one character kept), trailing
// dashes removed, then "-" and the number.
std::string collisionSlug(const std::string& base, int number);

// The base, or its first collision form (2 to 10001) not in occupied; registry failure when none
// is left.
NativeDeckLifecycleResult<std::string> availableSlug(const std::string& base,
                                                     const std::set<std::string>& occupied);

// As availableSlug, but a candidate is also skipped when its destination key is reserved or
// anything (or an error) answers a look-up of its name in the parent; publication failure when
// none is left. The answer is both the slug and the folder name.
NativeDeckLifecycleResult<std::string> availablePublicationSlug(
    const std::string& base, const OpenParent& parent, const std::set<std::string>& occupied,
    const std::set<std::string>& reservedDestinationKeys);

// ---- Recovery of interrupted publications
// ---------------------------------------------------------

struct RecoverRequest {
    std::string parentRoot;
    std::string registryPath;
    // The identity the parent must still have, when it is a remembered one.
    std::optional<NativeDeckParentAuthority> expectedParentAuthority;
    WebLLMSettlementWriter webLLMSettlementWriter;
    // Receives each publication that needs the user.
    std::function<void(const NativeDeckPublicationRecoveryIssue&)> onUnresolved;
};

// Settles one parent folder, under both locks: abandons publications that never got past
// "preparing", converges those whose deck is intact, reports the first that needs the user (and
// leaves it and every later one untouched), removes empty unjournaled stages. Answers the
// publications it finished, in order.
NativeDeckLifecycleResult<std::vector<NativeDeckPublicationProof>> recoverPublications(
    const RecoverRequest& request);

// The first unsettled publication of the parent, as Review Pending Setup shows it; changes
// nothing.
NativeDeckLifecycleResult<std::vector<NativeDeckPublicationRecoveryIssue>> inspectPublicationIssues(
    const std::string& parentRoot, const std::string& registryPath,
    const NativeDeckParentAuthority& expectedParentAuthority);

// Forget Pending Setup: removes only the journal of a changed, published but unregistered deck,
// while everything the offer shows still holds. No deck file is touched.
NativeDeckLifecycleResult<void> forgetChangedPublication(
    const NativeDeckPublicationForgetOffer& offer);

// ---- Registering an existing deck
// ------------------------------------------------------------------

struct RegisterRequest {
    std::string displayName;
    std::string deckPath;
    std::string registryPath;
    // Present when the re-created help deck is registered as "starter".
    std::optional<NativeManagedDemoRegistration> managedDemo;
    // At most one of the two: the remembered parents, or their admissions.
    RecoveryParentsSupplier recoveryParents;
    RecoveryAdmissionsSupplier recoveryParentAdmissions;
    // Keep the deck's private feedback files out of its git first.
    bool protectsPrivateFeedback = false;
};

// Adds an existing deck folder to the registry without writing into it (except git exclusions on
// request): under the registry lifecycle lock, refused while a pending publication claims the
// folder or its slug; a folder already registered answers its slug with nothing written.
NativeDeckLifecycleResult<NativeDeckRegistrationProof> registerExisting(
    const RegisterRequest& request);

// Removes a registry entry against the snapshot the caller read. Takes no lifecycle lock.
NativeDeckLifecycleResult<NativeDeckRegistrySnapshot> removeRegistration(
    const std::string& slug, const std::string& registryPath,
    const NativeDeckRegistrySnapshot& expected);

// ---- Publishing a new deck or copy -------------------------------------------------------------

// Why populating a stage failed: a Save a Copy cause, or any other error's text.
struct PopulateFailure {
    std::optional<NativeDeckCopyFailureCause> cause;
    std::string description;
};

struct PublishRequest {
    std::string displayName;
    std::string parentRoot;
    std::string registryPath;
    std::string kitRoot;
    std::string expectedReleaseManifestSHA256;
    // The root of the runtime publisher's control folders; none: the publisher's default.
    std::optional<std::string> runtimeStateRoot;
    std::string historyMessage;
    std::optional<NativeDeckParentAuthority> expectedParentAuthority;
    // The folder name the user chose (Save a Copy, the demo); otherwise the slug names the folder.
    std::optional<std::string> exactDestinationLeaf;
    // Present only when the missing help deck is put back: the snapshot that decision rests on.
    std::optional<NativeDeckRegistrySnapshot> missingManagedDemoSnapshot;
    std::optional<NativeManagedDemoLocation> managedDemoLocation;
    std::set<std::string> initialHistoryExcludedPaths;
    std::optional<std::set<std::string>> initialSourceHistoryPaths;
    bool recordInitialGitHistory = true;
    // A deck made from a web-chat turn: the turn's binding bytes for the future deck path.
    std::function<std::expected<platform::Bytes, std::string>(const std::string&)> webLLMBinding;
    WebLLMSettlementWriter webLLMSettlementWriter;
    // Stores the parent and reservation durably before anything is created.
    std::function<std::expected<void, std::string>(const NativeDeckPublicationParentIntent&)>
        recordRecoveryParent;
    RecoveryParentsSupplier recoveryParents;
    RecoveryAdmissionsSupplier recoveryParentAdmissions;
    // Writes the deck's source files into the stage (stage path, slug) and answers their paths.
    std::function<std::expected<std::vector<std::string>, PopulateFailure>(const std::string&,
                                                                           const std::string&)>
        populate;
    // Writes the derived notes files into the stage and answers their paths.
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string&)>
        initializeDerived;
    // The runtime publisher's adoption and verification.
    RuntimePublisher runtime;
};

// The one way a new deck folder comes into being: built in an owner-only private stage beside its
// destination (sources, runtime, derived files, first git commit, every file flushed), each step
// recorded in the publication journal, then renamed exclusively into place and registered. At
// every moment the parent holds nothing of the deck, a stage described by a journal, or the
// published folder; a failure removes what it made unless recovery must own it.
NativeDeckLifecycleResult<NativeDeckPublicationProof> publishPrivateStage(
    const PublishRequest& request);

}  // namespace dudodozo::NativeDeckLifecycle

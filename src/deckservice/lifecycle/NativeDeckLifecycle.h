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
#include "deckservice/lifecycle/NativeDeckLifecycleRecords.h"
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

}  // namespace dudodozo::NativeDeckLifecycle

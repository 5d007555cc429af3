// NativeDeckRecoveryParentInventory: the application's list of parent folders that may hold
// unfinished publications, so that start-up recovery finds them even outside the default decks
// folder. One JSON file beside the deck registry (the registry path + ".native-publication-
// parents.json") with its own lock file ("… .lock"); every operation opens the state folder, takes
// the lock, reads the whole list, writes at most once (a candidate renamed over the file) and
// lets go.
//
// Static functions, synchronous, on the caller's thread (the document coordinator's queue). The
// inventory lock is always the innermost lock: callers may hold the registry lifecycle lock and a
// parent lock, and nothing is locked while it is held.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deckservice/lifecycle/NativeDeckLifecycleRecords.h"
#include "platform/Json.h"

namespace dudodozo {

// One remembered parent and, when known, the publication about to land in it. Claims are matched
// by their whole value, never by id alone.
struct NativeDeckRecoveryParentClaim {
    std::string id;
    NativeDeckParentAuthority authority;
    std::optional<NativeDeckPublicationReservation> reservation;
    bool operator==(const NativeDeckRecoveryParentClaim&) const = default;
};

struct NativeDeckRecoveryParentInventoryFailure {
    enum class Kind {
        unavailable,  // "native-deck-recovery-inventory-unavailable"
        invalid,      // "native-deck-recovery-inventory-invalid"
        changed,      // "native-deck-recovery-parent-changed"
    };
    Kind kind = Kind::unavailable;
    std::string detail;

    static NativeDeckRecoveryParentInventoryFailure unavailable(std::string detail) {
        return {Kind::unavailable, std::move(detail)};
    }
    static NativeDeckRecoveryParentInventoryFailure invalid(std::string detail) {
        return {Kind::invalid, std::move(detail)};
    }
    static NativeDeckRecoveryParentInventoryFailure changed(std::string detail) {
        return {Kind::changed, std::move(detail)};
    }
    std::string_view code() const;
    // "[" + code + "] " + detail.
    std::string description() const;
    bool operator==(const NativeDeckRecoveryParentInventoryFailure&) const = default;
};

// The description: for logs and test output.
std::ostream& operator<<(std::ostream& out,
                         const NativeDeckRecoveryParentInventoryFailure& failure);

template <class T = void>
using NativeDeckRecoveryParentInventoryResult =
    std::expected<T, NativeDeckRecoveryParentInventoryFailure>;

// The remembered parents with their present state.
struct NativeDeckRecoveryParentBatch {
    std::vector<NativeDeckParentAuthority> parents;         // present, the default parent included
    std::vector<NativeDeckParentAuthority> missingParents;  // definitely gone
    std::vector<NativeDeckRecoveryParentClaim> claims;      // every stored claim, in file order
    std::vector<NativeDeckBlockedRecoveryParent> blockedParents;

    // One admission per parent of parents, then missingParents, then blockedParents: the
    // reservations its claims carry, unknown when it has no claim or a claim without one.
    std::vector<NativeDeckRecoveryParentAdmission> publicationAdmissions() const;
    bool operator==(const NativeDeckRecoveryParentBatch&) const = default;
};

namespace NativeDeckRecoveryParentInventory {

inline constexpr std::string_view kInventorySuffix = ".native-publication-parents.json";

// The inventory path of a registry: its path followed by kInventorySuffix.
std::string inventoryPath(const std::string& registryPath);

// Remembers the parent (whose folder must still have this identity) with an optional
// reservation; each call adds one claim.
NativeDeckRecoveryParentInventoryResult<NativeDeckRecoveryParentClaim> remember(
    const NativeDeckParentAuthority& authority,
    const std::optional<NativeDeckPublicationReservation>& reservation,
    const std::string& inventoryPath);
NativeDeckRecoveryParentInventoryResult<NativeDeckRecoveryParentClaim> remember(
    const NativeDeckPublicationParentIntent& intent, const std::string& inventoryPath);
// Pins the folder first, then remembers it without a reservation.
NativeDeckRecoveryParentInventoryResult<NativeDeckRecoveryParentClaim> rememberParentRoot(
    const std::string& parentRoot, const std::string& inventoryPath);

// The remembered parents and the default one, each inspected; nothing is written.
NativeDeckRecoveryParentInventoryResult<NativeDeckRecoveryParentBatch> pending(
    const std::string& defaultParentRoot, const std::string& inventoryPath);

// Removes the stored claims equal to the given ones, once recovery settled their publications;
// refused (nothing written) while one of them names a missing or changed parent.
NativeDeckRecoveryParentInventoryResult<void> retireRecovered(
    const std::vector<NativeDeckRecoveryParentClaim>& claims, const std::string& inventoryPath);

// At the user's request, removes the claims of one parent that is definitely gone, under the
// registry lifecycle lock.
NativeDeckRecoveryParentInventoryResult<void> dismissMissingClaims(
    const std::vector<NativeDeckRecoveryParentClaim>& claims, const std::string& registryPath,
    const std::string& inventoryPath);

}  // namespace NativeDeckRecoveryParentInventory
}  // namespace dudodozo

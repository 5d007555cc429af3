// The values passed between the steps of a native enrollment (a deck taken over by the native
// deck service) and two small admission rules beside the runtime-sync lock: the operation-log
// quiescence an enrollment requires, and the failure of the help-deck restore boundary.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "store/deck/DeckReceiptStore.h"
#include "store/deck/DeckWebTurnAdmission.h"

namespace dudodozo {

// What the help-deck restore waits for ("an interrupted content transaction could not be
// recovered", a runtime-sync refusal, ...).
struct CoordinatorHelpRestoreBoundaryFailure {
    std::string detail;
    // "Demo restore is waiting for safe deck recovery: <detail>".
    std::string description() const;
    bool operator==(const CoordinatorHelpRestoreBoundaryFailure&) const = default;
};

struct CoordinatorAdoptionProof {
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::string materialRevision;
    std::string durableTopologyRevision;
    bool operator==(const CoordinatorAdoptionProof&) const = default;
};

struct CoordinatorNativeEnrollmentInventory {
    CoordinatorAdoptionProof proof;
    std::map<std::string, std::string> material;  // relative key -> material
    std::map<std::string, std::string> topology;  // relative path -> "missing", "directory", ...
    std::optional<DeckReceiptStore::NativeEnrollmentNamespaceSnapshot> receipts;

    // Succeeds only while the deck's operation log is empty: its folder is "missing" or a
    // "directory" and nothing below it is listed. On failure the admission failure `conflict`.
    std::expected<void, DeckWebTurnAdmission::Failure> requireOperationWALQuiescence() const;

    bool operator==(const CoordinatorNativeEnrollmentInventory&) const = default;
};

struct CoordinatorNativeEnrollmentTopologyTransition {
    CoordinatorAdoptionProof before;
    CoordinatorAdoptionProof after;
    DeckReceiptStore::NativeEnrollmentPublication publication;
    bool operator==(const CoordinatorNativeEnrollmentTopologyTransition&) const = default;
};

}  // namespace dudodozo

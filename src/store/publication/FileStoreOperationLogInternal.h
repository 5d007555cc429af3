// The steps of FileStoreOperationLog that only its own source files (and their tests) use; not part
// of the store's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/publication/FileStoreOperationLog.h"

namespace dudodozo::FileStore {

inline constexpr std::string_view retirementMarkerKind = "dudodozo-operation-handoff-retirement";

// REQUIRES: the store lock is held.
bool retireOperationWALWithCertificatesLocked(
    const std::string& deckPath, const OperationWALAuthority& recipe,
    const std::vector<OperationHandoffCertificateAuthority>& expectedCertificates,
    bool allowReceiptAuthorizedMissingCertificates);

// Unique leaves, every certificate of recipe's operation, and phases {}, {source},
// {residual} or {source, derived}.
bool validOperationHandoffCertificateSet(
    const std::vector<OperationHandoffCertificateAuthority>& certificates,
    const OperationWALAuthority& recipe);

// The record is a marker for exactly this recipe, these certificates (in any order) and this
// leaf, and names its own node.
bool operationHandoffRetirementMarkerMatches(
    const OperationWALRegularRecord& record, const OperationWALAuthority& recipe,
    const std::vector<OperationHandoffCertificateAuthority>& certificates, const std::string& leaf);

// Publishes the marker, or re-validates the one present; answers its identity when a
// matching marker is durably in place. An existing marker that does not match is never
// replaced. REQUIRES: the store lock is held; directory is the bound operations folder.
std::optional<StableRegularIdentity> ensureOperationHandoffRetirementMarker(
    const std::string& deckPath, const MutationRootAuthority& rootAuthority,
    const OperationWALDirectoryHandle& directory, const OperationWALAuthority& recipe,
    const std::vector<OperationHandoffCertificateAuthority>& certificates);

}  // namespace dudodozo::FileStore

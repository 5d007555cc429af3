#include "coordinator/fenced/CoordinatorNativeEnrollment.h"

#include "store/FileStore.h"

namespace dudodozo {

std::string CoordinatorHelpRestoreBoundaryFailure::description() const {
    return "Demo restore is waiting for safe deck recovery: " + detail;
}

std::expected<void, DeckWebTurnAdmission::Failure>
CoordinatorNativeEnrollmentInventory::requireOperationWALQuiescence() const {
    const std::string folder(FileStore::operationWALDirectoryName);
    auto entry = topology.find(folder);
    if (entry == topology.end() || (entry->second != "missing" && entry->second != "directory")) {
        return std::unexpected(DeckWebTurnAdmission::Failure::conflict);
    }
    const std::string inside = folder + "/";
    auto next = topology.lower_bound(inside);
    if (next != topology.end() && next->first.starts_with(inside)) {
        return std::unexpected(DeckWebTurnAdmission::Failure::conflict);
    }
    return {};
}

}  // namespace dudodozo

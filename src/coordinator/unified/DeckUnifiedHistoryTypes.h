// The authored state of one path in a unified-history step, and the derived outcome of a step:
// plain values, shared by the coordinator's derivation and the unified-history writer plan
// (DeckUnifiedHistoryWriterPlan).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "store/history/DeckContentOperationWALV3.h"

namespace dudodozo {

// file(bytes) when the path holds exactly these bytes after the step; absent when it is removed.
struct DeckUnifiedHistoryAuthoredState {
    std::optional<platform::Bytes> bytes;

    static DeckUnifiedHistoryAuthoredState file(platform::Bytes bytes) {
        return {std::move(bytes)};
    }
    static DeckUnifiedHistoryAuthoredState absent() { return {}; }
    bool isAbsent() const { return !bytes.has_value(); }
    bool operator==(const DeckUnifiedHistoryAuthoredState&) const = default;
};

// succeeded(path to state), or failed with the derivation failure recorded in the write-ahead
// record (the write lands without derived outputs). Exactly one of the two is set.
struct DeckUnifiedHistoryDerivedOutcome {
    std::optional<std::map<std::string, DeckUnifiedHistoryAuthoredState>> succeeded;
    std::optional<DeckContentWALDerivedFailure> failed;
    bool operator==(const DeckUnifiedHistoryDerivedOutcome&) const = default;
};

}  // namespace dudodozo

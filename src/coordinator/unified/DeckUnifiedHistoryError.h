// The failures of the unified history handles: the session's own two, the writer plan's, and the
// one error that carries any failure these handles pass on unchanged (the history store's, its
// managed authority's, a folder the store could not create, the wire's, the write-ahead record's).
// The coordinator core reads the carried failure to name a refusal's cause.
//
// Plain values; any thread.
#pragma once

#include <string>
#include <variant>

#include "coordinator/unified/DeckUnifiedHistoryWire.h"
#include "platform/Error.h"
#include "store/history/DeckContentOperationWALV3.h"
#include "store/txhistory/DeckTransactionHistoryStore.h"
#include "store/txhistory/DeckTransactionManagedManifest.h"

namespace dudodozo {

struct DeckUnifiedHistorySessionFailure {
    enum class Kind { sourceUnavailable, stateUnavailable };
    Kind kind = Kind::stateUnavailable;
    std::string detail;  // sourceUnavailable only

    static DeckUnifiedHistorySessionFailure sourceUnavailable(std::string detail) {
        return {Kind::sourceUnavailable, std::move(detail)};
    }
    static DeckUnifiedHistorySessionFailure stateUnavailable() {
        return {Kind::stateUnavailable, {}};
    }
    // "unified history source is unavailable: <detail>", "unified history capability state is
    // unavailable".
    std::string description() const;
    bool operator==(const DeckUnifiedHistorySessionFailure&) const = default;
};

struct DeckUnifiedHistoryWriterPlanFailure {
    enum class Kind {
        unmanagedSourcePath,
        missingPredecessor,
        legacyByteOnlyPredecessor,
        unconstrainedPredecessor,
        missingCreationAuthority,
        invalidCreationAuthority,
        invalidDeletion,
        duplicateTarget,
        invalidDerivedOverlap,
        emptySourceSurgery,
        selectedSourceAuthorityMismatch,
        selectedSourceDeletion,
    };
    Kind kind = Kind::emptySourceSurgery;
    // The path to blame; "<authority>" for a malformed managed list, "<value>" for a creation
    // authority its constructor refused; empty for the three cases without a path.
    std::string path;

    static DeckUnifiedHistoryWriterPlanFailure at(Kind kind, std::string path) {
        return {kind, std::move(path)};
    }
    static DeckUnifiedHistoryWriterPlanFailure of(Kind kind) { return {kind, {}}; }
    // "unified history predecessor is missing: <path>" and the like.
    std::string description() const;
    bool operator==(const DeckUnifiedHistoryWriterPlanFailure&) const = default;
};

// "invalid source path", ... : the managed authority's rules have no texts of their own.
std::string description(DeckTransactionManagedAuthorityFailure failure);

struct DeckUnifiedHistoryError {
    std::variant<DeckUnifiedHistorySessionFailure, DeckTransactionHistoryFailure,
                 DeckTransactionManagedAuthorityFailure, platform::Error,
                 DeckUnifiedHistoryWireFailure, DeckUnifiedHistoryWriterPlanFailure,
                 DeckContentOperationWALV3Failure>
        value;

    DeckUnifiedHistoryError(DeckUnifiedHistorySessionFailure f) : value(std::move(f)) {}
    DeckUnifiedHistoryError(DeckTransactionHistoryFailure f) : value(std::move(f)) {}
    DeckUnifiedHistoryError(DeckTransactionManagedAuthorityFailure f) : value(f) {}
    DeckUnifiedHistoryError(platform::Error f) : value(std::move(f)) {}
    DeckUnifiedHistoryError(DeckUnifiedHistoryWireFailure f) : value(f) {}
    DeckUnifiedHistoryError(DeckUnifiedHistoryWriterPlanFailure f) : value(std::move(f)) {}
    DeckUnifiedHistoryError(DeckContentOperationWALV3Failure f) : value(f) {}
    static DeckUnifiedHistoryError from(const DeckTransactionHistoryOpenFailure& failure);

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    // The history store is switched off for the deck.
    bool isStoreDisabled() const;
    // The failing component's own text.
    std::string description() const;
};

template <class T>
using UnifiedHistoryResult = std::expected<T, DeckUnifiedHistoryError>;

}  // namespace dudodozo

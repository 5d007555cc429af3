#include "coordinator/unified/DeckUnifiedHistoryError.h"

namespace dudodozo {

std::string DeckUnifiedHistorySessionFailure::description() const {
    if (kind == Kind::sourceUnavailable) return "unified history source is unavailable: " + detail;
    return "unified history capability state is unavailable";
}

std::string DeckUnifiedHistoryWriterPlanFailure::description() const {
    using K = Kind;
    switch (kind) {
        case K::unmanagedSourcePath:
            return "unified history source path is unmanaged: " + path;
        case K::missingPredecessor:
            return "unified history predecessor is missing: " + path;
        case K::legacyByteOnlyPredecessor:
            return "unified history predecessor has no permission authority: " + path;
        case K::unconstrainedPredecessor:
            return "unified history predecessor is unconstrained: " + path;
        case K::missingCreationAuthority:
            return "unified history creation authority is missing: " + path;
        case K::invalidCreationAuthority:
            return "unified history creation authority is invalid: " + path;
        case K::invalidDeletion:
            return "unified history deletion has no exact predecessor: " + path;
        case K::duplicateTarget:
            return "unified history target is duplicated: " + path;
        case K::invalidDerivedOverlap:
            return "unified history derived overlap has no written source target: " + path;
        case K::emptySourceSurgery:
            return "unified history source surgery is empty";
        case K::selectedSourceAuthorityMismatch:
            return "unified history selected-source authority changed";
        case K::selectedSourceDeletion:
            return "unified history cannot delete the selected source";
    }
    return "unified history writer plan failed";
}

std::string description(DeckTransactionManagedAuthorityFailure failure) {
    switch (failure) {
        case DeckTransactionManagedAuthorityFailure::invalidSource:
            return "managed authority has an invalid selected source";
        case DeckTransactionManagedAuthorityFailure::invalidNotePath:
            return "managed authority has an invalid presenter note path";
        case DeckTransactionManagedAuthorityFailure::invalidAssetPath:
            return "managed authority has an invalid asset path";
        case DeckTransactionManagedAuthorityFailure::invalidFeedbackPath:
            return "managed authority has an invalid feedback path";
        case DeckTransactionManagedAuthorityFailure::duplicatePath:
            return "managed authority names a path twice";
        case DeckTransactionManagedAuthorityFailure::oversizedAuthority:
            return "managed authority has too many paths";
    }
    return "managed authority is invalid";
}

DeckUnifiedHistoryError DeckUnifiedHistoryError::from(
    const DeckTransactionHistoryOpenFailure& failure) {
    if (auto history = std::get_if<DeckTransactionHistoryFailure>(&failure)) return *history;
    return std::get<platform::Error>(failure);
}

bool DeckUnifiedHistoryError::isStoreDisabled() const {
    auto store = as<DeckTransactionHistoryFailure>();
    return store && store->kind == DeckTransactionHistoryFailure::Kind::disabled;
}

std::string DeckUnifiedHistoryError::description() const {
    struct Visitor {
        std::string operator()(const DeckUnifiedHistorySessionFailure& f) const {
            return f.description();
        }
        std::string operator()(const DeckTransactionHistoryFailure& f) const {
            return f.description();
        }
        std::string operator()(DeckTransactionManagedAuthorityFailure f) const {
            return dudodozo::description(f);
        }
        std::string operator()(const platform::Error& f) const { return f.message; }
        std::string operator()(DeckUnifiedHistoryWireFailure f) const {
            switch (f) {
                case DeckUnifiedHistoryWireFailure::invalidPublicState:
                    return "unified history public state is invalid";
                case DeckUnifiedHistoryWireFailure::invalidCommandShape:
                    return "unified history command shape is invalid";
                case DeckUnifiedHistoryWireFailure::invalidCommandIdentity:
                    return "unified history command identity is invalid";
                case DeckUnifiedHistoryWireFailure::invalidCurrentManifest:
                    return "unified history current manifest is invalid";
            }
            return "unified history wire failed";
        }
        std::string operator()(const DeckUnifiedHistoryWriterPlanFailure& f) const {
            return f.description();
        }
        std::string operator()(DeckContentOperationWALV3Failure f) const {
            return dudodozo::description(f);
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace dudodozo

#include "deckservice/protocol/DeckServiceAdmission.h"

namespace dudodozo {

bool DeckServiceAdmission::bind(const DeckContext& context, const std::string& realmID,
                                const std::string& nativeToken) {
    if (!NativeDeckTransportContext(context).isWellFormed() ||
        !DeckServiceValidation::validIdentifier(realmID) ||
        !DeckServiceValidation::validIdentifier(nativeToken)) {
        return false;
    }
    if (context_) return *context_ == context && realmID_ == realmID && nativeToken_ == nativeToken;
    if (realmID_ || nativeToken_ || lastOperationID_ != 0) return false;
    context_ = context;
    realmID_ = realmID;
    nativeToken_ = nativeToken;
    lastOperationID_ = 0;
    return true;
}

std::expected<DeckServiceRequest, DeckServiceFailure> DeckServiceAdmission::admit(
    const DeckServiceRuntimeRequest& request, const DeckContext& context) {
    if (!context_ || *context_ != context || !realmID_ || !nativeToken_) {
        return std::unexpected(DeckServiceFailure::staleContext);
    }
    auto decoded = request.decode(context, *realmID_, *nativeToken_);
    if (!decoded) return decoded;
    if (request.opId <= lastOperationID_) {
        return std::unexpected(DeckServiceFailure::replayedRequest);
    }
    lastOperationID_ = request.opId;
    return decoded;
}

bool DeckServiceAdmission::retire(const DeckContext& context, const std::string& realmID,
                                  const std::string& nativeToken) {
    if (!context_ || *context_ != context || realmID_ != realmID || nativeToken_ != nativeToken) {
        return false;
    }
    context_.reset();
    realmID_.reset();
    nativeToken_.reset();
    lastOperationID_ = 0;
    return true;
}

}  // namespace dudodozo

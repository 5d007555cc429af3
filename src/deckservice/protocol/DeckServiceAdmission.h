// DeckServiceAdmission: which page requests for deck services the native side accepts. It binds
// one deck context, one page realm identifier and one native token together when the page's
// realm reports ready, and then admits only runtime requests from that realm for that deck, in
// strictly increasing operation order: a high-water mark per binding, so numbers may be skipped
// but never reused, and only a request that passes every other check moves the mark.
//
// A plain value kept in memory only; the application delegate owns one and uses it on the main
// thread, replacing it with a fresh one whenever the page's document may have changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/DeckContext.h"
#include "model/deckservice/DeckServiceRequest.h"

namespace dudodozo {

class DeckServiceAdmission {
  public:
    DeckServiceAdmission() = default;
    // Nothing bound, the mark set: such an admission refuses every bind.
    explicit DeckServiceAdmission(std::int64_t lastOperationID)
        : lastOperationID_(lastOperationID) {}

    // True when bound to exactly this triple afterwards; a realm is never rebound without a
    // fresh admission or retire().
    bool bind(const DeckContext& context, const std::string& realmID,
              const std::string& nativeToken);
    // The validated request, or the failure (staleContext for a missing or other binding,
    // replayedRequest at or below the mark, else what decoding refused). A failure changes
    // nothing.
    [[nodiscard]] std::expected<DeckServiceRequest, DeckServiceFailure> admit(
        const DeckServiceRuntimeRequest& request, const DeckContext& context);
    // True when the binding of exactly this triple was removed (the mark back at 0).
    bool retire(const DeckContext& context, const std::string& realmID,
                const std::string& nativeToken);

    const std::optional<DeckContext>& context() const { return context_; }
    const std::optional<std::string>& realmID() const { return realmID_; }
    const std::optional<std::string>& nativeToken() const { return nativeToken_; }
    std::int64_t lastOperationID() const { return lastOperationID_; }
    void setLastOperationID(std::int64_t value) { lastOperationID_ = value; }

  private:
    std::optional<DeckContext> context_;
    std::optional<std::string> realmID_;
    std::optional<std::string> nativeToken_;
    std::int64_t lastOperationID_ = 0;
};

}  // namespace dudodozo

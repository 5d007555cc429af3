// What publication asks of the deck runtime publisher: adopt the toolkit's page runtime into a
// private stage (NativeRuntimePublisher::adoptPrivateStage), and verify a deck's runtime copy
// (NativeRuntimeVerifier::verifyCurrent). Publication calls them through this pair, which holds
// those operations unless a test puts fakes in their place.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "deckservice/refresh/NativeRuntimePublisher.h"
#include "deckservice/refresh/NativeRuntimeVerifier.h"

namespace dudodozo::NativeDeckLifecycle {

struct RuntimePublisher {
    // (kit root, stage, expected release manifest SHA-256, runtime state root)
    std::function<NativeRuntimeRefreshOutcome(const std::string&, const std::string&,
                                              const std::string&,
                                              const std::optional<std::string>&)>
        adoptPrivateStage = NativeRuntimePublisher::adoptPrivateStage;
    // (kit root, deck root, expected release manifest SHA-256)
    std::function<NativeRuntimeVerificationOutcome(const std::string&, const std::string&,
                                                   const std::string&)>
        verifyCurrent = NativeRuntimeVerifier::verifyCurrent;
};

}  // namespace dudodozo::NativeDeckLifecycle

// NativeDeckGitObservationPlan and NativeDeckGitObservationSink: how a writing operation of the
// deck git service (settings, whole-deck revert) announces its own file changes to whoever
// watches the deck, so that they are not mistaken for outside changes.
//
// The sink is supplied by the caller: begin is called once before the store write (a failure
// refuses the write before anything is written), checkpoint and finish after it, in that order,
// with the same transaction identifier. A failure is the error's description.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/Bytes.h"

namespace dudodozo {

struct NativeDeckGitObservationPlan {
    std::string transactionID;
    // Each path is expected to exist afterwards with one of these contents.
    std::map<std::string, std::set<platform::Bytes>> expectedRegularFiles;
    // Each path is expected to be absent afterwards.
    std::set<std::string> expectedMissingFiles;
    bool operator==(const NativeDeckGitObservationPlan&) const = default;
};

struct NativeDeckGitObservationSink {
    using Step = std::expected<void, std::string>;
    std::function<Step(const NativeDeckGitObservationPlan&)> begin;
    std::function<Step(const std::string& transactionID)> checkpoint;
    std::function<Step(const std::string& transactionID)> finish;
};

}  // namespace dudodozo

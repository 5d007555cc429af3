// The records through which the coordinator core hands a deck to the web-chat turn plan and gets
// an AI's proposed turn back, and the hooks the plan installs on an engine. The core does not
// know the chats' formats: it fills an AgentTurnInput, and a planner answers an AgentTurnPlan (a
// new deck text with notes, hidden-slide choices and pictures).
//
// Plain values; the hooks are called on the engine's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/WebLLMProblem.h"
#include "platform/Bytes.h"
#include "platform/Json.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/history/DeckContentOperationWALV3.h"

namespace dudodozo::CoordinatorCore {

struct AgentTurnInput {
    platform::Json body = platform::Json::object();
    std::string canonicalRoot;
    std::string slug;
    std::string html;
    std::string revision;
    std::map<std::string, std::string> sectionTokens;
    DeckSourceSnapshot source;
    std::map<std::string, std::optional<std::string>> notes;
    platform::Json languageTable = platform::Json::object();
    std::optional<std::string> hidden;
    std::vector<std::string> retiredSlideIDs;
};

struct AgentTurnPlan {
    std::string html;
    std::map<std::string, platform::Bytes> assets;
    std::string commitMessage;
    std::optional<DeckContentWALTurnBinding> turnBinding;
    std::map<std::string, std::string> notes;
    std::optional<std::string> hidden;
};

// What a settled turn's commit must hold exactly.
struct AgentTurnCommitClaim {
    std::string root;
    std::string message;
    std::map<std::string, std::string> expectedSHA256;
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::optional<std::string> commitHint;
    bool requireInitial = false;
    bool operator==(const AgentTurnCommitClaim&) const = default;
};

// Why a hook refused: a problem of the chat's reply, or another error's description.
using AgentTurnHookFailure = std::variant<WebLLMProblem, std::string>;
template <class T>
using AgentTurnHookResult = std::expected<T, AgentTurnHookFailure>;

std::string describe(const AgentTurnHookFailure& failure);

// Empty until the web-chat turn plan installs them.
struct AgentTurnHooks {
    std::function<AgentTurnHookResult<AgentTurnPlan>(const AgentTurnInput&)> planner;
    std::function<AgentTurnHookResult<platform::Bytes>(const AgentTurnInput&)> snapshotBuilder;
    std::function<AgentTurnHookResult<void>(
        const AgentTurnInput&, const std::map<std::string, platform::Bytes>&, const std::string&)>
        webFeedbackPreflight;
    std::function<AgentTurnHookResult<void>(const std::string& deckPath)> historyPreflight;
    // The commit that holds exactly the claimed content; none when absent or ambiguous.
    std::function<AgentTurnHookResult<std::optional<std::string>>(const AgentTurnCommitClaim&)>
        commitVerifier;
};

}  // namespace dudodozo::CoordinatorCore

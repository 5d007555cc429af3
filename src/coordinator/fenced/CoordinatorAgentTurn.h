// The records through which the coordinator core hands a deck to the web-chat turn plan and gets
// an AI's proposed turn back, and the hooks the plan installs on an engine. The core does not
// know the chats' formats: it fills an AgentTurnInput, and a planner answers an AgentTurnPlan (a
// new deck text with notes, hidden-slide choices and pictures).
//
// Plain values; the hooks are called on the engine's thread. The operations below run there too
// and write nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "coordinator/unified/DeckUnifiedHistoryTypes.h"
#include "model/WebLLMProblem.h"
#include "platform/Bytes.h"
#include "platform/JsContext.h"
#include "platform/Json.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/history/DeckContentOperationWALV3.h"
#include "store/source/CoordinatorDeckFiles.h"
#include "store/source/CoordinatorResponse.h"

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

class Engine;

// ---- Snapshot, preview, surgery and capacity ---------------------------------------------------

// 200 with {"snapshotJSON"} from the installed snapshot builder, or a refusal. Writes nothing.
CoordinatorResponse agentSnapshot(Engine& engine, const std::string& deckPath,
                                  const std::string& slug,
                                  const std::optional<std::string>& sessionID);

// The slide identifiers the deck's feedback names (private marks and feedback drafts), each a
// letter or digit then at most 127 of [A-Za-z0-9._-], ascending. This build keeps no feedback
// records yet, so none are found.
std::vector<std::string> feedbackNamedSlideIDs(const DeckSourceSnapshot& source);

// The preview of a proposed turn: the planner's plan as file states, admitted against one
// write-ahead record. previewAgentTurn takes the lock and fence; the other expects them held.
CoordinatorResponse previewAgentTurn(Engine& engine, const std::string& deckPath,
                                     const std::string& slug, const platform::Json& body);
CoordinatorResponse previewAgentTurnUnderWriterFence(Engine& engine, const std::string& deckPath,
                                                     const std::string& slug,
                                                     const platform::Json& body);

struct AgentTurnSurgery {
    std::map<std::string, DeckUnifiedHistoryAuthoredState> states;
    std::vector<std::string> additions;
};

// A refusal's reason, a failure of the writer plan or the record, as text.
using AgentTurnFailure = std::string;

// The plan as exact file states; refuses undeclared note languages and pictures that are unsafe,
// changed or without an exact predecessor.
std::expected<AgentTurnSurgery, AgentTurnFailure> agentTurnSurgery(Engine& engine,
                                                                   const AgentTurnPlan& plan,
                                                                   const std::string& deckPath,
                                                                   const DeckFiles& files);

// The capacity of the whole turn as one write-ahead record, after proving the record encodes;
// refuses a turn that does not fit or changes nothing.
std::expected<DeckContentWALCapacity, AgentTurnFailure> admitAgentTurnCapacity(
    Engine& engine, const std::string& deckPath, const DeckFiles& files,
    platform::JsContext& context, const AgentTurnSurgery& surgery, const std::string& message,
    const std::optional<DeckContentWALTurnBinding>& turnBinding);

}  // namespace dudodozo::CoordinatorCore

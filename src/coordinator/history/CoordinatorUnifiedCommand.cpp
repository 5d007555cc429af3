// Undo and redo of the unified history: the history names the files a step restores, the write
// derives, plans and lands them exactly like an edit, and a step a crash already left on disk is
// only settled.
#include <algorithm>
#include <set>

#include "coordinator/CoordinatorStoreGlue.h"
#include "coordinator/CoordinatorUnifiedInputs.h"
#include "coordinator/history/CoordinatorHistoryMessages.h"
#include "coordinator/history/CoordinatorUnifiedHistory.h"
#include "model/CorvantWorkspace.h"
#include "platform/Crypto.h"
#include "platform/Text.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using State = DeckUnifiedHistoryAuthoredState;

namespace {

class UnifiedCommand {
  public:
    UnifiedCommand(Engine& engine, const std::string& deckPath, const std::string& operation,
                   const Json& body, const DeckFiles& files, platform::JsContext& context,
                   const std::optional<CoordinatorWriteObservationSink>& observation)
        : engine_(engine),
          deckPath_(deckPath),
          operation_(operation),
          body_(body),
          files_(files),
          context_(context),
          observation_(observation),
          undo_(operation == "recent-undo") {}

    CoordinatorResponse run() {
        // 1, 2. The session sees the source the caller read.
        auto opened = openUnifiedHistorySession(deckPath_, files_);
        if (!opened) {
            return unifiedHistoryRefusal(engine_, opened.error(), "history-session-open",
                                         "recent-history-disabled", 409);
        }
        session_.emplace(std::move(*opened));
        // 3. The page's request against the manifest as it is.
        auto manifest = session_->captureManagedManifest();
        if (!manifest) return decodeRefusal(manifest.error());
        auto request = DeckUnifiedHistoryWire::command(
            undo_ ? DeckHistoryDirection::undo : DeckHistoryDirection::redo, body_,
            manifest->manifestID);
        if (!request) return decodeRefusal(request.error());
        // 4. The send barrier is not consulted: this build records no feedback Send steps.
        // 5. Prepare.
        auto prepared = session_->prepareCommand(*request);
        if (!prepared) {
            const bool stale = historyCommandStale(prepared.error());
            auto refused = unifiedHistoryRefusal(
                engine_, prepared.error(), "history-command-prepare",
                stale ? "recent-history-stale" : "recent-history-prepare-failed", 409);
            if (platform::stringMember(refused.body, "error") == "undo-history-unavailable")
                return refused;
            refused.body["userMessage"] =
                stale ? historyChangeArrivedMessage(undo_) : historyPrepareFailedMessage(undo_);
            return refused;
        }
        prepared_.emplace(std::move(*prepared));
        if (prepared_->replayed) return settleReplayed();
        return apply();
    }

  private:
    CoordinatorResponse decodeRefusal(const DeckUnifiedHistoryError& error) {
        return unifiedHistoryRefusal(engine_, error, "history-command-decode",
                                     "recent-history-request-invalid", 409);
    }

    void abandon() {
        if (auto expectation = prepared_->settlementExpectation())
            (void)session_->abandon(expectation->intentID);
    }

    CoordinatorResponse abandoned(CoordinatorResponse response) {
        abandon();
        return response;
    }

    // 6. The deck already holds the step: settle it and project the deck as it is.
    CoordinatorResponse settleReplayed() {
        auto settled = session_->settleCommand(*prepared_);
        auto failed = [&](const DeckUnifiedHistoryError& error) {
            return unifiedHistoryRefusal(engine_, error, "history-command-replay-settle",
                                         "recent-history-persistence-failed", 503);
        };
        if (!settled) return failed(settled.error());
        auto capability = DeckUnifiedHistoryWire::capability(*settled);
        if (!capability) return failed(capability.error());
        Json body = {{"ok", true},
                     {"source", "saved"},
                     {"derived", "current"},
                     {"history", "recorded"},
                     {"writer", "native"},
                     {"recentHistory", capability->status},
                     {"recentHistoryState", capability->dictionary()}};
        const auto& result = prepared_->result;
        const std::vector<DeckTransactionReplayPath> noTargets;
        auto projection = unifiedWriterProjection(
            engine_, UnifiedProjectionRequest{
                         .deckPath = deckPath_,
                         .files = files_,
                         .finalDeck = files_.deck,
                         .targets = noTargets,
                         .historyState = *settled,
                         .capability = *capability,
                         .transactionID = result.entryID,
                         .replayMutationID = result.commandID,
                         .replayDirection = result.direction == DeckHistoryDirection::undo
                                                ? DeckProjectionReplayDirection::undo
                                                : DeckProjectionReplayDirection::redo,
                         .projectionSeed = result.commandID,
                         .fullSnapshot = true,
                         .operationIdentity = std::nullopt,
                         .context = context_});
        if (!projection) {
            auto [out, wrote] = unifiedProjectionFailure(
                std::move(body), "replayed r3 command has no closed projection", {});
            return {503, std::move(out), std::move(wrote)};
        }
        body["writerProjection"] = std::move(*projection);
        return {200, std::move(body), {}};
    }

    // 7. The step to apply.
    CoordinatorResponse apply() {
        const auto& targets = prepared_->targets;
        // 7.1.
        std::map<std::string, State> states;
        std::map<std::string, std::uint16_t> permissions;
        for (const auto& target : targets) {
            if (target.state.isAbsent()) {
                states[target.relativePath] = State::absent();
            } else {
                states[target.relativePath] = State::file(*target.state.data);
                permissions[target.relativePath] = target.state.permissions;
            }
        }
        // 7.2. Derivation, unless the step touches only the photo story's own records.
        std::set<std::string> authoredInputs = {files_.source.name, "hidden-slides.js"};
        for (const auto& path : sortedNotePaths(files_))
            authoredInputs.insert(path);
        const auto& metadata = CorvantWorkspace::historyMetadataPaths();
        const bool onlyMetadata =
            !states.empty() && std::all_of(states.begin(), states.end(), [&](const auto& s) {
                return metadata.contains(s.first);
            });
        const bool touchesInputs = std::any_of(states.begin(), states.end(), [&](const auto& s) {
            return authoredInputs.contains(s.first);
        });
        DeckUnifiedHistoryDerivedOutcome outcome{std::map<std::string, State>{}, std::nullopt};
        std::optional<DerivedFailure> derivedFailure;
        if (!(onlyMetadata && !touchesInputs)) {
            auto derived = deriveUnified(files_, states, context_);
            if (!derived) {
                return abandoned(refusal("content-plan-unavailable", 503,
                                         Json{{"userMessage", HistoryMessages::prepare}},
                                         std::nullopt, std::nullopt,
                                         "unified history command cannot derive its target"));
            }
            outcome = std::move(derived->outcome);
            derivedFailure = std::move(derived->failure);
        }
        // 7.3. What the history restores itself is not derived over.
        if (outcome.succeeded) {
            const auto notePaths = sortedNotePaths(files_);
            const std::set<std::string> notes(notePaths.begin(), notePaths.end());
            const auto managed = session_->managedAuthoredPaths();
            const std::set<std::string> managedSet(managed.begin(), managed.end());
            for (auto it = outcome.succeeded->begin(); it != outcome.succeeded->end();) {
                const bool droppedNote =
                    onlyMetadata && notes.contains(it->first) && !states.contains(it->first);
                if (droppedNote || managedSet.contains(it->first)) {
                    it = outcome.succeeded->erase(it);
                } else {
                    ++it;
                }
            }
        }
        // 7.4. The final deck.
        std::string finalDeck = files_.deck;
        if (auto source = states.find(files_.source.name);
            source != states.end() && !source->second.isAbsent()) {
            std::string text = platform::toString(*source->second.bytes);
            if (platform::Text::isValidUtf8(text)) finalDeck = std::move(text);
        }
        // 7.5, 7.6. Exact predecessors of everything the step writes.
        std::map<std::string, State> outputs = states;
        if (outcome.succeeded) {
            for (const auto& [path, state] : *outcome.succeeded)
                outputs[path] = state;
        }
        auto predecessors = unifiedHistoryPredecessors(engine_, deckPath_, files_, outputs);
        if (!predecessors) {
            return abandoned(refusal("history-authority-unavailable", 409, Json::object(),
                                     std::nullopt, std::nullopt, std::nullopt));
        }
        for (auto& [path, authority] : predecessors->second) {
            auto mode = permissions.find(path);
            if (mode == permissions.end()) continue;
            if (auto rebuilt = DeckUnifiedHistoryCreationAuthority::make(
                    authority.parentDevice, authority.parentInode, mode->second)) {
                authority = *rebuilt;
            }
        }
        // 7.7. The plan.
        auto plan = DeckUnifiedHistoryWriterPlan::authoredPlan(
            files_.source, sortedNotePaths(files_), states, outcome, predecessors->first,
            predecessors->second, session_->managedAuthoredPaths(), permissions);
        if (!plan) {
            abandon();
            auto wal = plan.error().as<DeckContentOperationWALV3Failure>();
            if (wal && *wal == DeckContentOperationWALV3Failure::oversizedRecord) {
                return refusal("history-wal-capacity-refused", 413,
                               Json{{"userMessage", HistoryMessages::large}}, std::nullopt,
                               std::nullopt, plan.error().description());
            }
            return unifiedHistoryRefusal(engine_, plan.error(), "history-replay-writer-plan",
                                         "history-plan-refused", 409);
        }
        // 7.8. The plan writes exactly what the history restores.
        auto expected = targets;
        std::sort(expected.begin(), expected.end(),
                  [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; });
        if (plan->terminalTargets != expected) {
            return abandoned(refusal(
                "recent-history-replay-refused", 409, Json::object(), std::nullopt, std::nullopt,
                "unified history replay plan differs from its private target"));
        }
        // 7.9. Land.
        auto receiptID = platform::randomUUID();
        if (!receiptID) {
            return abandoned(refusal("content-plan-unavailable", 503,
                                     Json{{"userMessage", HistoryMessages::prepare}}, std::nullopt,
                                     std::nullopt, "could not make a receipt identifier"));
        }
        UnifiedHistorySurgery surgery;
        surgery.states = std::move(states);
        surgery.response = Json{{"ok", true}};
        surgery.effectiveOperation = operation_;
        surgery.effectiveBody = body_;
        const UnifiedHistoryPreparedIntent intent = *prepared_;
        return landUnifiedHistoryOperation(engine_,
                                           UnifiedLandingRequest{.deckPath = deckPath_,
                                                                 .files = files_,
                                                                 .context = context_,
                                                                 .surgery = surgery,
                                                                 .finalDeck = finalDeck,
                                                                 .derivedFailure = derivedFailure,
                                                                 .writerPlan = *plan,
                                                                 .session = *session_,
                                                                 .preparedIntent = intent,
                                                                 .receiptID = *receiptID,
                                                                 .observation = observation_});
    }

    Engine& engine_;
    const std::string& deckPath_;
    const std::string& operation_;
    const Json& body_;
    const DeckFiles& files_;
    platform::JsContext& context_;
    const std::optional<CoordinatorWriteObservationSink>& observation_;
    const bool undo_;
    std::optional<DeckUnifiedHistorySession> session_;
    std::optional<DeckTransactionPreparedCommand> prepared_;
};

}  // namespace

CoordinatorResponse performUnifiedHistoryCommand(
    Engine& engine, const std::string& deckPath, const std::string& operation, const Json& body,
    const DeckFiles& files, platform::JsContext& context, const std::string& client,
    const std::string& claimedSlug,
    const std::optional<CoordinatorWriteObservationSink>& observation) {
    (void)client;
    (void)claimedSlug;
    return UnifiedCommand(engine, deckPath, operation, body, files, context, observation).run();
}

}  // namespace dudodozo::CoordinatorCore

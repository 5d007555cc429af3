// The unified-history content write: from a gestured change's surgery to a prepared history
// intent handed to the landing, or the answer of a change that writes nothing.
#include <algorithm>
#include <set>

#include "coordinator/CoordinatorStoreGlue.h"
#include "coordinator/CoordinatorUnifiedInputs.h"
#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/history/CoordinatorAgentMutation.h"
#include "coordinator/history/CoordinatorHistoryMessages.h"
#include "coordinator/history/CoordinatorUnifiedHistory.h"
#include "platform/Crypto.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using Precondition = FileStore::WritePrecondition;
using State = DeckUnifiedHistoryAuthoredState;

namespace {

constexpr std::string_view kEditableFeedback = DeckTransactionManagedAuthority::editableFeedbackPath;

CoordinatorResponse plan(const std::string& detail) {
    return contentUnavailable(detail, ContentUnavailableCause::plan);
}

CoordinatorResponse tooLarge(const std::string& detail) {
    return refusal("history-wal-capacity-refused", 413,
                   Json{{"userMessage", HistoryMessages::large}}, std::nullopt, std::nullopt,
                   detail);
}

CoordinatorResponse plainRefusal(const std::string& code, int status,
                                 const std::optional<std::string>& detail = std::nullopt) {
    return refusal(code, status, Json::object(), std::nullopt, std::nullopt, detail);
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

bool isOversized(const DeckUnifiedHistoryError& error) {
    auto wal = error.as<DeckContentOperationWALV3Failure>();
    return wal && *wal == DeckContentOperationWALV3Failure::oversizedRecord;
}

}  // namespace

std::vector<std::string> sortedNotePaths(const DeckFiles& files) {
    std::vector<std::string> paths;
    for (const auto& [code, path] : files.noteFiles)
        paths.push_back(path);
    return sorted(std::move(paths));
}

UnifiedHistoryResult<DeckUnifiedHistorySession> openUnifiedHistorySession(
    const std::string& deckPath, const DeckFiles& files,
    const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement) {
    auto session = DeckUnifiedHistorySession::open(deckPath, sortedNotePaths(files), std::nullopt,
                                                   expectedSettlement);
    if (!session) return session;
    if (!(session->source() == files.source)) {
        return std::unexpected(DeckUnifiedHistorySessionFailure::sourceUnavailable(
            "selected source changed between writer capture and history admission"));
    }
    return session;
}

std::string unifiedHistoryFailureCause(const DeckUnifiedHistoryError& error) {
    auto kebab = [](std::string_view camel) {
        std::string out;
        for (char c : camel) {
            if (std::isupper(static_cast<unsigned char>(c))) {
                out += '-';
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else {
                out += c;
            }
        }
        return out;
    };
    if (auto session = error.as<DeckUnifiedHistorySessionFailure>()) {
        return session->kind == DeckUnifiedHistorySessionFailure::Kind::sourceUnavailable
                   ? "session-source-unavailable"
                   : "session-state-unavailable";
    }
    if (auto store = error.as<DeckTransactionHistoryFailure>()) {
        using K = DeckTransactionHistoryFailure::Kind;
        switch (store->kind) {
            case K::timeline: {
                static const char* const kNames[] = {
                    "invalidIdentifier", "invalidManifest",     "invalidPath",
                    "invalidBlob",       "invalidEntry",        "duplicatePath",
                    "duplicateEntry",    "manifestMismatch",    "coalescingMismatch",
                    "invalidSnapshot",   "retentionRequiresTip", "staleRevision",
                    "staleTopEntry",     "emptyDirection",      "commandReuse",
                    "stalePlan"};
                if (!store->timelineFailure) break;
                return "timeline-" + kebab(kNames[static_cast<int>(*store->timelineFailure)]);
            }
            case K::unsafeManagedPath: return "store-managed-path-unsafe";
            case K::missingBlob: return "store-blob-missing";
            case K::persistence: return "store-persistence-failed";
            case K::privateRootIntersectsDeck: return "store-private-root-intersects-deck";
            case K::unsafePrivateRoot: return "store-private-root-unsafe";
            case K::unsafeDeckRoot: return "store-deck-root-unsafe";
            case K::invalidManagedManifest: return "store-managed-manifest-invalid";
            case K::malformedState: return "store-state-malformed";
            case K::oversizedState: return "store-state-oversized";
            case K::staleState: return "store-state-stale";
            case K::disabled: return "store-disabled";
        }
        return "history-failure-unclassified";
    }
    if (auto wire = error.as<DeckUnifiedHistoryWireFailure>()) {
        switch (*wire) {
            case DeckUnifiedHistoryWireFailure::invalidPublicState:
                return "wire-public-state-invalid";
            case DeckUnifiedHistoryWireFailure::invalidCommandShape:
                return "wire-command-shape-invalid";
            case DeckUnifiedHistoryWireFailure::invalidCommandIdentity:
                return "wire-command-identity-invalid";
            case DeckUnifiedHistoryWireFailure::invalidCurrentManifest:
                return "wire-current-manifest-invalid";
        }
    }
    if (auto plan = error.as<DeckUnifiedHistoryWriterPlanFailure>()) {
        using K = DeckUnifiedHistoryWriterPlanFailure::Kind;
        switch (plan->kind) {
            case K::unmanagedSourcePath: return "plan-source-path-unmanaged";
            case K::missingPredecessor: return "plan-predecessor-missing";
            case K::legacyByteOnlyPredecessor: return "plan-predecessor-legacy";
            case K::unconstrainedPredecessor: return "plan-predecessor-unconstrained";
            case K::missingCreationAuthority: return "plan-creation-authority-missing";
            case K::invalidCreationAuthority: return "plan-creation-authority-invalid";
            case K::invalidDeletion: return "plan-deletion-invalid";
            case K::duplicateTarget: return "plan-target-duplicate";
            case K::invalidDerivedOverlap: return "plan-derived-overlap-invalid";
            case K::emptySourceSurgery: return "plan-source-surgery-empty";
            case K::selectedSourceAuthorityMismatch: return "plan-source-authority-mismatch";
            case K::selectedSourceDeletion: return "plan-source-deletion";
        }
    }
    return "history-failure-unclassified";
}

CoordinatorResponse unifiedHistoryRefusal(Engine& engine, const DeckUnifiedHistoryError& error,
                                          const std::string& stage, const std::string& publicError,
                                          int status) {
    const std::string cause = unifiedHistoryFailureCause(error);
    engine.log("unified history refused: stage=" + stage + " cause=" + cause);
    return refusal(error.isStoreDisabled() ? "undo-history-unavailable" : publicError, status,
                   Json{{"failureStage", stage}, {"failureCause", cause}}, std::nullopt,
                   std::nullopt, lastCharacters(error.description()));
}

std::optional<std::pair<DeckUnifiedHistoryWriterPlan::Preconditions,
                        DeckUnifiedHistoryWriterPlan::Creations>>
unifiedHistoryPredecessors(Engine& engine, const std::string& deckPath, const DeckFiles& files,
                           const std::map<std::string, State>& outputs) {
    const FileStore::StableRootIdentity root{files.source.rootDevice, files.source.rootInode};
    DeckUnifiedHistoryWriterPlan::Preconditions preconditions;
    DeckUnifiedHistoryWriterPlan::Creations creations;
    for (const auto& [path, state] : outputs) {  // ascending
        auto captured = engine.store().captureWritePreconditionWithPermissions(deckPath, path, root);
        if (!captured) return std::nullopt;
        switch (captured->kind) {
            case Precondition::Kind::exactPermissions:
                preconditions[path] = *captured;
                break;
            case Precondition::Kind::absent: {
                const bool inFolder = path.find('/') != std::string::npos;
                if (inFolder && !DeckWriterProjection::validAssetPath(path) &&
                    path != kEditableFeedback) {
                    return std::nullopt;
                }
                auto authority = DeckUnifiedHistoryCreationAuthority::make(
                    root.device, root.inode, path == kEditableFeedback ? 0600 : 0644);
                if (!authority) return std::nullopt;
                preconditions[path] = *captured;
                creations[path] = *authority;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    const DeckSourceClaim claim = files.source.claim();
    if (auto source = preconditions.find(files.source.name); source != preconditions.end()) {
        if (!claim.permissions ||
            !(source->second == Precondition::exact(files.source.device, files.source.inode,
                                                    claim.sha256, *claim.permissions))) {
            return std::nullopt;
        }
    }
    return std::pair{std::move(preconditions), std::move(creations)};
}

namespace {

class UnifiedWrite {
  public:
    UnifiedWrite(Engine& engine, const UnifiedHistoryWriteRequest& request)
        : engine_(engine), in_(request), files_(request.files), context_(*request.context) {}

    CoordinatorResponse run() {
        const UnifiedHistorySurgery& surgery = in_.surgery;
        // 1. Whether the change reorders slides.
        const auto gesture = platform::stringMember(surgery.effectiveBody, "gesture");
        const bool reorders = gesture == "order" || gesture == "delete-slides" ||
                              agentChangeReorders(surgery.effectiveBody);
        // 2. Derivation, when an authored input of the derived outputs changed.
        std::set<std::string> watched = {files_.deckFile, "hidden-slides.js"};
        std::set<std::string> notePaths;
        for (const auto& [code, path] : files_.noteFiles) {
            watched.insert(path);
            notePaths.insert(path);
        }
        const bool derives = std::any_of(surgery.states.begin(), surgery.states.end(),
                                         [&](const auto& s) { return watched.contains(s.first); });
        DeckUnifiedHistoryDerivedOutcome outcome{std::map<std::string, State>{}, std::nullopt};
        finalDeck_ = files_.deck;
        if (derives) {
            auto derived = deriveUnified(files_, surgery.states, context_, in_.precomputedDerived);
            if (!derived) return plan("unified history could not form a closed derived plan");
            outcome = std::move(derived->outcome);
            finalDeck_ = std::move(derived->deck);
            derivedFailure_ = std::move(derived->failure);
        }
        // 3. A derived note file is kept only when the change writes it or reorders.
        if (outcome.succeeded) {
            for (auto it = outcome.succeeded->begin(); it != outcome.succeeded->end();) {
                if (notePaths.contains(it->first) && !surgery.states.contains(it->first) &&
                    !reorders) {
                    it = outcome.succeeded->erase(it);
                } else {
                    ++it;
                }
            }
        }
        // 4. The outputs.
        std::map<std::string, State> outputs = surgery.states;
        if (outcome.succeeded) {
            for (const auto& [path, state] : *outcome.succeeded)
                outputs[path] = state;
        }
        // 5. What the projection could not describe.
        std::map<std::string, std::optional<platform::Bytes>> shape;
        for (const auto& [path, state] : outputs)
            shape[path] = state.bytes;
        if (auto refused = unifiedProjectionShapeRefusal(files_, shape, context_)) return *refused;
        // 6. A native web turn starts with this write.
        if (surgery.nativeWebTurnStart) {
            auto proven = nativeWebTurnReceiptsUnderWriterFence(
                engine_, *surgery.nativeWebTurnStart, in_.deckPath,
                DeckWebTurnAdmission::State::started);
            if (!proven) {
                const std::string cause = "history-failure-unclassified";
                engine_.log("unified history refused: stage=history-session-open cause=" + cause);
                return refusal("recent-history-disabled", 409,
                               Json{{"failureStage", "history-session-open"},
                                    {"failureCause", cause}},
                               std::nullopt, std::nullopt,
                               lastCharacters(proven.error().description()));
            }
        }
        // 7. The history session sees the source the caller captured.
        auto opened = openUnifiedHistorySession(in_.deckPath, files_);
        if (!opened) {
            return unifiedHistoryRefusal(engine_, opened.error(), "history-session-open",
                                         "recent-history-disabled", 409);
        }
        session_.emplace(std::move(*opened));
        // 8. Photo-story previews this change retires.
        const auto managed = session_->managedAuthoredPaths();
        const std::set<std::string> managedSet(managed.begin(), managed.end());
        std::map<std::string, State> planned = surgery.states;
        for (const auto& path : in_.retiringCVNPreviews) {
            if (managedSet.contains(path)) {
                planned[path] = State::absent();
                outputs[path] = State::absent();
            }
        }
        // 9. New authored paths.
        for (const auto& path : in_.dynamicAbsentPaths) {
            if (!managedSet.contains(path)) newPaths_.push_back(path);
        }
        newPaths_ = sorted(newPaths_);
        std::vector<std::string> kept;
        for (const auto& path : managed) {
            const bool dynamic = std::find(in_.dynamicAbsentPaths.begin(),
                                           in_.dynamicAbsentPaths.end(),
                                           path) != in_.dynamicAbsentPaths.end();
            const bool retiring = std::find(in_.retiringCVNPreviews.begin(),
                                            in_.retiringCVNPreviews.end(),
                                            path) != in_.retiringCVNPreviews.end();
            if (dynamic || retiring) kept.push_back(path);
        }
        kept = sorted(kept);
        plannedManaged_ = managed;
        if (!newPaths_.empty()) {
            auto preview = session_->previewManagedPaths(newPaths_, kept);
            if (!preview) {
                return unifiedHistoryRefusal(engine_, preview.error(),
                                             "history-asset-admission-preview",
                                             "history-asset-admission-refused", 409);
            }
            plannedManaged_ = *preview;
        }
        // 10. Exact predecessors.
        auto predecessors = unifiedHistoryPredecessors(engine_, in_.deckPath, files_, outputs);
        if (!predecessors) return plainRefusal("history-authority-unavailable", 409);
        // 11. Photo-story expectations.
        if (auto refused = photoStoryConflict(predecessors->first)) return *refused;
        // 12. The writer plan.
        auto writerPlan = DeckUnifiedHistoryWriterPlan::authoredPlan(
            files_.source, sortedNotePaths(files_), planned, outcome, predecessors->first,
            predecessors->second, plannedManaged_);
        if (!writerPlan) {
            if (isOversized(writerPlan.error()))
                return tooLarge("content-operation WAL exceeds its closed bounds");
            return unifiedHistoryRefusal(engine_, writerPlan.error(), "history-writer-plan",
                                         "history-plan-refused", 409);
        }
        plan_.emplace(std::move(*writerPlan));
        // 13. Private feedback stays out of git.
        std::vector<std::string> sourcePaths;
        for (const auto& target : plan_->sourceBatch.targets)
            sourcePaths.push_back(target.relativePath);
        if (auto refused = privateFeedbackGitRefusal(in_.deckPath, sourcePaths)) return *refused;
        // 14. A change that writes nothing.
        if (plan_->terminalTargets.empty()) return idempotent();
        // 15. Capacity.
        auto capacity = DeckContentOperationWALV3::capacity(plan_->sourceBatch.walMutations,
                                                            plan_->derivedBatch.walMutations);
        if (!capacity.admitted()) return tooLarge(capacity.detail());
        // 16. The record encodes.
        if (auto refused = probeRecord()) return *refused;
        // 17. New paths join the history's authority.
        if (!newPaths_.empty()) {
            auto admitted = session_->admitAbsentAuthoredPaths(newPaths_, kept);
            if (!admitted) {
                return withCurrentAdmissionState(
                    unifiedHistoryRefusal(engine_, admitted.error(), "history-asset-admission",
                                          "history-asset-admission-refused", 409));
            }
        }
        // 18. The authority is what was planned.
        if (session_->managedAuthoredPaths() != plannedManaged_) {
            return withCurrentAdmissionState(
                plainRefusal("history-asset-admission-refused", 409,
                             "managed authored authority changed during writer planning"));
        }
        // 19. Prepare the intent and land.
        auto entry = platform::randomUUID();
        if (!entry) return plan("could not make a history entry identifier");
        const bool unrecorded =
            std::all_of(plan_->terminalTargets.begin(), plan_->terminalTargets.end(),
                        [](const auto& t) { return t.relativePath == kEditableFeedback; });
        auto prepared =
            session_->prepareWrite(plan_->terminalTargets, *entry, in_.gesture, unrecorded);
        if (!prepared) {
            return withCurrentAdmissionState(unifiedHistoryRefusal(
                engine_, prepared.error(), "history-write-prepare",
                "recent-history-persistence-failed", 503));
        }
        const UnifiedHistoryPreparedIntent intent = std::move(*prepared);
        auto landed = landUnifiedHistoryOperation(
            engine_, UnifiedLandingRequest{.deckPath = in_.deckPath,
                                           .files = files_,
                                           .context = context_,
                                           .surgery = surgery,
                                           .finalDeck = finalDeck_,
                                           .derivedFailure = derivedFailure_,
                                           .writerPlan = *plan_,
                                           .session = *session_,
                                           .preparedIntent = intent,
                                           .receiptID = *entry,
                                           .observation = in_.observation});
        return withCurrentAdmissionState(std::move(landed));
    }

  private:
    std::optional<CoordinatorResponse> photoStoryConflict(
        const DeckUnifiedHistoryWriterPlan::Preconditions& predecessors) const {
        auto isAbsent = [&](const std::string& path) {
            auto found = predecessors.find(path);
            return found != predecessors.end() && found->second.kind == Precondition::Kind::absent;
        };
        if (const auto& expected = in_.expectedCVNPredecessor) {
            auto found = predecessors.find(expected->path);
            bool holds = found != predecessors.end() && found->second == expected->claim;
            for (const auto& path : in_.newCVNAssets)
                holds = holds && isAbsent(path);
            if (!holds) return plainRefusal(expected->conflict, 409);
            return std::nullopt;
        }
        bool holds = true;
        for (const auto& [path, claim] : in_.expectedCVNPastePredecessors) {
            auto found = predecessors.find(path);
            holds = holds && found != predecessors.end() && found->second == claim;
        }
        for (const auto& path : in_.newCVNAssets)
            holds = holds && isAbsent(path);
        if (holds) return std::nullopt;
        return refusal("cvn-paste-media", 409, Json{{"pasteNotStarted", true}}, std::nullopt,
                       std::nullopt,
                       "The receiving slideshow or its media folder changed. Reopen it and try "
                       "Paste again.");
    }

    // Builds and encodes the record the landing will publish, with placeholders for what only
    // exists once the intent is prepared, to refuse what could never be recorded.
    std::optional<CoordinatorResponse> probeRecord() const {
        const UnifiedHistorySurgery& surgery = in_.surgery;
        const auto gesture = platform::stringMember(surgery.effectiveBody, "gesture");
        auto agentMessage = platform::stringMember(surgery.effectiveBody, "agentCommitMessage");
        const std::string message = gesture == "webllm-turn" && agentMessage
                                        ? *agentMessage
                                        : "dudodozo: " + surgery.effectiveOperation;
        const bool commit = gesture == "webllm-turn" || gitAuto(in_.deckPath);
        const DeckSourceClaim claim = files_.source.claim();
        std::string saved = claim.sha256;
        for (const auto& target : plan_->sourceBatch.targets) {
            if (target.relativePath == files_.source.name && !target.state.isAbsent())
                saved = sha256(*target.state.data);
        }
        auto failed = [](DeckContentOperationWALV3Failure failure) -> CoordinatorResponse {
            if (failure == DeckContentOperationWALV3Failure::oversizedRecord)
                return tooLarge("content-operation WAL exceeds its closed bounds");
            return plan("the authored change cannot form an encodable WAL recipe");
        };
        auto settlement = DeckContentWALHistorySettlement::make(
            "00000000-0000-0000-0000-000000000002", std::string(64, 'a'), std::string(64, 'b'));
        if (!settlement) return failed(settlement.error());
        auto root = DeckContentWALRootIdentity::make(files_.source.rootDevice,
                                                     files_.source.rootInode);
        if (!root) return failed(root.error());
        auto selected = DeckContentWALSelectedSourceAuthority::make(
            files_.source.name, files_.source.rootDevice, files_.source.rootInode,
            files_.source.device, files_.source.inode, claim.sha256, files_.source.permissions,
            saved);
        if (!selected) return failed(selected.error());
        auto record = DeckContentOperationWALV3::make(
            "00000000-0000-0000-0000-000000000001", DeckContentWALPhase::prepared, *root,
            *selected, plan_->sourceBatch.walMutations, plan_->derivedBatch.walMutations,
            *settlement, message, commit, plan_->derivedFailure, surgery.turnBinding);
        if (!record) return failed(record.error());
        if (auto encoded = record->encoded(); !encoded) return failed(encoded.error());
        return std::nullopt;
    }

    // A refusal after new paths were admitted tells the page the history as it now stands.
    CoordinatorResponse withCurrentAdmissionState(CoordinatorResponse response) {
        if (newPaths_.empty() || !response.body.is_object() || response.body.empty() ||
            platform::stringMember(response.body, "source") != "refused") {
            return response;
        }
        if (auto capability = session_->capability()) {
            response.body["recentHistory"] = capability->status;
            response.body["recentHistoryState"] = capability->dictionary();
        } else {
            response.body["recentHistory"] = "failed";
            response.body.erase("recentHistoryState");
        }
        return response;
    }

    CoordinatorResponse idempotent() {
        if (!newPaths_.empty())
            return plan("zero-terminal unified plan cannot admit new authored paths");
        if (session_->managedAuthoredPaths() != plannedManaged_) {
            return plainRefusal("history-asset-admission-refused", 409,
                                "managed authored authority changed during writer planning");
        }
        const auto& authority = plan_->authority.paths();
        const bool ownedDerived =
            std::any_of(plan_->derivedBatch.targets.begin(), plan_->derivedBatch.targets.end(),
                        [&](const auto& t) {
                            return std::binary_search(authority.begin(), authority.end(),
                                                      t.relativePath);
                        });
        if (!plan_->sourceBatch.targets.empty() || ownedDerived)
            return plan("zero-terminal unified plan retained an unowned movement batch");
        const UnifiedHistorySurgery& surgery = in_.surgery;
        auto stored = engine_.store().apply(in_.deckPath, {},
                                            "dudodozo: " + surgery.effectiveOperation,
                                            gitAuto(in_.deckPath), {}, std::nullopt);
        auto capability = session_->capability();
        if (!capability) {
            return unifiedHistoryRefusal(engine_, capability.error(), "history-capability-read",
                                         "recent-history-disabled", 409);
        }
        auto receiptID = platform::randomUUID();
        if (!receiptID) return plan("could not make a receipt identifier");
        Json body = receipt(surgery.response, stored, derivedFailure_ ? "failed" : "current");
        if (!plan_->derivedBatch.targets.empty()) {
            std::vector<std::string> skipped;
            for (const auto& target : plan_->derivedBatch.targets)
                skipped.push_back(target.relativePath);
            body["skippedGeneratedPaths"] = sorted(skipped);
        }
        body["derivedRebuilt"] = false;
        body["ok"] = true;
        body["receiptID"] = *receiptID;
        body["writer"] = "native";
        body["recentHistory"] = capability->status;
        body["recentHistoryState"] = capability->dictionary();
        if (derivedFailure_) {
            body["derivedFailure"] = {{"code", derivedFailure_->code},
                                      {"message", derivedFailure_->message}};
        }
        body = finalCoordinates(std::move(body), surgery.effectiveOperation, surgery.effectiveBody,
                                finalDeck_, context_);
        const std::vector<DeckTransactionReplayPath> noTargets;
        auto projection = unifiedWriterProjection(
            engine_, UnifiedProjectionRequest{.deckPath = in_.deckPath,
                                              .files = files_,
                                              .finalDeck = finalDeck_,
                                              .targets = noTargets,
                                              .historyState = session_->state(),
                                              .capability = *capability,
                                              .transactionID = *receiptID,
                                              .replayMutationID = std::nullopt,
                                              .replayDirection = std::nullopt,
                                              .projectionSeed = *receiptID,
                                              .fullSnapshot = false,
                                              .operationIdentity = std::nullopt,
                                              .context = context_});
        if (projection) {
            if (auto revision = platform::stringMember(*projection, "sourceRevisionID"))
                engine_.resetLineage(in_.deckPath, *revision);
        }
        (void)engine_.persistReceipt(in_.deckPath, body,
                                     {files_.source.rootDevice, files_.source.rootInode});
        if (!projection) {
            auto [failed, wrote] = unifiedProjectionFailure(
                std::move(body), "idempotent r3 plan has no closed projection", stored.wrote);
            return {503, std::move(failed), std::move(wrote)};
        }
        body["writerProjection"] = *projection;
        body["noteBlockHashes"] = producingNoteBlockHashes(*projection, context_);
        return {200, std::move(body), stored.wrote};
    }

    Engine& engine_;
    const UnifiedHistoryWriteRequest& in_;
    const DeckFiles& files_;
    platform::JsContext& context_;
    std::string finalDeck_;
    std::optional<DerivedFailure> derivedFailure_;
    std::optional<DeckUnifiedHistorySession> session_;
    std::optional<DeckUnifiedHistoryAuthoredPlan> plan_;
    std::vector<std::string> newPaths_;
    std::vector<std::string> plannedManaged_;
};

}  // namespace

CoordinatorResponse performUnifiedHistoryWrite(Engine& engine,
                                               const UnifiedHistoryWriteRequest& request) {
    return UnifiedWrite(engine, request).run();
}

}  // namespace dudodozo::CoordinatorCore

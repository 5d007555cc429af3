// Landing a unified-history operation: the version 3 record, the source and derived movements
// under their certificates and proofs, live history, settlement of the history intent, the
// receipt bound to the operation's authority, and the record's retirement.
#include <algorithm>
#include <chrono>

#include "coordinator/CoordinatorStoreGlue.h"
#include "coordinator/CoordinatorUnifiedInputs.h"
#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/fenced/CoordinatorUndoStep.h"
#include "coordinator/history/CoordinatorHistoryMessages.h"
#include "coordinator/history/CoordinatorOperationClaims.h"
#include "coordinator/history/CoordinatorUnifiedEvidence.h"
#include "coordinator/history/CoordinatorUnifiedHistory.h"
#include "platform/Defaults.h"
#include "store/source/CoordinatorHiddenSlides.h"
#include "store/source/CoordinatorNativeFingerprint.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using Phase = FileStore::OperationHandoffPhase;
using Aggregate = FileStore::OperationHandoffAggregate;
using Certificate = FileStore::OperationHandoffCertificateRecord;

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> pathsOf(const std::vector<DeckTransactionReplayPath>& targets) {
    std::vector<std::string> out;
    for (const auto& target : targets)
        out.push_back(target.relativePath);
    return out;
}

CoordinatorResponse projectionRefusal(const char* message) {
    return unsupportedProjectionShape(message);
}

class UnifiedLanding {
  public:
    UnifiedLanding(Engine& engine, const UnifiedLandingRequest& request)
        : engine_(engine), store_(engine.store()), in_(request), plan_(request.writerPlan),
          surgery_(request.surgery) {
        if (auto write = std::get_if<DeckTransactionPreparedWrite>(&in_.preparedIntent)) {
            expectation_ = {write->append.intentID, write->append.beforeManifestID,
                            write->append.afterManifestID};
        } else {
            const auto& command = std::get<DeckTransactionPreparedCommand>(in_.preparedIntent);
            expectation_ = command.settlementExpectation().value_or(
                DeckTransactionSettlementExpectation{});
        }
        root_ = {in_.files.source.rootDevice, in_.files.source.rootInode};
    }

    CoordinatorResponse run() {
        if (auto refused = prepareRecord()) return *refused;
        // 9. The watcher's write window; from here every exit closes it.
        if (in_.observation && in_.observation->begin) {
            CoordinatorWriteObservationPlan plan;
            plan.transactionID = in_.receiptID;
            for (const auto* list : {&plan_.sourceBatch.walMutations,
                                     &plan_.derivedBatch.walMutations}) {
                for (const auto& mutation : *list) {
                    if (mutation.action.kind == DeckContentWALMutationAction::Kind::write) {
                        plan.expectedRegularFiles[mutation.relativePath].insert(
                            mutation.action.target->bytes);
                    } else {
                        plan.expectedMissingFiles.insert(mutation.relativePath);
                    }
                }
            }
            if (auto begun = in_.observation->begin(plan); !begun) {
                abandon();
                return refusal("content-write-window-unavailable", 503,
                               Json{{"userMessage", HistoryMessages::window}}, std::nullopt,
                               std::nullopt,
                               "native watcher refused the unified write window: " +
                                   begun.error());
            }
            windowOpen_ = true;
        }
        CoordinatorResponse answer = land();
        if (windowOpen_ && in_.observation->finish) {
            if (auto finished = in_.observation->finish(in_.receiptID); !finished) {
                engine_.log("native watcher could not finish unified transaction " +
                            in_.receiptID + ": " + finished.error());
            }
        }
        return answer;
    }

  private:
    bool isCommand() const {
        return std::holds_alternative<DeckTransactionPreparedCommand>(in_.preparedIntent);
    }

    void abandon() { (void)in_.session.abandon(expectation_.intentID); }

    CoordinatorResponse large(const std::string& detail) {
        return refusal("history-wal-capacity-refused", 413,
                       Json{{"userMessage", HistoryMessages::large}}, std::nullopt, std::nullopt,
                       detail);
    }

    // Steps 2 to 8: the projection shape, the capacity of a command, the record and its bytes.
    std::optional<CoordinatorResponse> prepareRecord() {
        auto state = unifiedProjectionAuthoredState(in_.files, in_.finalDeck, plan_.terminalTargets);
        if (!state) {
            abandon();
            return projectionRefusal(HistoryMessages::text);
        }
        auto index = unifiedProjectionSectionIndex(state->deck, in_.context);
        auto print = fingerprint(state->deck, in_.context);
        bool sameSlides = index && print && index->order.size() == print->sectionTokens.size();
        if (sameSlides) {
            for (const auto& id : index->order)
                sameSlides = sameSlides && print->sectionTokens.contains(id);
        }
        if (!sameSlides) {
            abandon();
            return projectionRefusal(HistoryMessages::script);
        }
        if (!unifiedProjectionHiddenIDs(state->hidden, index->order)) {
            abandon();
            return projectionRefusal(HistoryMessages::hidden);
        }
        if (isCommand()) {
            auto capacity = DeckContentOperationWALV3::capacity(plan_.sourceBatch.walMutations,
                                                                plan_.derivedBatch.walMutations);
            if (!capacity.admitted()) {
                abandon();
                return large(capacity.detail());
            }
        }
        // 5. Message and check-in.
        const auto gesture = platform::stringMember(surgery_.effectiveBody, "gesture");
        if (gesture == "webllm-turn" &&
            platform::stringMember(surgery_.effectiveBody, "agentCommitMessage")) {
            message_ = *platform::stringMember(surgery_.effectiveBody, "agentCommitMessage");
        } else if (gesture == "git-restore") {
            const std::string commit =
                platform::stringMember(surgery_.effectiveBody, "commit").value_or("");
            message_ = "Restore deck version " + commit.substr(0, 8);
        } else {
            message_ = "dudodozo: " + surgery_.effectiveOperation;
        }
        commit_ = gesture == "webllm-turn" || gitAuto(in_.deckPath);
        // 6. The digest the selected source has once saved.
        const DeckSourceSnapshot& source = in_.files.source;
        const DeckSourceClaim claim = source.claim();
        std::string saved = claim.sha256;
        for (const auto& target : plan_.sourceBatch.targets) {
            if (target.relativePath == source.name && !target.state.isAbsent())
                saved = sha256(*target.state.data);
        }
        // 4, 7. The record.
        auto recordFailure = [&](DeckContentOperationWALV3Failure failure) {
            abandon();
            if (failure == DeckContentOperationWALV3Failure::oversizedRecord)
                return large(description(failure));
            return contentUnavailable("unified history WAL is invalid: " + description(failure),
                                      ContentUnavailableCause::plan);
        };
        auto settlement = DeckContentWALHistorySettlement::make(
            expectation_.intentID, expectation_.sourceManifestID, expectation_.targetManifestID);
        if (!settlement) return recordFailure(settlement.error());
        auto root = DeckContentWALRootIdentity::make(source.rootDevice, source.rootInode);
        if (!root) return recordFailure(root.error());
        auto selected = DeckContentWALSelectedSourceAuthority::make(
            source.name, source.rootDevice, source.rootInode, source.device, source.inode,
            claim.sha256, source.permissions, saved);
        if (!selected) return recordFailure(selected.error());
        auto record = DeckContentOperationWALV3::make(
            in_.receiptID, DeckContentWALPhase::prepared, *root, *selected,
            plan_.sourceBatch.walMutations, plan_.derivedBatch.walMutations, *settlement, message_,
            commit_, plan_.derivedFailure, surgery_.turnBinding);
        if (!record) return recordFailure(record.error());
        operation_ = std::move(*record);
        // 8. Its bytes, encoded once.
        auto encoded = operation_.encoded();
        if (!encoded) {
            abandon();
            if (encoded.error() == DeckContentOperationWALV3Failure::oversizedRecord)
                return large(description(encoded.error()));
            return contentUnavailable("unified history WAL encoding failed",
                                      ContentUnavailableCause::plan);
        }
        bytes_ = platform::toBytes(*encoded);
        return std::nullopt;
    }

    CoordinatorResponse pending(const std::string& detail, const std::vector<std::string>& wrote) {
        return unifiedHistoryPendingResponse(surgery_.response, in_.receiptID, detail, wrote);
    }

    CoordinatorResponse land() {
        // 10. Photo-story key frames may be locked by the user.
        if (surgery_.requiresUnlockedCVNKeyFrames &&
            platform::UserDefaults::standard().getBool("dudodozo.corvantis.lock-crops") ==
                true) {
            abandon();
            return refusal("cvn-key-frames-locked", 409, Json::object(), std::nullopt,
                           std::nullopt, std::nullopt);
        }
        // 11. A native web turn is still exactly the started one.
        if (surgery_.nativeWebTurnStart) {
            auto proven = nativeWebTurnReceiptsUnderWriterFence(
                engine_, *surgery_.nativeWebTurnStart, in_.deckPath,
                DeckWebTurnAdmission::State::started);
            if (!proven) {
                abandon();
                return refusal("content-journal-unavailable", 503,
                               Json{{"userMessage", HistoryMessages::record}}, std::nullopt,
                               std::nullopt,
                               "The saved turn changed before its content could be saved.");
            }
        }
        // 12. The record, before anything moves.
        auto published = store_.publishOperationWAL(in_.deckPath, in_.receiptID, bytes_, root_);
        if (published.kind == FileStore::OperationWALPublication::Kind::refused) {
            abandon();
            return refusal("content-journal-unavailable", 503,
                           Json{{"userMessage", HistoryMessages::record}}, std::nullopt,
                           std::nullopt, "could not persist the unified history operation WAL");
        }
        if (published.kind == FileStore::OperationWALPublication::Kind::pending)
            return pending("operation WAL durability awaits recovery", {});
        authority_ = published.authority;

        // 13. The source movement.
        const bool writesSource =
            std::any_of(plan_.sourceBatch.targets.begin(), plan_.sourceBatch.targets.end(),
                        [&](const auto& t) { return t.relativePath == in_.files.source.name; });
        CoordinatorWriteStore::MutateRequest request;
        request.deckPath = in_.deckPath;
        request.mutations = plan_.sourceBatch.fileMutations;
        request.message = message_;
        request.commit = false;  // the check-in follows the proven phases, with live history
        request.preconditions = plan_.sourceBatch.preconditions;
        if (writesSource) {
            request.sourceTopology =
                FileStore::SourceTopology{root_.device, root_.inode, in_.files.source.name};
        }
        request.expectedRoot = root_;
        request.transactionID = in_.receiptID;
        request.operationHandoff = FileStore::OperationHandoffRequest{authority_, Phase::source,
                                                                      std::nullopt};
        auto stored = store_.mutate(request);
        if (stored.error) (void)store_.recoverTransaction(in_.deckPath, std::nullopt);
        checkpoint();

        // 14. Overtaken before anything moved.
        if (unifiedNoMovementIsProven(engine_, in_.deckPath, authority_)) {
            const auto selected =
                unifiedSelectedSourceState(engine_, in_.deckPath, operation_, std::nullopt,
                                           std::nullopt);
            const auto inspection =
                unifiedWALPreconditionInspection(engine_, in_.deckPath, operation_.sourceMutations,
                                                 operation_.root, std::nullopt);
            if (selected == OperationClaimState::changed ||
                inspection.kind == UnifiedWALPreconditionInspection::Kind::changed) {
                if (engine_.finishUnifiedHistorySupersession(
                        in_.deckPath, operation_, authority_, {}, "pre-certificate-superseded",
                        "source changed before the r3 movement")) {
                    abandon();
                    return refusal("source-changed", 409, Json::object(), std::nullopt,
                                   std::nullopt,
                                   "An external edit changed the deck before this save. The "
                                   "draft was not applied.");
                }
            }
        }

        // 15. The source phase is proven.
        auto sourceEvidence =
            engine_.operationHandoffEvidence(in_.deckPath, authority_, Phase::source);
        if (!proven(sourceEvidence, operation_.sourceMutations, Phase::source)) {
            return pending(stored.error.value_or("source movement awaits recovery"), stored.wrote);
        }
        const Certificate sourceCertificate = *sourceEvidence.record;
        certificates_.push_back(sourceCertificate);
        moved_ = pathsOf(plan_.sourceBatch.targets);

        // 16. The derived movement.
        if (!operation_.derivedMutations.empty()) {
            auto preconditions =
                unifiedDerivedPreconditions(engine_, in_.deckPath, plan_.derivedBatch.predecessors,
                                            sourceCertificate, operation_.root);
            if (!preconditions) return pending("derived predecessor authority changed", moved_);
            CoordinatorWriteStore::MutateRequest derived;
            derived.deckPath = in_.deckPath;
            derived.mutations = plan_.derivedBatch.fileMutations;
            derived.message = "dudodozo: derived";
            derived.commit = false;
            derived.preconditions = std::move(*preconditions);
            const bool derivesSource = std::any_of(
                plan_.derivedBatch.targets.begin(), plan_.derivedBatch.targets.end(),
                [&](const auto& t) { return t.relativePath == in_.files.source.name; });
            if (derivesSource) {
                derived.sourceTopology =
                    FileStore::SourceTopology{root_.device, root_.inode, in_.files.source.name};
            }
            derived.expectedRoot = root_;
            derived.transactionID = in_.receiptID;
            derived.operationHandoff = FileStore::OperationHandoffRequest{
                authority_, Phase::derived, sourceCertificate.authority};
            auto derivedStored = store_.mutate(derived);
            if (derivedStored.error) (void)store_.recoverTransaction(in_.deckPath, std::nullopt);
            checkpoint();
            auto derivedEvidence =
                engine_.operationHandoffEvidence(in_.deckPath, authority_, Phase::derived);
            const bool linked =
                derivedEvidence.record &&
                derivedEvidence.record->predecessorSourceCertificate == sourceCertificate.authority;
            if (!linked ||
                !proven(derivedEvidence, operation_.derivedMutations, Phase::derived)) {
                std::vector<std::string> wrote = moved_;
                wrote.insert(wrote.end(), derivedStored.wrote.begin(), derivedStored.wrote.end());
                return pending(derivedStored.error.value_or("derived movement awaits recovery"),
                               wrote);
            }
            certificates_.push_back(*derivedEvidence.record);
            for (const auto& path : pathsOf(plan_.derivedBatch.targets))
                moved_.push_back(path);
        }

        // 17. Live history of exactly the final paths.
        auto finals =
            unifiedFinalSHA256(operation_.sourceMutations, operation_.derivedMutations);
        std::vector<std::string> historyPaths;
        for (const auto& [path, digest] : finals)
            historyPaths.push_back(path);
        auto history = engine_.recordLiveContentHistory(in_.deckPath, historyPaths, message_,
                                                        commit_, in_.receiptID, finals, root_);

        // 18. Settlement, and the undo step of a write.
        UnifiedHistoryResult<DeckTransactionHistoryPublicState> settled =
            isCommand()
                ? in_.session.settleCommand(std::get<DeckTransactionPreparedCommand>(
                      in_.preparedIntent))
                : in_.session.settleWrite(std::get<DeckTransactionPreparedWrite>(
                      in_.preparedIntent));
        if (!settled) {
            return pending("private history settlement awaits recovery: " +
                               settled.error().description(),
                           moved_);
        }
        if (auto write = std::get_if<DeckTransactionPreparedWrite>(&in_.preparedIntent)) {
            reportUndoStep(*write, *settled);
        }
        // 19. The capability pages see.
        auto capability = DeckUnifiedHistoryWire::capability(*settled);
        if (!capability) return pending("private history capability is unavailable", moved_);

        // 20. The receipt body.
        Json body = receipt(surgery_.response, history, in_.derivedFailure ? "failed" : "current");
        body["derivedAt"] = now();
        if (operation_.turnBinding) {
            std::optional<Json> settlement;
            if (history.history == "recorded") {
                if (auto made = makeAgentTurnSettlement(engine_, operation_, in_.files)) {
                    if (auto dictionary = made->dictionary()) settlement = *dictionary;
                }
            }
            if (settlement) {
                body["_webLLMSettlement"] = *settlement;
            } else {
                body["turnSettlement"] = "uncertain";
            }
        }
        body["ok"] = true;
        body["receiptID"] = in_.receiptID;
        body["writer"] = "native";
        body["recentHistory"] = capability->status;
        body["recentHistoryState"] = capability->dictionary();
        if (in_.derivedFailure) {
            body["derivedFailure"] = {{"code", in_.derivedFailure->code},
                                      {"message", in_.derivedFailure->message}};
        }
        body = finalCoordinates(std::move(body), surgery_.effectiveOperation,
                                surgery_.effectiveBody, in_.finalDeck, in_.context);

        // 21. The writer projection.
        std::string transactionID = in_.receiptID;
        std::optional<std::string> replayMutation;
        std::optional<DeckProjectionReplayDirection> direction;
        if (const auto* command = std::get_if<DeckTransactionPreparedCommand>(&in_.preparedIntent)) {
            transactionID = command->result.entryID;
            replayMutation = command->result.commandID;
            direction = command->result.direction == DeckHistoryDirection::undo
                            ? DeckProjectionReplayDirection::undo
                            : DeckProjectionReplayDirection::redo;
        }
        auto projection = unifiedWriterProjection(
            engine_, UnifiedProjectionRequest{.deckPath = in_.deckPath,
                                              .files = in_.files,
                                              .finalDeck = in_.finalDeck,
                                              .targets = plan_.terminalTargets,
                                              .historyState = *settled,
                                              .capability = *capability,
                                              .transactionID = transactionID,
                                              .replayMutationID = replayMutation,
                                              .replayDirection = direction,
                                              .projectionSeed = replayMutation.value_or(
                                                  in_.receiptID),
                                              .fullSnapshot = false,
                                              .operationIdentity = std::nullopt,
                                              .context = in_.context});
        if (projection) {
            if (auto revision = platform::stringMember(*projection, "sourceRevisionID"))
                engine_.resetLineage(in_.deckPath, *revision);
        }

        // 22. The receipt carries the operation's authority and handoff claim.
        const std::vector<Phase> expectedPhases = operation_.derivedMutations.empty()
                                                      ? std::vector<Phase>{Phase::source}
                                                      : std::vector<Phase>{Phase::source,
                                                                           Phase::derived};
        auto bound = bindOperationReceiptAuthority(body, authority_, certificates_, expectedPhases);
        if (!bound) {
            return contentReceiptUnavailable(body, moved_,
                                             "unified history receipt authority is unavailable");
        }
        // 23. Publication, then retirement once history owns the check-in.
        auto [publicBody, persisted] = engine_.publishReceipt(in_.deckPath, *bound, root_);
        if (persisted && engine_.residualHistoryIsDurablyOwned(history, in_.deckPath, root_)) {
            std::vector<FileStore::OperationHandoffCertificateAuthority> retiring;
            for (const auto& certificate : certificates_)
                retiring.push_back(certificate.authority);
            if (engine_.retireResidualOperation(in_.deckPath, authority_, retiring)) {
                (void)engine_.finalizeOperationReceipt(in_.deckPath, publicBody, authority_);
            }
        }
        // 24. The answer.
        if (!projection) {
            auto [failed, wrote] = unifiedProjectionFailure(
                std::move(publicBody), "settled r3 operation has no closed projection", moved_);
            return {503, std::move(failed), std::move(wrote)};
        }
        publicBody["writerProjection"] = *projection;
        publicBody["noteBlockHashes"] = producingNoteBlockHashes(*projection, in_.context);
        std::vector<std::string> wrote = moved_;
        std::sort(wrote.begin(), wrote.end());
        wrote.erase(std::unique(wrote.begin(), wrote.end()), wrote.end());
        return {200, std::move(publicBody), std::move(wrote)};
    }

    bool proven(const OperationHandoffEvidence& evidence,
                const std::vector<DeckContentWALMutation>& mutations, Phase phase) {
        return evidence.kind == OperationHandoffEvidence::Kind::present && evidence.record &&
               evidence.record->aggregate == Aggregate::landed &&
               unifiedCertificateMatches(*evidence.record, mutations, phase, in_.receiptID) &&
               unifiedCertifiedState(engine_, in_.deckPath, *evidence.record, mutations,
                                     operation_.root, {}) == OperationClaimState::intact;
    }

    void checkpoint() {
        if (in_.observation && in_.observation->checkpoint)
            (void)in_.observation->checkpoint(in_.receiptID);
    }

    void reportUndoStep(const DeckTransactionPreparedWrite& write,
                        const DeckTransactionHistoryPublicState& settled) {
        auto observer = onUnifiedHistoryStep();
        const auto outcome = write.append.appendResult.outcome;
        if (!observer || !settled.timeline || !settled.timeline->undoTopEntryID ||
            (outcome != DeckHistoryAppendOutcome::appended &&
             outcome != DeckHistoryAppendOutcome::coalesced)) {
            return;
        }
        observer(undoStep(in_.deckPath, *settled.timeline->undoTopEntryID,
                          surgery_.effectiveOperation, surgery_.effectiveBody,
                          outcome == DeckHistoryAppendOutcome::coalesced));
    }

    Engine& engine_;
    CoordinatorWriteStore& store_;
    const UnifiedLandingRequest& in_;
    const DeckUnifiedHistoryAuthoredPlan& plan_;
    const UnifiedHistorySurgery& surgery_;
    DeckTransactionSettlementExpectation expectation_;
    FileStore::StableRootIdentity root_;
    std::string message_;
    bool commit_ = false;
    DeckContentOperationWALV3 operation_;
    platform::Bytes bytes_;
    bool windowOpen_ = false;
    FileStore::OperationWALAuthority authority_;
    std::vector<Certificate> certificates_;
    std::vector<std::string> moved_;
};

}  // namespace

CoordinatorResponse landUnifiedHistoryOperation(Engine& engine,
                                                const UnifiedLandingRequest& request) {
    return UnifiedLanding(engine, request).run();
}

}  // namespace dudodozo::CoordinatorCore

// The host's state, admission, routing of writer answers, the delivery queue, final-result
// delivery and the terminal state.
#include "coordinator/historyhost/MacUnifiedHistoryR3Host.h"

#include <cassert>

#include "platform/Dispatch.h"
#include "store/source/CoordinatorRefusals.h"

namespace dudodozo {

using platform::Json;

const std::vector<std::string>& writerProjectionLiveRealms() {
    static const std::vector<std::string> realms{"main", "presenter", "grid"};
    return realms;
}

std::shared_ptr<MacUnifiedHistoryR3Host> MacUnifiedHistoryR3Host::make(
    MacUnifiedHistoryR3HostEnvironment environment, WriterProjectionHostContract contract) {
    return std::shared_ptr<MacUnifiedHistoryR3Host>(
        new MacUnifiedHistoryR3Host(std::move(environment), std::move(contract)));
}

MacUnifiedHistoryR3Host::MacUnifiedHistoryR3Host(MacUnifiedHistoryR3HostEnvironment environment,
                                                 WriterProjectionHostContract contract)
    : env_(std::move(environment)), contract_(std::move(contract)) {}

void MacUnifiedHistoryR3Host::assertMain() { assert(platform::MainQueue::isMainThread()); }

void MacUnifiedHistoryR3Host::onMain(std::function<void()> work) {
    platform::MainQueue::shared().post(std::move(work));
}

// ---- Lifecycle -------------------------------------------------------------------------------

void MacUnifiedHistoryR3Host::setConsumerInstalled(bool installed) {
    assertMain();
    consumerInstalled_ = installed;
}

void MacUnifiedHistoryR3Host::setApplicatorSealInstalled(bool installed) {
    assertMain();
    applicatorSealInstalled_ = installed;
}

bool MacUnifiedHistoryR3Host::isTerminal(const DeckContext& context) const {
    assertMain();
    return terminalContextEpoch_ == context.epoch;
}

bool MacUnifiedHistoryR3Host::hasPendingReadoption() const {
    return readoptionPending_.has_value() || readoptionSettlementPending_;
}

void MacUnifiedHistoryR3Host::invalidate() {
    assertMain();
    invalidatingEnrollmentWriterDrain_ = true;
    retireWebTurnWriterAdmissionReturn();
    webTurnProjectionPending_.reset();
    webTurnProjectionAdoption_.reset();
    notStartedProjectionPending_.reset();
    notStartedProjectionAdoption_.reset();
    revokeEnrollmentWriterDrain();
    ++deliveryGeneration_;
    deliveries_.clear();
    deliveryInFlight_ = false;
    readoptionPending_.reset();
    readoptionRoot_.reset();
    readoptionSettlementPending_ = false;
    terminalContextEpoch_.reset();
    terminalFeedbackFailure_.reset();
    feedbackRecovery_.reset();
    outstandingAdmissions_.clear();
    settlementWaiters_.clear();
    env_.cancelAllProgress();
    invalidatingEnrollmentWriterDrain_ = false;
}

void MacUnifiedHistoryR3Host::resetForOrdinaryAdoption() {
    assertMain();
    retireWebTurnWriterAdmissionReturn();
    webTurnProjectionPending_.reset();
    webTurnProjectionAdoption_.reset();
    notStartedProjectionPending_.reset();
    notStartedProjectionAdoption_.reset();
    readoptionPending_.reset();
    readoptionRoot_.reset();
    readoptionSettlementPending_ = false;
    terminalContextEpoch_.reset();
    terminalFeedbackFailure_.reset();
    feedbackRecovery_.reset();
    readoptionGeneration_ = 0;
}

void MacUnifiedHistoryR3Host::afterAcceptedWritersSettle(std::function<void()> work) {
    assertMain();
    settlementWaiters_.push_back(std::move(work));
    drainSettlementWaitersIfIdle();
}

// ---- Admission -------------------------------------------------------------------------------

bool MacUnifiedHistoryR3Host::admit(const std::string& rawOperation,
                                    const std::string& claimedSlug,
                                    const std::optional<std::string>& loadedSlug,
                                    const std::optional<std::string>& pageSlug,
                                    const DeckContext& context, const DeckRealmTicket& realm,
                                    const WebViewRef& sourceWebView,
                                    const std::string& documentID, const std::string& nativeToken,
                                    std::int64_t opID, const std::string& bodyJSON,
                                    PerformWrite performWrite) {
    assertMain();
    auto refuse = [&](const std::string& resultJSON) {
        deliverImmediateResult(context, realm, sourceWebView, documentID, nativeToken, opID,
                               resultJSON);
        return false;
    };
    if (enrollmentWriterDrain_) {
        return refuse(contract_.terminalRefusalJSON("native-web-turn-admission-closed"));
    }
    const CoordinatorAuthorization authorization =
        CoordinatorCore::authorizeBridge(rawOperation, claimedSlug, loadedSlug, pageSlug);
    const std::string prefix = "op=" + authorization.operation + " slug=" + claimedSlug + ": ";
    if (!authorization.allowed) {
        env_.log(prefix + authorization.reason.value_or("deck write is not authorized"));
        return refuse(contract_.terminalRefusalJSON("bridge-refused"));
    }
    if (readoptionPending_ || readoptionSettlementPending_) {
        env_.log(prefix + "writer visual convergence is pending");
        return refuse(contract_.terminalRefusalJSON("writer-visual-convergence-pending"));
    }
    if (terminalContextEpoch_ == context.epoch) {
        env_.log(prefix + "writer visual convergence requires explicit deck re-adoption");
        return refuse(contract_.terminalPageFailure(
            "The window is awaiting explicit deck reopening.",
            contract_.terminalRefusalJSON("writer-projection-readoption-failed")));
    }

    retireWebTurnWriterAdmissionReturn();
    const std::int64_t admissionID = ++nextAdmissionID_;
    outstandingAdmissions_.insert(admissionID);
    outstandingWriterCallbacks_.insert(admissionID);
    unsettledEnrollmentAdmissions_.insert(admissionID);

    NativeWriterProjectionDelivery planning{context,
                                            realm,
                                            sourceWebView,
                                            documentID,
                                            nativeToken,
                                            opID,
                                            admissionID,
                                            authorization.operation,
                                            bodyJSON,
                                            "",
                                            contract_.imageConfirmation("", authorization.operation,
                                                                        bodyJSON)};
    env_.reportProgress(planning, "planning", [](bool) {});

    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    performWrite([weak, planning](std::string result) {
        onMain([weak, planning, result = std::move(result)] {
            auto self = weak.lock();
            if (!self) return;
            self->outstandingWriterCallbacks_.erase(*planning.admissionID);
            NativeWriterProjectionDelivery delivery = planning;
            delivery.resultJSON = result;
            delivery.imageConfirmation = self->contract_.imageConfirmation(
                result, planning.operation, planning.bodyJSON);
            self->enqueue(std::move(delivery));
        });
    });
    return true;
}

void MacUnifiedHistoryR3Host::refusePreflight(const DeckContext& context,
                                              const DeckRealmTicket& realm,
                                              const WebViewRef& sourceWebView,
                                              const std::string& documentID,
                                              const std::string& nativeToken, std::int64_t opID,
                                              const std::string& error) {
    assertMain();
    deliverImmediateResult(context, realm, sourceWebView, documentID, nativeToken, opID,
                           contract_.terminalRefusalJSON(error));
}

void MacUnifiedHistoryR3Host::deliverImmediateResult(
    const DeckContext& context, const DeckRealmTicket& realm, const WebViewRef& sourceWebView,
    const std::string& documentID, const std::string& nativeToken, std::int64_t opID,
    const std::string& resultJSON) {
    NativeWriterProjectionDelivery delivery{context,    realm,      sourceWebView,
                                            documentID, nativeToken, opID,
                                            std::nullopt, "refused", "{}",
                                            resultJSON,
                                            contract_.imageConfirmation(resultJSON, "refused", "{}")};
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    deliver(delivery, resultJSON, [weak, context](Outcome outcome) {
        auto self = weak.lock();
        if (!self || outcome.kind != DeliveryOutcome::failed) return;
        if (self->env_.currentSlug() == context.slug && self->env_.ownsActiveContext(context)) {
            self->enterTerminalState(
                context, "The live page did not acknowledge its native refusal: " + outcome.reason);
        }
    });
}

// ---- Routing writer answers ------------------------------------------------------------------

void MacUnifiedHistoryR3Host::settleAdmission(const NativeWriterProjectionDelivery& delivery) {
    if (delivery.admissionID) {
        outstandingAdmissions_.erase(*delivery.admissionID);
        unsettledEnrollmentAdmissions_.erase(*delivery.admissionID);
    }
    drainSettlementWaitersIfIdle();
}

void MacUnifiedHistoryR3Host::enqueue(NativeWriterProjectionDelivery delivery) {
    if (!env_.ownsWriterContext(delivery)) {
        env_.endProgress(delivery);
        settleAdmission(delivery);
        return;
    }
    const std::string& result = delivery.resultJSON;
    const std::optional<std::string> pageSafe = contract_.pageSafeNonSuccess(result);
    const bool requiresReadoption = contract_.nonSuccessRequiresReadoption(result);
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();

    if (pageSafe && !requiresReadoption) {
        deliver(delivery, *pageSafe, [weak, delivery](Outcome outcome) {
            auto self = weak.lock();
            if (!self) return;
            if (outcome.kind == DeliveryOutcome::failed) {
                self->enterTerminalState(
                    delivery.context,
                    "The live page did not acknowledge a proved no-write refusal: " +
                        outcome.reason);
                return;
            }
            self->settleAdmission(delivery);
        });
        return;
    }
    auto settleUnlessFailed = [weak, delivery](Outcome outcome) {
        auto self = weak.lock();
        if (self && outcome.kind != DeliveryOutcome::failed) self->settleAdmission(delivery);
    };
    if (terminalContextEpoch_ == delivery.context.epoch) {
        deliver(delivery,
                contract_.terminalPageFailure(
                    "Live projection adoption was already terminal for this deck context.", result),
                settleUnlessFailed);
        return;
    }
    if (hasPendingReadoption()) {
        if (requiresReadoption || contract_.responseRequiresProjection(result)) {
            deliveries_.push_back(std::move(delivery));
        } else {
            deliver(delivery,
                    contract_.terminalPageFailure(
                        "Writer returned an invalid response while visual convergence was pending.",
                        result),
                    settleUnlessFailed);
        }
        return;
    }
    if (pageSafe) {
        beginReadoption(delivery, contract_.nonSuccessProjectionRevision(result),
                        "Writer reported saved source without a safely applicable projection.");
        return;
    }
    deliveries_.push_back(std::move(delivery));
    processNextDelivery();
}

// ---- The delivery queue ----------------------------------------------------------------------

void MacUnifiedHistoryR3Host::processNextDelivery() {
    if (deliveryInFlight_ || deliveries_.empty() || hasPendingReadoption()) {
        drainSettlementWaitersIfIdle();
        return;
    }
    deliveryInFlight_ = true;
    NativeWriterProjectionDelivery delivery = deliveries_.front();
    deliveries_.erase(deliveries_.begin());
    const std::int64_t generation = deliveryGeneration_;
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    env_.reportProgress(delivery, "applying", [weak, delivery, generation](bool acknowledged) {
        onMain([weak, delivery, generation, acknowledged] {
            auto self = weak.lock();
            if (!self || generation != self->deliveryGeneration_ || !self->deliveryInFlight_) {
                return;
            }
            if (!self->env_.ownsWriterContext(delivery)) {
                self->env_.endProgress(delivery);
                self->deliveryInFlight_ = false;
                self->settleAdmission(delivery);
                self->processNextDelivery();
                return;
            }
            if (!acknowledged && self->env_.ownsOrigin(delivery)) {
                self->deliveryInFlight_ = false;
                self->beginReadoption(delivery,
                                      self->contract_.nonSuccessProjectionRevision(
                                          delivery.resultJSON),
                                      "The live page did not acknowledge the applying phase.");
                return;
            }
            self->applyDelivery(delivery, generation);
        });
    });
}

void MacUnifiedHistoryR3Host::applyDelivery(const NativeWriterProjectionDelivery& delivery,
                                            std::int64_t generation) {
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    adopt(delivery.resultJSON, delivery.context, readoptionGeneration_, generation, {delivery},
          [weak, delivery, generation](HostResult<DeckWriterProjectionHostPreparation> result) {
              auto self = weak.lock();
              if (!self || generation != self->deliveryGeneration_ || !self->deliveryInFlight_) {
                  return;
              }
              if (!result) {
                  self->deliveryInFlight_ = false;
                  self->beginReadoption(
                      delivery, self->contract_.nonSuccessProjectionRevision(delivery.resultJSON),
                      "Writer projection adoption failed: " + result.error().localizedDescription());
                  return;
              }
              const DeckWriterProjectionHostPreparation preparation = *result;
              self->deliver(delivery, preparation.sanitizedResultJSON,
                            [weak, delivery, generation, preparation](Outcome outcome) {
                                auto self = weak.lock();
                                if (!self || generation != self->deliveryGeneration_) return;
                                self->deliveryInFlight_ = false;
                                if (outcome.kind == DeliveryOutcome::failed) {
                                    self->beginReadoption(
                                        delivery, preparation.projectionRevisionID,
                                        "Final native result acknowledgment failed: " +
                                            outcome.reason);
                                    return;
                                }
                                self->settleAdmission(delivery);
                                self->processNextDelivery();
                            });
          });
}

// ---- Delivering a result to the sending page -------------------------------------------------

bool MacUnifiedHistoryR3Host::acceptsNativeResultAcknowledgement(const Json& value,
                                                                 const std::string& realmID,
                                                                 std::int64_t opID) {
    if (!value.is_object() || value.size() != 3) return false;
    const auto accepted = value.find("accepted");
    const auto realm = value.find("realmID");
    const auto op = value.find("opID");
    if (accepted == value.end() || realm == value.end() || op == value.end()) return false;
    if (!accepted->is_boolean() || !accepted->get<bool>()) return false;
    if (!realm->is_string() || realm->get<std::string>() != realmID) return false;
    if (!op->is_number()) return false;  // Booleans are not numbers here
    if (op->get<double>() != static_cast<double>(opID)) return false;
    if (op->is_number_float()) {
        const double d = op->get<double>();
        return d == static_cast<double>(static_cast<std::int64_t>(d)) &&
               static_cast<std::int64_t>(d) == opID;
    }
    if (op->is_number_unsigned()) return op->get<std::uint64_t>() == static_cast<std::uint64_t>(opID) && opID >= 0;
    return op->get<std::int64_t>() == opID;
}

void MacUnifiedHistoryR3Host::deliver(const NativeWriterProjectionDelivery& delivery,
                                      const std::string& resultJSON,
                                      std::function<void(Outcome)> completion) {
    env_.endProgress(delivery);
    const std::string id = std::to_string(delivery.opID);
    auto view = delivery.sourceWebView.lock();
    if (!env_.ownsOrigin(delivery) || !view) {
        env_.log("native result origin retired slug=" + delivery.context.slug +
                 " op=" + delivery.operation + " id=" + id);
        completion(Outcome{DeliveryOutcome::originRetired, {}});
        return;
    }
    auto parsed = platform::parseJson(resultJSON);
    const Json nativeResult = parsed && parsed->is_object() ? *parsed : Json::object();
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    view->callAsyncJavaScript(
        "const accept = window.__deckNativeResult; if (typeof accept !== 'function') { throw new "
        "Error('native-result-consumer-unavailable'); } return await accept(nativeRealmID, "
        "nativeOpID, nativeResult);",
        Json{{"nativeRealmID", delivery.documentID},
             {"nativeOpID", delivery.opID},
             {"nativeResult", nativeResult}},
        platform::web::ContentWorld::page(),
        [weak, delivery, id, completion = std::move(completion)](platform::web::ScriptResult r) {
            onMain([weak, delivery, id, completion, r] {
                auto self = weak.lock();
                if (!self) return;
                if (!r) {
                    completion(Outcome{DeliveryOutcome::failed,
                                       "native-result-delivery-failed: " + r.error().message});
                    return;
                }
                if (acceptsNativeResultAcknowledgement(*r, delivery.documentID, delivery.opID)) {
                    completion(Outcome{DeliveryOutcome::acknowledged, {}});
                    return;
                }
                self->env_.log("native result acknowledgment mismatch slug=" +
                               delivery.context.slug + " op=" + delivery.operation + " id=" + id +
                               " value=" + r->dump());
                completion(Outcome{DeliveryOutcome::failed, "native-result-acknowledgement-mismatch"});
            });
        });
}

// ---- Terminal state --------------------------------------------------------------------------

void MacUnifiedHistoryR3Host::enterTerminalState(const DeckContext& context,
                                                 const std::string& detail) {
    if (env_.currentSlug() != context.slug || !env_.ownsActiveContext(context)) return;
    const std::optional<std::int64_t> old = terminalContextEpoch_;
    terminalContextEpoch_ = context.epoch;
    env_.setHistoryBusy(false);
    if (old != context.epoch) env_.reportTerminalFailure(context, detail);
}

void MacUnifiedHistoryR3Host::terminalFailure(const NativeWriterProjectionDelivery& given,
                                              const std::string& detail) {
    // Callers may pass the readoption root itself, which is cleared below.
    const NativeWriterProjectionDelivery delivery = given;
    const NativeWriterProjectionDelivery root = readoptionRoot_.value_or(delivery);
    std::vector<NativeWriterProjectionDelivery> cohort{root};
    cohort.insert(cohort.end(), deliveries_.begin(), deliveries_.end());
    terminalFeedbackFailure_.reset();
    if (cohort.size() == 1) recordFeedbackFailure(root);
    readoptionPending_.reset();
    readoptionRoot_.reset();
    readoptionSettlementPending_ = false;
    deliveries_.clear();
    deliveryInFlight_ = false;
    enterTerminalState(delivery.context, detail);
    deliverTerminal(std::move(cohort), 0, detail);
}

}  // namespace dudodozo

// Feedback recovery: a feedback edit whose delivery ended in the terminal state is retried in the
// same window: the saved receipt is checked, the current projection re-adopted, the page confirms,
// and the window leaves its terminal state.
#include <limits>

#include "coordinator/historyhost/MacUnifiedHistoryR3Host.h"
#include "platform/Crypto.h"

namespace dudodozo {

using platform::Json;

struct RetainedFeedbackFailure {
    NativeWriterProjectionDelivery delivery;
    std::string requestID;
    DeckProjectionOperationIdentity operation;
    bool acknowledged = false;
};

const DeckContext& FeedbackRecovery::context() const { return failure_->delivery.context; }
const std::string& FeedbackRecovery::requestID() const { return failure_->requestID; }
const std::string& FeedbackRecovery::receiptID() const {
    return failure_->operation.transactionID;
}

namespace {

bool acceptableReceipt(const Json& receipt, const std::string& receiptID) {
    if (!receipt.is_object()) return false;
    if (platform::stringMember(receipt, "receiptID") != receiptID) return false;
    if (platform::stringMember(receipt, "writer") != "native") return false;
    if (platform::stringMember(receipt, "source") != "saved") return false;
    if (receipt.contains("sourceRecovery") || receipt.contains("error")) return false;
    if (platform::stringMember(receipt, "receiptPersistence") == "failed") return false;
    if (platform::stringMember(receipt, "derived") != "current") return false;
    const auto history = platform::stringMember(receipt, "history");
    return history == "recorded" || history == "disabled";
}

bool acceptsAcknowledgement(const platform::web::ScriptResult& result,
                            const FeedbackRecovery& recovery, const std::string& realmID) {
    if (!result || !result->is_object()) return false;
    const Json& value = *result;
    return platform::boolMember(value, "accepted") == true &&
           platform::stringMember(value, "correlation") == recovery.correlation() &&
           platform::stringMember(value, "realmID") == realmID &&
           platform::stringMember(value, "requestID") == recovery.requestID() &&
           platform::stringMember(value, "receiptID") == recovery.receiptID();
}

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

}  // namespace

void MacUnifiedHistoryR3Host::recordFeedbackFailure(const NativeWriterProjectionDelivery& root) {
    if (root.operation != "state") return;
    auto body = platform::parseJson(root.bodyJSON);
    if (!body || !body->is_object()) return;
    if (platform::stringMember(*body, "gesture") != "feedback-edit") return;
    const auto requestID = platform::stringMember(*body, "requestID");
    if (!requestID || requestID->empty()) return;
    const auto operation =
        contract_.readoptionOperation(root.resultJSON, root.operation, root.bodyJSON);
    if (!operation || operation->replayMutationID) return;
    terminalFeedbackFailure_ = std::make_shared<RetainedFeedbackFailure>(
        RetainedFeedbackFailure{root, *requestID, *operation, false});
}

void MacUnifiedHistoryR3Host::noteTerminalAcknowledged(const NativeWriterProjectionDelivery& d) {
    if (!terminalFeedbackFailure_) return;
    const auto& failed = terminalFeedbackFailure_->delivery;
    if (failed.context == d.context && failed.realm == d.realm &&
        failed.documentID == d.documentID && failed.opID == d.opID) {
        terminalFeedbackFailure_->acknowledged = true;
    }
}

bool MacUnifiedHistoryR3Host::ownsFeedbackRecovery(const FeedbackRecovery& recovery) const {
    if (recovery.owner_.lock().get() != this || feedbackRecovery_.get() != &recovery) return false;
    if (terminalFeedbackFailure_ != recovery.failure_) return false;
    const NativeWriterProjectionDelivery& delivery = recovery.failure_->delivery;
    const auto source = delivery.sourceWebView.lock();
    return terminalContextEpoch_ == delivery.context.epoch &&
           deliveryGeneration_ == recovery.generation_ &&
           env_.currentSlug() == delivery.context.slug &&
           env_.ownsActiveContext(delivery.context) && env_.ownsOrigin(delivery) &&
           env_.allowsReadoption(delivery) && source && env_.plannerWebView() == source &&
           outstandingWriterCallbacks_.empty() && outstandingAdmissions_.empty() &&
           unsettledEnrollmentAdmissions_.empty() && deliveries_.empty() && !deliveryInFlight_ &&
           !hasPendingReadoption() && !enrollmentWriterDrain_ && !webTurnProjectionPending_ &&
           !notStartedProjectionPending_;
}

std::shared_ptr<FeedbackRecovery> MacUnifiedHistoryR3Host::beginFeedbackRecovery(
    const DeckContext& context, const std::string& requestID) {
    assertMain();
    const auto failure = terminalFeedbackFailure_;
    if (terminalContextEpoch_ != context.epoch || feedbackRecovery_ || !failure ||
        !failure->acknowledged || failure->requestID != requestID ||
        failure->delivery.context != context) {
        return nullptr;
    }
    const auto& delivery = failure->delivery;
    const auto source = delivery.sourceWebView.lock();
    if (!env_.ownsOrigin(delivery) || !env_.allowsReadoption(delivery) || !source ||
        env_.plannerWebView() != source || !env_.ownsActiveContext(context) ||
        !outstandingWriterCallbacks_.empty() || !outstandingAdmissions_.empty() ||
        !unsettledEnrollmentAdmissions_.empty() || !deliveries_.empty() || deliveryInFlight_ ||
        hasPendingReadoption() || enrollmentWriterDrain_ || webTurnProjectionPending_ ||
        notStartedProjectionPending_ || deliveryGeneration_ == kLargest ||
        readoptionGeneration_ == kLargest) {
        return nullptr;
    }
    auto correlation = platform::randomUUID();
    if (!correlation) return nullptr;
    ++deliveryGeneration_;
    ++readoptionGeneration_;
    auto recovery = std::shared_ptr<FeedbackRecovery>(new FeedbackRecovery());
    recovery->owner_ = weak_from_this();
    recovery->failure_ = failure;
    recovery->generation_ = deliveryGeneration_;
    recovery->readoption_ = readoptionGeneration_;
    recovery->correlation_ = *correlation;
    feedbackRecovery_ = recovery;
    env_.setHistoryBusy(true);
    return recovery;
}

void MacUnifiedHistoryR3Host::runPageFunction(const NativeWriterProjectionDelivery& delivery,
                                              const std::string& body, const Json& arguments,
                                              std::function<void(platform::web::ScriptResult)> completion) {
    auto view = delivery.sourceWebView.lock();
    if (!view) {
        onMain([completion] { completion(std::unexpected(platform::web::ScriptError{"no page"})); });
        return;
    }
    view->callAsyncJavaScript(body, arguments, platform::web::ContentWorld::page(),
                              [completion](platform::web::ScriptResult r) {
                                  onMain([completion, r] { completion(r); });
                              });
}

void MacUnifiedHistoryR3Host::holdFeedbackRecovery(const std::shared_ptr<FeedbackRecovery>& recovery,
                                                   std::function<void(bool)> completion) {
    assertMain();
    if (!recovery || !ownsFeedbackRecovery(*recovery)) {
        completion(false);
        return;
    }
    const auto& delivery = recovery->failure_->delivery;
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    runPageFunction(
        delivery,
        "return window.__deckBeginFeedbackRecovery && "
        "window.__deckBeginFeedbackRecovery(realm,slug,correlation,requestID,receiptID);",
        Json{{"realm", delivery.documentID},
             {"slug", delivery.context.slug},
             {"correlation", recovery->correlation()},
             {"requestID", recovery->requestID()},
             {"receiptID", recovery->receiptID()}},
        [weak, recovery, completion, realm = delivery.documentID](platform::web::ScriptResult r) {
            auto self = weak.lock();
            completion(self && self->ownsFeedbackRecovery(*recovery) &&
                       acceptsAcknowledgement(r, *recovery, realm));
        });
}

void MacUnifiedHistoryR3Host::completeFeedbackRecovery(
    const std::shared_ptr<FeedbackRecovery>& recovery, const Json& savedReceipt,
    std::function<void(bool)> completion) {
    assertMain();
    if (!recovery || !ownsFeedbackRecovery(*recovery) ||
        !acceptableReceipt(savedReceipt, recovery->receiptID())) {
        completion(false);
        return;
    }
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    env_.barrier([weak, recovery, savedReceipt, completion] {
        onMain([weak, recovery, savedReceipt, completion] {
            auto self = weak.lock();
            if (!self || !self->ownsFeedbackRecovery(*recovery)) {
                completion(false);
                return;
            }
            const auto failure = recovery->failure_;
            self->env_.readopt(failure->delivery.context, failure->operation, [weak, recovery, savedReceipt, completion](CoordinatorResponse response) {
                onMain([weak, recovery, savedReceipt, completion, response] {
                    auto self = weak.lock();
                    if (!self || !self->ownsFeedbackRecovery(*recovery)) {
                        completion(false);
                        return;
                    }
                    const auto failure = recovery->failure_;
                    const DeckContext& context = failure->delivery.context;
                    WebViewRef planner = self->env_.plannerWebView();
                    if (platform::boolMember(response.body, "ok") != true ||
                        !self->consumerInstalled_ || !self->applicatorSealInstalled_ ||
                        self->env_.currentSlug() != context.slug ||
                        !self->env_.ownsActiveContext(context) || !planner ||
                        !self->confirmedImageAdoptions({}, context)) {
                        completion(false);
                        return;
                    }
                    auto preparation = self->contract_.prepare(
                        response.body.dump(), context.canonicalPathSHA256, recovery->readoption_,
                        writerProjectionLiveRealms());
                    if (!preparation) {
                        completion(false);
                        return;
                    }
                    self->planAndApply(
                        *preparation, planner, context, recovery->generation_, {},
                        [weak, recovery, savedReceipt, completion](
                            HostResult<DeckWriterProjectionHostPreparation> result) {
                            auto self = weak.lock();
                            if (!self || !self->ownsFeedbackRecovery(*recovery) || !result ||
                                result->operation != recovery->failure_->operation) {
                                completion(false);
                                return;
                            }
                            const auto& delivery = recovery->failure_->delivery;
                            self->runPageFunction(
                                delivery,
                                "return window.__deckFinishFeedbackRecovery && "
                                "window.__deckFinishFeedbackRecovery(realm,correlation,receipt,"
                                "revision,generation);",
                                Json{{"realm", delivery.documentID},
                                     {"correlation", recovery->correlation()},
                                     {"receipt", savedReceipt},
                                     {"revision", result->projectionRevisionID},
                                     {"generation", result->readoptionGeneration}},
                                [weak, recovery, completion,
                                 realm = delivery.documentID](platform::web::ScriptResult r) {
                                    auto self = weak.lock();
                                    if (!self || !self->ownsFeedbackRecovery(*recovery) ||
                                        !acceptsAcknowledgement(r, *recovery, realm)) {
                                        completion(false);
                                        return;
                                    }
                                    self->feedbackRecovery_.reset();
                                    self->terminalFeedbackFailure_.reset();
                                    self->terminalContextEpoch_.reset();
                                    self->env_.setHistoryBusy(false);
                                    self->drainSettlementWaitersIfIdle();
                                    completion(true);
                                });
                        });
                });
            });
        });
    });
}

void MacUnifiedHistoryR3Host::cancelFeedbackRecovery(
    const std::shared_ptr<FeedbackRecovery>& recovery, std::function<void()> completion) {
    assertMain();
    if (!recovery || feedbackRecovery_ != recovery) {
        completion();
        return;
    }
    const auto& delivery = recovery->failure_->delivery;
    if (!env_.ownsOrigin(delivery)) {
        feedbackRecovery_.reset();
        env_.setHistoryBusy(false);
        completion();
        return;
    }
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    runPageFunction(delivery,
                    "return window.__deckCancelFeedbackRecovery && "
                    "window.__deckCancelFeedbackRecovery(realm,correlation);",
                    Json{{"realm", delivery.documentID}, {"correlation", recovery->correlation()}},
                    [weak, recovery, completion](platform::web::ScriptResult) {
                        auto self = weak.lock();
                        if (self && self->feedbackRecovery_ == recovery) {
                            self->feedbackRecovery_.reset();
                            self->env_.setHistoryBusy(false);
                        }
                        completion();
                    });
}

}  // namespace dudodozo

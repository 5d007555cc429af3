// Around an AI web turn: closing page-writer admission (the enrollment drain), adopting the
// turn's outcome once, returning admission with a revocable token, and the settlement waiters.
#include "coordinator/unified/DeckWriterProjection.h"
#include "coordinator/historyhost/MacUnifiedHistoryR3Host.h"

namespace dudodozo {

using platform::Json;
using Failure = DeckWriterProjectionHostFailure;

namespace {

// Adoptions are refused at the ceiling so that the next generation stays exact in a double.
constexpr std::int64_t kReadoptionGenerationCeiling = 9007199254740991;

constexpr const char* kCurrentViewPlannerBody =
    "const api = globalThis.DudodozoWriterProjection; if (!api || typeof "
    "api.createCurrentViewApplicationPlan !== 'function') { throw new "
    "Error('native-current-view-planner-unavailable'); } return "
    "JSON.stringify(api.createCurrentViewApplicationPlan(currentViewJSON, "
    "JSON.parse(deliveryJSON), JSON.parse(authorityJSON)));";

constexpr const char* kCurrentViewApplicatorBody =
    "const apply = window.__deckHostInvokeWriterProjection; if (typeof apply !== 'function') { "
    "throw new Error('native-current-view-consumer-unavailable'); } return await apply(pagePlan);";

std::unexpected<EnrollmentDrainFailure> drainFailure(EnrollmentDrainFailure f) {
    return std::unexpected(f);
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string typeName(const WebTurnAdoptionError& error) {
    if (std::holds_alternative<EnrollmentDrainFailure>(error)) {
        return "dudodozo::EnrollmentDrainFailure";
    }
    return std::get<Failure>(error).typeName();
}

// ---- Validity --------------------------------------------------------------------------------

bool MacUnifiedHistoryR3Host::drainValid(const EnrollmentWriterDrain& drain) const {
    auto page = drain.page_.lock();
    return !drain.revoked_ && enrollmentWriterDrain_.get() == &drain && page &&
           env_.plannerWebView() == page && env_.ownsActiveContext(drain.context_) &&
           drain.originIsCurrent_() && !terminalContextEpoch_;
}

std::expected<void, EnrollmentDrainFailure> EnrollmentWriterDrain::validateCurrent() const {
    auto host = host_.lock();
    if (!host || !host->drainValid(*this)) return drainFailure(EnrollmentDrainFailure::invalidated);
    return {};
}

std::expected<void, EnrollmentDrainFailure> EnrollmentWriterSettlement::validateCurrent() const {
    auto drain = drain_.lock();
    if (!drain || drain->settlement_.get() != this) {
        return drainFailure(EnrollmentDrainFailure::invalidated);
    }
    return drain->validateCurrent();
}

template <class Preparation>
std::expected<void, EnrollmentDrainFailure> WebTurnAdoption<Preparation>::validateCurrent() const {
    auto host = host_.lock();
    if (!host) return drainFailure(EnrollmentDrainFailure::invalidated);
    const bool current =
        notStarted_ ? (static_cast<const void*>(host->notStartedProjectionAdoption_.get()) == this &&
                       !host->notStartedProjectionPending_)
                    : (static_cast<const void*>(host->webTurnProjectionAdoption_.get()) == this &&
                       !host->webTurnProjectionPending_);
    if (!current || host->deliveryGeneration_ != deliveryGeneration_ ||
        host->readoptionGeneration_ != readoptionGeneration_ || !originIsCurrent_() || !drain_ ||
        !drain_->validateCurrent() || !drain_->settlement_ ||
        !drain_->settlement_->validateCurrent()) {
        return drainFailure(EnrollmentDrainFailure::invalidated);
    }
    return {};
}

template class WebTurnAdoption<DeckWriterProjectionHostPreparation>;
template class WebTurnAdoption<DeckWriterProjectionCurrentViewPreparation>;

// ---- Settling --------------------------------------------------------------------------------

bool MacUnifiedHistoryR3Host::writersIdle() const {
    return outstandingWriterCallbacks_.empty() && outstandingAdmissions_.empty() &&
           !deliveryInFlight_ && deliveries_.empty() && !hasPendingReadoption();
}

void MacUnifiedHistoryR3Host::completeEnrollmentWriterDrainIfSettled() {
    auto drain = enrollmentWriterDrain_;
    if (!drain || !drain->completion_) return;
    if (!drainValid(*drain)) {
        revokeEnrollmentWriterDrain();
        return;
    }
    if (!writersIdle() || !unsettledEnrollmentAdmissions_.empty()) return;
    auto settlement = std::shared_ptr<EnrollmentWriterSettlement>(new EnrollmentWriterSettlement());
    settlement->drain_ = drain;
    drain->settlement_ = settlement;
    auto completion = std::move(drain->completion_);
    drain->completion_ = nullptr;
    completion(settlement);
}

void MacUnifiedHistoryR3Host::drainSettlementWaitersIfIdle() {
    completeEnrollmentWriterDrainIfSettled();
    if (terminalContextEpoch_ || !writersIdle() || settlementWaiters_.empty()) return;
    auto waiters = std::move(settlementWaiters_);
    settlementWaiters_.clear();
    for (auto& work : waiters) work();
}

void MacUnifiedHistoryR3Host::revokeEnrollmentWriterDrain() {
    auto drain = enrollmentWriterDrain_;
    if (!drain) return;
    drain->revoked_ = true;
    enrollmentWriterDrain_.reset();
    if (drain->completion_) {
        auto completion = std::move(drain->completion_);
        drain->completion_ = nullptr;
        completion(std::unexpected(EnrollmentDrainFailure::invalidated));
    }
}

void MacUnifiedHistoryR3Host::retireWebTurnWriterAdmissionReturn() {
    if (webTurnWriterAdmissionReturn_) {
        webTurnWriterAdmissionReturn_->revoke();
        webTurnWriterAdmissionReturn_.reset();
    }
    if (notStartedWriterAdmissionReturn_) {
        notStartedWriterAdmissionReturn_->revoke();
        notStartedWriterAdmissionReturn_.reset();
    }
}

// ---- Closing and releasing ---------------------------------------------------------------------

std::expected<std::shared_ptr<EnrollmentWriterDrain>, EnrollmentDrainFailure>
MacUnifiedHistoryR3Host::closeEnrollmentWriterAdmission(const DeckContext& context,
                                                        const WebViewRef& page,
                                                        std::function<bool()> originIsCurrent,
                                                        EnrollmentWriterDrain::Completion done) {
    assertMain();
    bool unsettledLeft = false;
    for (auto id : unsettledEnrollmentAdmissions_) {
        if (!outstandingAdmissions_.count(id) && !outstandingWriterCallbacks_.count(id)) {
            unsettledLeft = true;
        }
    }
    if (invalidatingEnrollmentWriterDrain_ || enrollmentWriterDrain_ || terminalContextEpoch_ ||
        notStartedProjectionPending_ || notStartedProjectionAdoption_ || unsettledLeft) {
        return drainFailure(EnrollmentDrainFailure::unavailable);
    }
    if (!page || env_.plannerWebView() != page || !env_.ownsActiveContext(context) ||
        !originIsCurrent()) {
        return drainFailure(EnrollmentDrainFailure::unavailable);
    }
    retireWebTurnWriterAdmissionReturn();
    auto drain = std::shared_ptr<EnrollmentWriterDrain>(new EnrollmentWriterDrain());
    drain->host_ = weak_from_this();
    drain->context_ = context;
    drain->page_ = page;
    drain->originIsCurrent_ = std::move(originIsCurrent);
    drain->completion_ = std::move(done);
    enrollmentWriterDrain_ = drain;
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    std::weak_ptr<EnrollmentWriterDrain> weakDrain = drain;
    onMain([weak, weakDrain] {
        auto self = weak.lock();
        auto drain = weakDrain.lock();
        if (self && drain && self->enrollmentWriterDrain_ == drain) {
            self->completeEnrollmentWriterDrainIfSettled();
        }
    });
    return drain;
}

bool MacUnifiedHistoryR3Host::releaseDrain(const std::shared_ptr<EnrollmentWriterDrain>& drain) {
    if (!drain || enrollmentWriterDrain_ != drain || webTurnProjectionPending_ ||
        notStartedProjectionPending_ || !drainValid(*drain) || !drain->settlement_ ||
        !drain->settlement_->validateCurrent()) {
        return false;
    }
    retireWebTurnWriterAdmissionReturn();
    drain->revoked_ = true;
    enrollmentWriterDrain_.reset();
    webTurnProjectionAdoption_.reset();
    notStartedProjectionAdoption_.reset();
    return true;
}

bool MacUnifiedHistoryR3Host::releaseEnrollmentWriterAdmission(
    const std::shared_ptr<EnrollmentWriterDrain>& drain) {
    assertMain();
    return releaseDrain(drain);
}

// ---- Adopting a turn that started writing ------------------------------------------------------

void MacUnifiedHistoryR3Host::adoptWebTurnProjection(
    const std::string& resultJSON, const DeckProjectionOperationIdentity& operation,
    const std::shared_ptr<EnrollmentWriterDrain>& drain, std::function<bool()> originIsCurrent,
    std::function<void(std::expected<std::shared_ptr<WebTurnProjectionAdoption>,
                                     WebTurnAdoptionError>)>
        completion) {
    assertMain();
    env_.log(std::string("[web-turn-terminal] stage=host-projection-enter consumer=") +
             flag(consumerInstalled_) + " seal=" + flag(applicatorSealInstalled_) +
             " pending=" + flag(webTurnProjectionPending_ != nullptr) +
             " adopted=" + flag(webTurnProjectionAdoption_ != nullptr) +
             " origin=" + flag(originIsCurrent()) +
             " writers=" + std::to_string(outstandingAdmissions_.size()) +
             " callbacks=" + std::to_string(outstandingWriterCallbacks_.size()) +
             " unsettled=" + std::to_string(unsettledEnrollmentAdmissions_.size()) +
             " deliveries=" + std::to_string(deliveries_.size()) +
             " delivery-busy=" + flag(deliveryInFlight_) +
             " readoption=" + flag(hasPendingReadoption()));

    auto prefix = [&]() -> std::expected<DeckWriterProjectionHostPreparation, WebTurnAdoptionError> {
        if (!drain || !drain->validateCurrent()) return std::unexpected(EnrollmentDrainFailure::invalidated);
        if (enrollmentWriterDrain_ != drain || !drain->settlement_ || webTurnProjectionPending_ ||
            webTurnProjectionAdoption_ || notStartedProjectionPending_ ||
            notStartedProjectionAdoption_ || !outstandingAdmissions_.empty() ||
            !outstandingWriterCallbacks_.empty() || !unsettledEnrollmentAdmissions_.empty() ||
            !deliveries_.empty() || deliveryInFlight_ || hasPendingReadoption() ||
            readoptionGeneration_ >= kReadoptionGenerationCeiling || !originIsCurrent()) {
            return std::unexpected(EnrollmentDrainFailure::unavailable);
        }
        if (!drain->settlement_->validateCurrent()) {
            return std::unexpected(EnrollmentDrainFailure::invalidated);
        }
        auto preparation = contract_.prepare(resultJSON, drain->context_.canonicalPathSHA256,
                                             readoptionGeneration_ + 1, writerProjectionLiveRealms());
        if (!preparation) return std::unexpected(preparation.error());
        if (preparation->operation != operation) {
            return std::unexpected(Failure::of(Failure::Kind::invalidWriterResponse));
        }
        return *preparation;
    }();
    if (!prefix) {
        env_.log("[web-turn-terminal] stage=host-projection-prefix-refused type=" +
                 typeName(prefix.error()));
        completion(std::unexpected(prefix.error()));
        return;
    }
    env_.log("[web-turn-terminal] stage=host-projection-contract-accepted");
    ++readoptionGeneration_;
    webTurnProjectionPending_ = drain;
    const std::int64_t deliveryGeneration = deliveryGeneration_;
    const std::int64_t readoptionGeneration = readoptionGeneration_;
    const DeckContext context = drain->context_;

    auto failPending = [&](WebTurnAdoptionError error) {
        if (webTurnProjectionPending_ == drain) {
            webTurnProjectionPending_.reset();
            completion(std::unexpected(std::move(error)));
        }
    };
    WebViewRef planner = env_.plannerWebView();
    if (!consumerInstalled_ || !applicatorSealInstalled_ || env_.currentSlug() != context.slug ||
        !env_.ownsActiveContext(context) || !planner) {
        failPending(Failure::of(Failure::Kind::invalidWriterResponse));
        return;
    }
    if (auto confirmed = confirmedImageAdoptions({}, context); !confirmed) {
        failPending(confirmed.error());
        return;
    }
    auto preparation = contract_.prepare(resultJSON, context.canonicalPathSHA256,
                                         readoptionGeneration, writerProjectionLiveRealms());
    if (!preparation) {
        failPending(preparation.error());
        return;
    }
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    planAndApply(
        *preparation, planner, context, deliveryGeneration, {},
        [weak, drain, operation, originIsCurrent, completion, deliveryGeneration,
         readoptionGeneration](HostResult<DeckWriterProjectionHostPreparation> result) {
            auto self = weak.lock();
            if (!self || self->webTurnProjectionPending_ != drain) return;
            self->webTurnProjectionPending_.reset();
            if (!result) {
                completion(std::unexpected(result.error()));
                return;
            }
            if (!drain->validateCurrent() || !drain->settlement_ ||
                !drain->settlement_->validateCurrent() ||
                self->deliveryGeneration_ != deliveryGeneration ||
                self->readoptionGeneration_ != readoptionGeneration ||
                result->operation != operation || !originIsCurrent()) {
                completion(std::unexpected(EnrollmentDrainFailure::invalidated));
                return;
            }
            auto adoption = std::shared_ptr<WebTurnProjectionAdoption>(new WebTurnProjectionAdoption());
            adoption->preparation_ = *result;
            adoption->host_ = self;
            adoption->drain_ = drain;
            adoption->deliveryGeneration_ = deliveryGeneration;
            adoption->readoptionGeneration_ = readoptionGeneration;
            adoption->originIsCurrent_ = originIsCurrent;
            self->webTurnProjectionAdoption_ = adoption;
            if (!adoption->validateCurrent()) {
                completion(std::unexpected(EnrollmentDrainFailure::invalidated));
                return;
            }
            completion(adoption);
        });
}

// ---- Adopting the current view of a turn that never started ------------------------------------

void MacUnifiedHistoryR3Host::adoptNotStartedWebTurnCurrentView(
    const std::string& currentViewJSON, const std::shared_ptr<EnrollmentWriterDrain>& drain,
    std::function<bool()> originIsCurrent,
    std::function<void(std::expected<std::shared_ptr<NotStartedWebTurnProjectionAdoption>,
                                     WebTurnAdoptionError>)>
        completion) {
    assertMain();
    if (!drain) {
        completion(std::unexpected(EnrollmentDrainFailure::invalidated));
        return;
    }
    if (auto valid = drain->validateCurrent(); !valid) {
        completion(std::unexpected(valid.error()));
        return;
    }
    WebViewRef planner = env_.plannerWebView();
    if (enrollmentWriterDrain_ != drain || !drain->settlement_ || webTurnProjectionPending_ ||
        webTurnProjectionAdoption_ || notStartedProjectionPending_ ||
        notStartedProjectionAdoption_ || !writersIdle() ||
        !unsettledEnrollmentAdmissions_.empty() ||
        readoptionGeneration_ >= kReadoptionGenerationCeiling || !originIsCurrent() ||
        !consumerInstalled_ || !applicatorSealInstalled_ ||
        env_.currentSlug() != drain->context_.slug || !env_.ownsActiveContext(drain->context_) ||
        planner != drain->page_.lock()) {
        completion(std::unexpected(EnrollmentDrainFailure::unavailable));
        return;
    }
    if (auto valid = drain->settlement_->validateCurrent(); !valid) {
        completion(std::unexpected(valid.error()));
        return;
    }
    auto preparation = contract_.prepareCurrentView(currentViewJSON,
                                                    drain->context_.canonicalPathSHA256,
                                                    readoptionGeneration_ + 1,
                                                    writerProjectionLiveRealms());
    if (!preparation) {
        completion(std::unexpected(preparation.error()));
        return;
    }
    ++readoptionGeneration_;
    notStartedProjectionPending_ = drain;
    const std::int64_t deliveryGeneration = deliveryGeneration_;
    const std::int64_t readoptionGeneration = readoptionGeneration_;
    const DeckContext context = drain->context_;
    const DeckWriterProjectionCurrentViewPreparation prepared = *preparation;
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    std::weak_ptr<platform::web::WebView> weakPlanner = planner;

    // Clears the pending drain (when it is still this one) and reports the failure.
    auto fail = [weak, drain, completion](WebTurnAdoptionError error) {
        auto self = weak.lock();
        if (self && self->notStartedProjectionPending_ == drain) {
            self->notStartedProjectionPending_.reset();
        }
        completion(std::unexpected(std::move(error)));
    };
    // The guards of every answer; false: nothing is done.
    auto alive = [weak, weakPlanner, drain] {
        auto self = weak.lock();
        return self && weakPlanner.lock() && self->notStartedProjectionPending_ == drain;
    };
    auto current = [weak, weakPlanner, drain, context, deliveryGeneration, readoptionGeneration,
                    originIsCurrent] {
        auto self = weak.lock();
        return drain->validateCurrent() && drain->settlement_ &&
               drain->settlement_->validateCurrent() &&
               self->deliveryGeneration_ == deliveryGeneration &&
               self->readoptionGeneration_ == readoptionGeneration &&
               self->env_.plannerWebView() == weakPlanner.lock() &&
               self->env_.ownsActiveContext(context) && originIsCurrent();
    };

    planner->callAsyncJavaScript(
        kCurrentViewPlannerBody,
        Json{{"currentViewJSON", prepared.projectionJSON},
             {"deliveryJSON", prepared.deliveryJSON},
             {"authorityJSON", prepared.authorityJSON}},
        writerProjectionWorld(),
        [=](platform::web::ScriptResult answer) {
            onMain([=] {
                if (!alive()) return;
                auto self = weak.lock();
                if (!current() || !answer || !answer->is_string()) {
                    fail(EnrollmentDrainFailure::invalidated);
                    return;
                }
                auto plan = self->contract_.currentViewPagePlan(answer->get<std::string>(), prepared);
                if (!plan) {
                    fail(plan.error());
                    return;
                }
                auto object = DeckWriterProjection::losslessObject(*plan);
                if (!object) {
                    fail(Failure::of(Failure::Kind::invalidPlannerResult));
                    return;
                }
                weakPlanner.lock()->callAsyncJavaScript(
                    kCurrentViewApplicatorBody, Json{{"pagePlan", *object}},
                    platform::web::ContentWorld::page(),
                    [=](platform::web::ScriptResult applied) {
                        onMain([=] {
                            if (!alive()) return;
                            auto self = weak.lock();
                            if (!current() || !applied) {
                                fail(EnrollmentDrainFailure::invalidated);
                                return;
                            }
                            auto valid = self->contract_.validateCurrentViewPageResult(*applied,
                                                                                      prepared);
                            if (!valid) {
                                fail(valid.error());
                                return;
                            }
                            self->notStartedProjectionPending_.reset();
                            auto adoption = std::shared_ptr<NotStartedWebTurnProjectionAdoption>(
                                new NotStartedWebTurnProjectionAdoption());
                            adoption->preparation_ = prepared;
                            adoption->host_ = self;
                            adoption->drain_ = drain;
                            adoption->deliveryGeneration_ = deliveryGeneration;
                            adoption->readoptionGeneration_ = readoptionGeneration;
                            adoption->originIsCurrent_ = originIsCurrent;
                            adoption->notStarted_ = true;
                            self->notStartedProjectionAdoption_ = adoption;
                            if (!adoption->validateCurrent()) {
                                completion(std::unexpected(EnrollmentDrainFailure::invalidated));
                                return;
                            }
                            completion(adoption);
                        });
                    });
            });
        });
}

// ---- Returning admission ---------------------------------------------------------------------

std::expected<std::shared_ptr<WebTurnWriterAdmissionReturn>, EnrollmentDrainFailure>
MacUnifiedHistoryR3Host::returnWebTurnWriterAdmission(
    const std::shared_ptr<EnrollmentWriterDrain>& drain,
    const std::shared_ptr<WebTurnProjectionAdoption>& adoption) {
    assertMain();
    if (!adoption || !adoption->validateCurrent() || webTurnProjectionAdoption_ != adoption ||
        enrollmentWriterDrain_ != drain) {
        return drainFailure(EnrollmentDrainFailure::invalidated);
    }
    const auto preparation = adoption->preparation_;
    if (!releaseDrain(drain)) return drainFailure(EnrollmentDrainFailure::invalidated);
    auto token = std::shared_ptr<WebTurnWriterAdmissionReturn>(new WebTurnWriterAdmissionReturn());
    token->preparation_ = preparation;
    webTurnWriterAdmissionReturn_ = token;
    return token;
}

std::expected<std::shared_ptr<NotStartedWebTurnWriterAdmissionReturn>, EnrollmentDrainFailure>
MacUnifiedHistoryR3Host::returnNotStartedWebTurnWriterAdmission(
    const std::shared_ptr<EnrollmentWriterDrain>& drain,
    const std::shared_ptr<NotStartedWebTurnProjectionAdoption>& adoption) {
    assertMain();
    if (!adoption || !adoption->validateCurrent() || notStartedProjectionAdoption_ != adoption ||
        enrollmentWriterDrain_ != drain) {
        return drainFailure(EnrollmentDrainFailure::invalidated);
    }
    const auto preparation = adoption->preparation_;
    if (!releaseDrain(drain)) return drainFailure(EnrollmentDrainFailure::invalidated);
    auto token = std::shared_ptr<NotStartedWebTurnWriterAdmissionReturn>(
        new NotStartedWebTurnWriterAdmissionReturn());
    token->preparation_ = preparation;
    notStartedWriterAdmissionReturn_ = token;
    return token;
}

}  // namespace dudodozo

// The one bounded readoption: after a delivery failed once its write may have been saved, the
// current projection is read again, applied like an ordinary adoption, and every waiting writer
// gets a readopted result; any failure inside it is terminal for the deck context.
#include "coordinator/unified/DeckWriterProjection.h"
#include "coordinator/historyhost/MacUnifiedHistoryR3Host.h"

namespace dudodozo {

using platform::Json;

namespace {

std::vector<std::tuple<std::string, std::string, std::string>> triplesOf(
    const std::vector<NativeWriterProjectionDelivery>& cohort) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& d : cohort) out.emplace_back(d.resultJSON, d.operation, d.bodyJSON);
    return out;
}

}  // namespace

void MacUnifiedHistoryR3Host::beginReadoption(const NativeWriterProjectionDelivery& delivery,
                                              const std::string& projectionRevisionID,
                                              const std::string& detail) {
    env_.log("writer projection readoption slug=" + delivery.context.slug +
             " revision=" + projectionRevisionID + ": " + detail);
    if (readoptionPending_) {
        deliveries_.push_back(delivery);
        return;
    }
    if (!contract_.latestReadoptionOperation(triplesOf({delivery}))) {
        terminalFailure(delivery, detail + " Writer operation identity could not be retained safely.");
        return;
    }
    if (!env_.allowsReadoption(delivery)) {
        terminalFailure(delivery, detail + " Same-deck re-adoption could not acquire authority.");
        return;
    }
    ++readoptionGeneration_;
    const DeckWriterProjectionReadoptionTicket ticket{readoptionGeneration_, delivery.context.epoch,
                                                      delivery.context.slug, projectionRevisionID};
    readoptionPending_ = ticket;
    readoptionRoot_ = delivery;
    env_.setHistoryBusy(true);
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    env_.barrier([weak, ticket] {
        onMain([weak, ticket] {
            auto self = weak.lock();
            if (!self || !self->ticketGuard(ticket)) return;
            self->acknowledgeReadoptionPhases(self->takeCohort(), 0, ticket);
        });
    });
}

bool MacUnifiedHistoryR3Host::ticketGuard(const DeckWriterProjectionReadoptionTicket& ticket) const {
    if (readoptionPending_ != ticket || !readoptionRoot_) return false;
    const DeckContext& root = readoptionRoot_->context;
    return env_.currentSlug() == root.slug && env_.ownsActiveContext(root);
}

std::vector<NativeWriterProjectionDelivery> MacUnifiedHistoryR3Host::takeCohort() const {
    std::vector<NativeWriterProjectionDelivery> cohort;
    if (readoptionRoot_) cohort.push_back(*readoptionRoot_);
    cohort.insert(cohort.end(), deliveries_.begin(), deliveries_.end());
    return cohort;
}

void MacUnifiedHistoryR3Host::acknowledgeReadoptionPhases(
    std::vector<NativeWriterProjectionDelivery> cohort, std::size_t index,
    DeckWriterProjectionReadoptionTicket ticket) {
    if (!ticketGuard(ticket)) return;
    while (index < cohort.size() && !env_.ownsOrigin(cohort[index])) ++index;
    if (index == cohort.size()) {
        performReadoption(std::move(cohort), ticket, readoptionRoot_->context);
        return;
    }
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    const NativeWriterProjectionDelivery member = cohort[index];
    env_.reportProgress(member, "readopting", [weak, cohort, index, ticket](bool acknowledged) {
        onMain([weak, cohort, index, ticket, acknowledged] {
            auto self = weak.lock();
            if (!self || !self->ticketGuard(ticket)) return;
            if (!acknowledged) {
                self->terminalFailure(*self->readoptionRoot_,
                                      "The live page did not acknowledge the bounded readopting phase.");
                return;
            }
            self->acknowledgeReadoptionPhases(cohort, index + 1, ticket);
        });
    });
}

void MacUnifiedHistoryR3Host::performReadoption(std::vector<NativeWriterProjectionDelivery> cohort,
                                                DeckWriterProjectionReadoptionTicket ticket,
                                                DeckContext context) {
    if (!ticketGuard(ticket)) return;
    const auto operation = contract_.latestReadoptionOperation(triplesOf(cohort));
    if (!operation) {
        terminalFailure(*readoptionRoot_,
                        "No writer-confirmed movement identity survived the projection barrier.");
        return;
    }
    if (!confirmedImageAdoptions(cohort, context)) {
        terminalFailure(*readoptionRoot_,
                        "The retained image operation could not be confirmed as saved.");
        return;
    }
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    env_.readopt(context, *operation, [weak, cohort, ticket, context](CoordinatorResponse response) {
        onMain([weak, cohort, ticket, context, response] {
            auto self = weak.lock();
            if (!self || !self->ticketGuard(ticket)) return;
            if (platform::boolMember(response.body, "ok") != true) {
                self->terminalFailure(
                    *self->readoptionRoot_,
                    platform::stringMember(response.body, "detail")
                        .value_or("The current writer projection could not be read exactly."));
                return;
            }
            const std::string responseJSON = response.body.dump();
            auto fail = [&](const DeckWriterProjectionHostFailure& error) {
                if (self->ticketGuard(ticket)) {
                    self->terminalFailure(*self->readoptionRoot_,
                                          "The one bounded live readoption failed: " +
                                              error.localizedDescription());
                }
            };
            WebViewRef planner = self->env_.plannerWebView();
            if (!self->consumerInstalled_ || !self->applicatorSealInstalled_ ||
                self->env_.currentSlug() != context.slug ||
                !self->env_.ownsActiveContext(context) || !planner) {
                fail(DeckWriterProjectionHostFailure::of(
                    DeckWriterProjectionHostFailure::Kind::invalidWriterResponse));
                return;
            }
            if (auto confirmed = self->confirmedImageAdoptions(cohort, context); !confirmed) {
                fail(confirmed.error());
                return;
            }
            auto preparation = self->contract_.prepare(responseJSON, context.canonicalPathSHA256,
                                                       ticket.generation,
                                                       writerProjectionLiveRealms());
            if (!preparation) {
                fail(preparation.error());
                return;
            }
            std::weak_ptr<MacUnifiedHistoryR3Host> weak2 = self;
            self->planAndApply(
                *preparation, planner, context, self->deliveryGeneration_, cohort,
                [weak2, cohort, ticket](HostResult<DeckWriterProjectionHostPreparation> result) {
                    auto self = weak2.lock();
                    if (!self || !self->ticketGuard(ticket)) return;
                    if (!result) {
                        self->terminalFailure(*self->readoptionRoot_,
                                              "The one bounded live readoption failed: " +
                                                  result.error().localizedDescription());
                        return;
                    }
                    const auto fresh = self->takeCohort();
                    bool same = fresh.size() == cohort.size();
                    for (std::size_t i = 0; same && i < fresh.size(); ++i) {
                        same = fresh[i].sameAs(cohort[i]);
                    }
                    if (!same) {
                        self->terminalFailure(*self->readoptionRoot_,
                                              "The retained writer cohort changed during readoption.");
                        return;
                    }
                    self->readoptionSettlementPending_ = true;
                    self->deliveryInFlight_ = true;
                    self->readoptionPending_.reset();
                    self->readoptionRoot_.reset();
                    self->deliveries_.clear();
                    self->deliverReadopted(cohort, 0, *result, self->deliveryGeneration_);
                });
        });
    });
}

void MacUnifiedHistoryR3Host::deliverReadopted(std::vector<NativeWriterProjectionDelivery> cohort,
                                               std::size_t index,
                                               DeckWriterProjectionHostPreparation preparation,
                                               std::int64_t generation) {
    if (generation != deliveryGeneration_ || !readoptionSettlementPending_) return;
    if (index == cohort.size()) {
        readoptionSettlementPending_ = false;
        deliveryInFlight_ = false;
        if (settlementWaiters_.empty()) env_.setHistoryBusy(false);
        processNextDelivery();
        drainSettlementWaitersIfIdle();
        return;
    }
    const NativeWriterProjectionDelivery& member = cohort[index];
    auto readopted = readoptedPageResult(member.resultJSON, member.operation, preparation);
    if (!readopted) {
        enterTerminalState(member.context,
                           "The bounded readoption could not reconstruct an operation-compatible "
                           "result for " + member.operation + ".");
        readoptionSettlementPending_ = false;
        deliveryInFlight_ = false;
        deliverTerminal(std::move(cohort), index,
                        "The saved change was readopted, but its original result identity could "
                        "not be retained safely.");
        return;
    }
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    deliver(member, *readopted, [weak, cohort, index, preparation, generation](Outcome outcome) {
        auto self = weak.lock();
        if (!self || generation != self->deliveryGeneration_ ||
            !self->readoptionSettlementPending_) {
            return;
        }
        const NativeWriterProjectionDelivery& member = cohort[index];
        if (outcome.kind == DeliveryOutcome::failed) {
            self->readoptionSettlementPending_ = false;
            self->deliveryInFlight_ = false;
            self->enterTerminalState(member.context,
                                     "The live page rejected the final readopted result: " +
                                         outcome.reason);
            self->deliverTerminal(cohort, index + 1,
                                  "The one bounded live readoption completed, but its page "
                                  "acknowledgment failed.");
            return;
        }
        if (member.admissionID) self->settleAdmission(member);
        self->deliverReadopted(cohort, index + 1, preparation, generation);
    });
}

void MacUnifiedHistoryR3Host::deliverTerminal(std::vector<NativeWriterProjectionDelivery> cohort,
                                              std::size_t index, std::string detail) {
    if (index >= cohort.size()) return;
    const NativeWriterProjectionDelivery member = cohort[index];
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    deliver(member, contract_.terminalPageFailure(detail, member.resultJSON),
            [weak, cohort, index, detail](Outcome outcome) {
                auto self = weak.lock();
                if (!self) return;
                const NativeWriterProjectionDelivery& member = cohort[index];
                if (outcome.kind == DeliveryOutcome::acknowledged) {
                    self->noteTerminalAcknowledged(member);
                }
                if (outcome.kind != DeliveryOutcome::failed && member.admissionID) {
                    self->settleAdmission(member);
                }
                self->deliverTerminal(cohort, index + 1, detail);
            });
}

std::optional<std::string> MacUnifiedHistoryR3Host::readoptedPageResult(
    const std::string& originalResultJSON, const std::string& operation,
    const DeckWriterProjectionHostPreparation& preparation) const {
    auto object = DeckWriterProjection::losslessObject(originalResultJSON);
    if (!object) return std::nullopt;
    const auto source = platform::stringMember(*object, "source");
    if (source != "saved" && (source != "pending" || operation == "image")) return std::nullopt;
    for (const char* key : {"error", "failureStage", "failureCause", "recovery", "detail"}) {
        object->erase(key);
    }
    object->erase(kWriterProjectionKey);
    (*object)["ok"] = true;
    (*object)["source"] = "saved";
    (*object)["projectionApplied"] = true;
    (*object)["projectionSubsumed"] = true;
    (*object)["projectionRevisionID"] = preparation.projectionRevisionID;
    (*object)["readoptionGeneration"] = preparation.readoptionGeneration;
    if (operation == "image") {
        auto path = platform::stringMember(*object, "path");
        if (!path || path->empty()) return std::nullopt;
    }
    auto text = platform::writeCanonicalJson(*object);
    if (!text) return std::nullopt;
    return *text;
}

}  // namespace dudodozo

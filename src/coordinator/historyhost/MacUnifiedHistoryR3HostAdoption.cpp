// Planning a writer projection in the isolated planner world and applying the page plan in the
// live realms, and the confirmation of image adoptions.
#include <set>

#include "coordinator/unified/DeckWriterProjection.h"
#include "coordinator/historyhost/MacUnifiedHistoryR3Host.h"

namespace dudodozo {

using platform::Json;
using Failure = DeckWriterProjectionHostFailure;

namespace {

constexpr const char* kPlannerBody =
    "const api = globalThis.DudodozoWriterProjection; if (!api || typeof "
    "api.createApplicationPlan !== 'function') { throw new "
    "Error('writer-projection-consumer-unavailable'); } return "
    "JSON.stringify(api.createApplicationPlan(projectionJSON, JSON.parse(deliveryJSON), "
    "JSON.parse(authorityJSON)));";

constexpr const char* kApplicatorBody =
    "const apply = window.__deckHostInvokeWriterProjection; if (typeof apply !== 'function') { "
    "throw new Error('writer-projection-applicator-unavailable'); } return await apply(pagePlan);";

// The first `count` scalars of a UTF-8 text.
std::string firstScalars(const std::string& text, std::size_t count) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < text.size() && seen < count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
        ++seen;
    }
    return text.substr(0, i);
}

}  // namespace

std::string debugRendering(const platform::web::ScriptError& error) {
    return error.message + " " + Json{{"message", error.message}}.dump();
}

bool sameWebView(const std::weak_ptr<platform::web::WebView>& a,
                 const std::weak_ptr<platform::web::WebView>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

bool NativeWriterProjectionDelivery::sameAs(const NativeWriterProjectionDelivery& other) const {
    return context == other.context && realm == other.realm &&
           sameWebView(sourceWebView, other.sourceWebView) && documentID == other.documentID &&
           nativeToken == other.nativeToken && opID == other.opID &&
           admissionID == other.admissionID && operation == other.operation &&
           bodyJSON == other.bodyJSON && resultJSON == other.resultJSON;
}

std::string DeckWriterProjectionHostFailure::localizedDescription() const {
    switch (kind) {
        case Kind::invalidWriterResponse: return "writer returned an invalid response";
        case Kind::missingProjection: return "writer success omitted its closed projection";
        case Kind::wrongDeckBinding: return "writer projection belongs to another deck";
        case Kind::invalidProjectionRevision: return "writer projection revision is invalid";
        case Kind::incompleteProjection:
            return "writer projection omitted exact order or hidden state";
        case Kind::invalidPlannerResult:
            return "isolated writer projection planner returned an invalid plan";
        case Kind::invalidRealmAcknowledgement:
            return "one or more live deck realms did not acknowledge the projection";
        case Kind::other: return text;
    }
    return text;
}

std::string DeckWriterProjectionHostFailure::typeName() const {
    return kind == Kind::other ? "dudodozo::platform::web::ScriptError"
                               : "dudodozo::DeckWriterProjectionHostFailure";
}

std::optional<DeckProjectionOperationIdentity>
WriterProjectionHostContract::latestReadoptionOperation(
    const std::vector<std::tuple<std::string, std::string, std::string>>& triples) const {
    for (auto it = triples.rbegin(); it != triples.rend(); ++it) {
        if (auto op = readoptionOperation(std::get<0>(*it), std::get<1>(*it), std::get<2>(*it))) {
            return op;
        }
    }
    return std::nullopt;
}

HostResult<std::vector<DeckWriterProjectionImageAdoption>>
MacUnifiedHistoryR3Host::confirmedImageAdoptions(
    const std::vector<NativeWriterProjectionDelivery>& deliveries, const DeckContext& context) {
    std::vector<DeckWriterProjectionImageAdoption> adoptions;
    std::set<std::string> seen;
    for (const auto& delivery : deliveries) {
        if (delivery.context != context || !env_.ownsWriterContext(delivery)) {
            return std::unexpected(Failure::of(Failure::Kind::wrongDeckBinding));
        }
        using K = DeckWriterProjectionImageConfirmation::Kind;
        switch (delivery.imageConfirmation.kind) {
            case K::notImage: continue;
            case K::pending:
            case K::invalid: return std::unexpected(Failure::of(Failure::Kind::invalidWriterResponse));
            case K::saved: {
                const auto& adoption = delivery.imageConfirmation.adoption;
                const std::string key = adoption.stableID + '\0' + adoption.interactionID;
                if (!seen.insert(key).second) {
                    return std::unexpected(Failure::of(Failure::Kind::invalidWriterResponse));
                }
                if (env_.ownsOrigin(delivery)) adoptions.push_back(adoption);
            }
        }
    }
    return adoptions;
}

void MacUnifiedHistoryR3Host::adopt(const std::string& resultJSON, const DeckContext& context,
                                    std::int64_t readoptionGeneration,
                                    std::int64_t deliveryGeneration,
                                    const std::vector<NativeWriterProjectionDelivery>& imageDeliveries,
                                    AdoptionCompletion completion) {
    assertMain();
    WebViewRef planner = env_.plannerWebView();
    if (!consumerInstalled_ || !applicatorSealInstalled_ || env_.currentSlug() != context.slug ||
        !env_.ownsActiveContext(context) || !planner) {
        completion(std::unexpected(Failure::of(Failure::Kind::invalidWriterResponse)));
        return;
    }
    if (auto confirmed = confirmedImageAdoptions(imageDeliveries, context); !confirmed) {
        completion(std::unexpected(confirmed.error()));
        return;
    }
    auto preparation = contract_.prepare(resultJSON, context.canonicalPathSHA256,
                                         readoptionGeneration, writerProjectionLiveRealms());
    if (!preparation) {
        completion(std::unexpected(preparation.error()));
        return;
    }
    planAndApply(*preparation, planner, context, deliveryGeneration, imageDeliveries,
                 std::move(completion));
}

bool MacUnifiedHistoryR3Host::adoptionGuard(const std::weak_ptr<platform::web::WebView>& planner,
                                            const DeckContext& context,
                                            std::int64_t generation) const {
    auto view = planner.lock();
    return view && generation == deliveryGeneration_ && env_.plannerWebView() == view &&
           env_.currentSlug() == context.slug && env_.ownsActiveContext(context);
}

void MacUnifiedHistoryR3Host::planAndApply(
    const DeckWriterProjectionHostPreparation& preparation, const WebViewRef& planner,
    const DeckContext& context, std::int64_t deliveryGeneration,
    const std::vector<NativeWriterProjectionDelivery>& imageDeliveries,
    AdoptionCompletion completion) {
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    std::weak_ptr<platform::web::WebView> weakPlanner = planner;
    planner->callAsyncJavaScript(
        kPlannerBody,
        Json{{"projectionJSON", preparation.projectionJSON},
             {"deliveryJSON", preparation.deliveryJSON},
             {"authorityJSON", preparation.authorityJSON}},
        writerProjectionWorld(),
        [weak, weakPlanner, preparation, context, deliveryGeneration, imageDeliveries,
         completion](platform::web::ScriptResult answer) {
            onMain([=] {
                auto self = weak.lock();
                if (!self || !self->adoptionGuard(weakPlanner, context, deliveryGeneration)) return;
                if (!answer) {
                    self->env_.log("writer projection planner JavaScript failed: " +
                                   debugRendering(answer.error()));
                    completion(std::unexpected(Failure::message(answer.error().message)));
                    return;
                }
                if (!answer->is_string()) {
                    completion(std::unexpected(Failure::of(Failure::Kind::invalidPlannerResult)));
                    return;
                }
                auto adoptions = self->confirmedImageAdoptions(imageDeliveries, context);
                if (!adoptions) {
                    completion(std::unexpected(adoptions.error()));
                    return;
                }
                auto plan = self->contract_.pagePlan(answer->get<std::string>(), preparation,
                                                     *adoptions);
                if (!plan) {
                    completion(std::unexpected(plan.error()));
                    return;
                }
                auto object = DeckWriterProjection::losslessObject(*plan);
                if (!object) {
                    completion(std::unexpected(Failure::of(Failure::Kind::invalidPlannerResult)));
                    return;
                }
                self->applyPagePlan(*object, weakPlanner.lock(), context, preparation,
                                    deliveryGeneration, completion);
            });
        });
}

void MacUnifiedHistoryR3Host::applyPagePlan(const Json& pagePlan, const WebViewRef& webView,
                                            const DeckContext& context,
                                            const DeckWriterProjectionHostPreparation& preparation,
                                            std::int64_t generation,
                                            AdoptionCompletion completion) {
    std::weak_ptr<MacUnifiedHistoryR3Host> weak = weak_from_this();
    std::weak_ptr<platform::web::WebView> weakView = webView;
    webView->callAsyncJavaScript(
        kApplicatorBody, Json{{"pagePlan", pagePlan}}, platform::web::ContentWorld::page(),
        [weak, weakView, context, preparation, generation,
         completion](platform::web::ScriptResult answer) {
            onMain([=] {
                auto self = weak.lock();
                if (!self || !self->adoptionGuard(weakView, context, generation)) return;
                if (!answer) {
                    self->env_.log("writer projection page application failed: " +
                                   debugRendering(answer.error()));
                    completion(std::unexpected(Failure::message(answer.error().message)));
                    return;
                }
                auto valid = self->contract_.validatePageResult(*answer, preparation);
                if (valid) {
                    completion(preparation);
                    return;
                }
                if (answer->is_object()) {
                    std::string entries;
                    for (const char* key : {"error", "required", "actual"}) {
                        auto value = platform::stringMember(*answer, key);
                        if (!value || value->empty()) continue;
                        if (!entries.empty()) entries += ' ';
                        entries += std::string(key) + "=" + firstScalars(*value, 256);
                    }
                    if (!entries.empty()) {
                        self->env_.log("writer projection page refusal: " + entries);
                    }
                }
                completion(std::unexpected(valid.error()));
            });
        });
}

}  // namespace dudodozo

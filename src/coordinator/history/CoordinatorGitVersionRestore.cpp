// Restoring a previewed git version as one unified-history write.
#include "coordinator/fenced/CoordinatorGitVersion.h"
#include "coordinator/history/CoordinatorUnifiedHistory.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

CoordinatorResponse performGitVersionRestore(
    Engine& engine, const std::string& deckPath, const Json& body,
    const std::optional<DeckHistoryGesture>& gesture, const DeckFiles& files,
    platform::JsContext& context, const std::string& client, const std::string& claimedSlug,
    const std::optional<CoordinatorWriteObservationSink>& observation) {
    auto notStarted = [](const std::string& detail) {
        return refusal("git-restore-refused", 409, Json{{"gitRestoreNotStarted", true}},
                       std::nullopt, std::nullopt, detail);
    };
    // 1. A previewed version.
    auto commit = platform::stringMember(body, "commit");
    if (!gesture || gesture->kind != DeckHistoryTransactionKind::restore || !commit)
        return notStarted("Choose and preview a version first.");
    // 2. Its plan, afresh.
    auto plan = gitVersionPlan(engine, deckPath, *commit, files, context);
    if (!plan) {
        if (const auto* reason = std::get_if<CoordinatorNativeDerivedFailure>(&plan.error()))
            return notStarted(reason->reason);
        return notStarted(std::get<NativeDeckGitService::Failure>(plan.error()).description());
    }
    // 3, 4. Still the previewed plan, and one that changes something.
    if (platform::stringMember(body, "expectedHead") != plan->head ||
        platform::stringMember(body, "expectedCurrent") != plan->current) {
        return notStarted(
            "The deck changed after this preview. Reopen Versions before restoring; nothing was "
            "replaced.");
    }
    if (!plan->hasChanges) {
        return notStarted(
            "This version is already current. Nothing changed, and no Undo step was added.");
    }
    // 5. The restore is one write.
    UnifiedHistoryWriteRequest request;
    request.deckPath = deckPath;
    request.gesture = *gesture;
    request.surgery.states = plan->states;
    request.surgery.response = Json{{"ok", true}, {"restoredCommit", *commit}};
    request.surgery.effectiveOperation = "state";
    request.surgery.effectiveBody = body;
    request.files = files;
    request.context = &context;
    request.client = client;
    request.claimedSlug = claimedSlug;
    request.observation = observation;
    request.dynamicAbsentPaths = plan->assets;
    auto response = performUnifiedHistoryWrite(engine, request);
    // 6.
    if (response.body.is_object() && platform::stringMember(response.body, "source") == "refused" &&
        response.wrote.empty()) {
        response.body["gitRestoreNotStarted"] = true;
    }
    return response;
}

}  // namespace dudodozo::CoordinatorCore

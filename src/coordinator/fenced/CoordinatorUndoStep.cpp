#include "coordinator/fenced/CoordinatorUndoStep.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "store/history/DeckHistoryGestureClassifier.h"

namespace dudodozo::CoordinatorCore {

namespace {

std::mutex& observerLock() {
    static std::mutex lock;
    return lock;
}

UndoStepObserver& observerSlot() {
    static UndoStepObserver observer;
    return observer;
}

}  // namespace

void setOnUnifiedHistoryStep(UndoStepObserver observer) {
    std::lock_guard<std::mutex> hold(observerLock());
    observerSlot() = std::move(observer);
}

UndoStepObserver onUnifiedHistoryStep() {
    std::lock_guard<std::mutex> hold(observerLock());
    return observerSlot();
}

CoordinatorUndoStep undoStep(const std::string& deckPath, const std::string& entryID,
                             const std::string& operation, const platform::Json& body,
                             bool extended) {
    CoordinatorUndoStep step;
    step.deckPath = deckPath;
    step.entryID = entryID;
    step.extended = extended;
    auto gesture = platform::stringMember(body, "gesture");
    step.gesture = gesture && !gesture->empty() ? *gesture : operation;
    if (auto classified = DeckHistoryGestureClassifier::classify(operation, body)) {
        step.label = classified->productLabel;
    }
    std::vector<std::string> ids;
    auto strings = [&](const platform::Json& value) {
        if (!value.is_array()) return;
        for (const auto& item : value) {
            if (item.is_string()) ids.push_back(item.get<std::string>());
        }
    };
    if (auto deleted = body.find("deleteIDs"); deleted != body.end()) strings(*deleted);
    if (auto mutation = body.find("agentMutation");
        mutation != body.end() && mutation->is_object()) {
        std::vector<platform::Json> operations;
        auto listed = mutation->find("operations");
        const bool listOfObjects =
            listed != mutation->end() && listed->is_array() &&
            std::all_of(listed->begin(), listed->end(),
                        [](const platform::Json& op) { return op.is_object(); });
        if (listOfObjects) {
            operations.assign(listed->begin(), listed->end());
        } else {
            operations.push_back(*mutation);
        }
        for (const auto& op : operations) {
            if (auto id = platform::stringMember(op, "slideID")) ids.push_back(*id);
            if (auto list = op.find("slideIDs"); list != op.end()) strings(*list);
        }
    }
    std::set<std::string> seen;
    for (auto& id : ids) {
        if (step.slideIDs.size() == 64) break;
        if (seen.insert(id).second) step.slideIDs.push_back(std::move(id));
    }
    return step;
}

}  // namespace dudodozo::CoordinatorCore

#include "coordinator/fenced/CoordinatorUndoStep.h"

#include <mutex>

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

}  // namespace dudodozo::CoordinatorCore

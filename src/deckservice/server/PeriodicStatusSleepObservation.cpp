#include "deckservice/server/PeriodicStatusSleepObservation.h"

namespace dudodozo {

PeriodicStatusSleepObservation::PeriodicStatusSleepObservation(Center& center,
                                                               std::string willSleep,
                                                               std::string didWake,
                                                               std::function<void()> onSleep,
                                                               std::function<void()> onWake)
    : center_(&center) {
    tokens_.push_back(center.addObserver(std::move(willSleep), std::move(onSleep)));
    tokens_.push_back(center.addObserver(std::move(didWake), std::move(onWake)));
}

PeriodicStatusSleepObservation::~PeriodicStatusSleepObservation() {
    stop();
}

void PeriodicStatusSleepObservation::stop() {
    for (const auto token : tokens_)
        center_->removeObserver(token);
    tokens_.clear();
}

}  // namespace dudodozo

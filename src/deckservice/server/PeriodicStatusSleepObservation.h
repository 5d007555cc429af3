// PeriodicStatusSleepObservation: the two observer registrations that feed the periodic server
// status the computer's sleep and wake. It registers one observer for the will-sleep
// notification and one for the did-wake notification on a center, for any sender, both delivered
// on the main queue, and removes them again when stopped or destroyed.
//
// Main thread only. Non-copyable. The center must outlive the observation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Workspace.h"

namespace dudodozo {

class PeriodicStatusSleepObservation {
  public:
    using Center = platform::workspace::NotificationCenter;

    PeriodicStatusSleepObservation(Center& center, std::string willSleep, std::string didWake,
                                   std::function<void()> onSleep, std::function<void()> onWake);
    ~PeriodicStatusSleepObservation();
    PeriodicStatusSleepObservation(const PeriodicStatusSleepObservation&) = delete;
    PeriodicStatusSleepObservation& operator=(const PeriodicStatusSleepObservation&) = delete;

    // Removes every kept registration; neither action runs afterwards. Calling it again is
    // harmless.
    void stop();

    Center& center() const { return *center_; }
    const std::vector<Center::Token>& tokens() const { return tokens_; }

  private:
    Center* center_;
    std::vector<Center::Token> tokens_;
};

}  // namespace dudodozo

#include "deckservice/server/PeriodicStatusSleepObservation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatch.h"

namespace dudodozo {
namespace {

using namespace std::chrono_literals;
using platform::workspace::NotificationCenter;

void drain() {
    platform::MainQueue::shared().runOnce(20ms);
}

TEST(PeriodicStatusSleepObservationTest, CallsEachActionForItsNotificationUntilStopped) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto observation = std::make_unique<PeriodicStatusSleepObservation>(
        center, "sleep", "wake", [&] { seen.push_back("onSleep"); },
        [&] { seen.push_back("onWake"); });
    EXPECT_EQ(observation->tokens().size(), 2u);

    center.post("wake");
    center.post("sleep");
    center.post("other");
    drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"onWake", "onSleep"}));

    // A notification already queued is not delivered once stopped; stopping twice is harmless.
    center.post("sleep");
    observation->stop();
    observation->stop();
    EXPECT_TRUE(observation->tokens().empty());
    drain();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(PeriodicStatusSleepObservationTest, DroppingTheObservationStopsIt) {
    NotificationCenter center;
    int calls = 0;
    {
        PeriodicStatusSleepObservation observation(
            center, "sleep", "wake", [&] { ++calls; }, [&] { ++calls; });
        center.post("sleep");
    }
    center.post("wake");
    drain();
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace dudodozo

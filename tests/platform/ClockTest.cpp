#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace dudodozo::platform {
namespace {

using namespace std::chrono_literals;

TEST(Clock, MonotonicIsTheSteadyClock) {
    auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    auto ours = Clock::monotonicNanoseconds();
    auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
    EXPECT_LE(static_cast<std::uint64_t>(before), ours);
    EXPECT_LE(ours, static_cast<std::uint64_t>(after));
}

TEST(Clock, ContinuousCountsFromBootAsOtherProcessesSeeIt) {
    // /proc/uptime is the kernel's boot-time clock, readable by any process; it has centiseconds.
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    uptime >> seconds;
    ASSERT_GT(seconds, 0);
    double ours = static_cast<double>(Clock::continuousNanoseconds()) / 1e9;
    EXPECT_NEAR(ours, seconds, 0.5);
    // Time spent suspended is in continuous time only.
    EXPECT_GE(Clock::continuousNanoseconds() + 1'000'000, Clock::monotonicNanoseconds());
}

TEST(Clock, BothCountersAdvance) {
    auto continuous = Clock::continuousNanoseconds();
    auto monotonic = Clock::monotonicNanoseconds();
    std::this_thread::sleep_for(20ms);
    EXPECT_GE(Clock::continuousNanoseconds() - continuous, 20'000'000u);
    EXPECT_GE(Clock::monotonicNanoseconds() - monotonic, 20'000'000u);
}

TEST(Clock, SecondsSince1970AgreesWithTheSystemClockAndKeepsTheFraction) {
    double before = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()) /
                    1e6;
    double ours = Clock::secondsSince1970();
    EXPECT_NEAR(ours, before, 0.1);
    // Sub-second resolution: two readings a few milliseconds apart differ.
    std::this_thread::sleep_for(5ms);
    EXPECT_GT(Clock::secondsSince1970(), ours);
    EXPECT_GT(ours, 1.6e9);
}

}  // namespace
}  // namespace dudodozo::platform

// Clock: the three time lines of the application.
//
// - Continuous time counts nanoseconds since boot and keeps counting while the computer sleeps
//   (CLOCK_BOOTTIME). The Node addon reads the same clock, so two processes on one machine can
//   compare these values directly.
// - Monotonic time counts nanoseconds since boot but stops during sleep (CLOCK_MONOTONIC). It is
//   the clock of std::chrono::steady_clock, so deadlines are written as steady_clock time points
//   and monotonicNanoseconds() equals steady_clock::now().time_since_epoch().
// - Wall time is the system's calendar clock; it can jump when the user or NTP sets it.
//
// Thread safety: every member is safe to call from any thread. None of them fails.
#pragma once

#include <chrono>
#include <cstdint>

namespace dudodozo::platform {

struct Clock {
    using MonotonicInstant = std::chrono::steady_clock::time_point;

    // Nanoseconds of continuous time (includes time spent suspended). Never decreases.
    static std::uint64_t continuousNanoseconds();

    // Nanoseconds of monotonic time (excludes time spent suspended). Never decreases.
    static std::uint64_t monotonicNanoseconds();

    // The current monotonic instant, for deadlines: monotonicNow() + 30s.
    static MonotonicInstant monotonicNow() { return std::chrono::steady_clock::now(); }

    // The current wall time.
    static std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

    // The current wall time as seconds since 1970-01-01 00:00:00 UTC, with the fraction of a
    // second in the decimals (negative before 1970).
    static double secondsSince1970();
};

}  // namespace dudodozo::platform

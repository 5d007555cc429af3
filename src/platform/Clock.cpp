#include "platform/Clock.h"

#include <time.h>

namespace dudodozo::platform {
namespace {

std::uint64_t readNanoseconds(clockid_t id) {
    timespec ts{};
    // Both clocks exist on every kernel we run on; clock_gettime cannot fail for them.
    ::clock_gettime(id, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

std::uint64_t Clock::continuousNanoseconds() {
    return readNanoseconds(CLOCK_BOOTTIME);
}

std::uint64_t Clock::monotonicNanoseconds() {
    return readNanoseconds(CLOCK_MONOTONIC);
}

double Clock::secondsSince1970() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

}  // namespace dudodozo::platform

#include <atomic>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/Fs.h"
#include "platform/FsCounters.h"
#include "platform/FsCountersInternal.h"

namespace dudodozo::platform::fs::failpoint {
namespace {

// Zero when disarmed. Every field is an atomic with a trivial destructor, so the state outlives
// every static destructor and the fail point still works in code that runs during exit.
struct State {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> crashBefore{0};
    std::atomic<std::uint64_t> failAt{0};
    std::atomic<int> failCode{0};
    std::atomic<bool> failed{false};

    State() {
        const char* value = std::getenv(kEnvironmentVariable);
        if (value == nullptr || *value == '\0') return;
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(value, &end, 10);
        // Anything but a plain positive decimal leaves the fail point disarmed.
        if (errno == 0 && *end == '\0' && value[0] != '-' && n > 0) crashBefore.store(n);
    }
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void armCrashBefore(std::uint64_t n) {
    State& s = state();
    s.crashBefore.store(0);
    s.failAt.store(0);
    s.calls.store(0);
    s.crashBefore.store(n);
}

void armFailureAt(std::uint64_t n, int errorCode) {
    State& s = state();
    s.crashBefore.store(0);
    s.failAt.store(0);
    s.calls.store(0);
    s.failed.store(false);
    s.failCode.store(errorCode);
    s.failAt.store(n);
}

bool failureInjected() {
    return state().failed.load();
}

void disarm() {
    state().crashBefore.store(0);
    state().failAt.store(0);
}

std::uint64_t mutatingCalls() {
    return state().calls.load();
}

void resetCount() {
    state().calls.store(0);
}

int pass() {
    State& s = state();
    std::uint64_t n = s.calls.fetch_add(1) + 1;
    std::uint64_t armed = s.crashBefore.load();
    if (armed != 0 && n >= armed) ::_exit(kCrashExitStatus);
    std::uint64_t failing = s.failAt.load();
    // Exactly one call takes the failure, even when several threads pass at once.
    if (failing != 0 && n == failing && s.failAt.compare_exchange_strong(failing, 0)) {
        s.failed.store(true);
        return s.failCode.load();
    }
    return 0;
}

}  // namespace dudodozo::platform::fs::failpoint

namespace dudodozo::platform::fs::counters {

Tally Tally::operator-(const Tally& earlier) const {
    return Tally{fileSyncs - earlier.fileSyncs, folderSyncs - earlier.folderSyncs,
                 readsToEnd - earlier.readsToEnd, statCalls - earlier.statCalls};
}

Tally snapshot() {
    internal::Counts& c = internal::counts();
    return Tally{
        c.fileSyncs.load(std::memory_order_relaxed), c.folderSyncs.load(std::memory_order_relaxed),
        c.readsToEnd.load(std::memory_order_relaxed), c.statCalls.load(std::memory_order_relaxed)};
}

}  // namespace dudodozo::platform::fs::counters

// The increments behind fs::counters, for the fs sources only.
#pragma once

#include <atomic>
#include <cstdint>

namespace dudodozo::platform::fs::counters::internal {

struct Counts {
    std::atomic<std::uint64_t> fileSyncs{0};
    std::atomic<std::uint64_t> folderSyncs{0};
    std::atomic<std::uint64_t> readsToEnd{0};
    std::atomic<std::uint64_t> statCalls{0};
};

// Atomics with trivial destructors: counting still works in code that runs during exit.
inline Counts& counts() {
    static Counts c;
    return c;
}

inline void bump(std::atomic<std::uint64_t>& count) {
    count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace dudodozo::platform::fs::counters::internal

// GlobalQueue: the process-wide concurrent queue for blocking background work (file hashing,
// loopback HTTP exchanges), standing in for the system's global queues.
//
// Items run on a pool of worker threads, in no promised order and possibly at the same time. The
// pool grows when every worker is busy, up to kMaximumWorkers; beyond that, items wait for a free
// worker. Idle workers stay for the life of the process, which never waits for them at exit.
//
// Work items must not throw: an exception escaping an item ends the process.
//
// Thread safety: async may be called from any thread, including from an item.
#pragma once

#include <cstddef>
#include <functional>

namespace dudodozo::platform {

struct GlobalQueue {
    static constexpr std::size_t kMaximumWorkers = 16;

    // Submits `fn` to run on a worker thread.
    static void async(std::function<void()> fn);
};

}  // namespace dudodozo::platform

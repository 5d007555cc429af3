// fs counters: process-wide tallies of the calls that decide what a durable write costs, for
// benchmarks and for tests that bound a path's cost.
#pragma once

#include <cstdint>

namespace dudodozo::platform::fs {

// What is counted: full syncs of files, syncs of folders, reads that reached the end of a file
// (readAll, and readSome answering 0: one per whole-file pass) and status calls (statAt, fstat).
// Counting never stops; take a snapshot before and after and subtract. Thread-safe; relaxed counts,
// exact once the counted calls have returned.
namespace counters {

struct Tally {
    std::uint64_t fileSyncs = 0;
    std::uint64_t folderSyncs = 0;
    std::uint64_t readsToEnd = 0;
    std::uint64_t statCalls = 0;

    std::uint64_t syncs() const { return fileSyncs + folderSyncs; }
    Tally operator-(const Tally& earlier) const;
};

Tally snapshot();

}  // namespace counters

}  // namespace dudodozo::platform::fs

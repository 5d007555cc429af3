// Crash harness: runs a piece of work in a forked child, crashed for real by the fail point of
// platform::fs just before a chosen mutating call, and tells the parent how the child ended; or
// runs it in this process with one chosen mutating call failing with an I/O error.
// The usual crash test counts the steps of a transaction once, then crashes it at every step
// 1..count on a fresh fixture and checks what each crash left on disk:
//
//     auto steps = countMutatingCalls(body);           // ASSERT_TRUE(steps)
//     for (uint64_t n = 1; n <= *steps; ++n) {
//         ...fresh fixture...
//         ASSERT_EQ(runCrashingBefore(n, body).ending, ChildEnding::crashedAtFailPoint);
//         ...recover and check the disk...
//     }
//
// The body runs in the child only: it must not use gtest assertions (their failures stay in the
// child); it answers true when the work succeeded and false when it failed. The child ends with
// _exit, so no destructor of the parent's objects (a TempDir, say) runs in it. Call from the
// test's main thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>

namespace dudodozo::testing {

enum class ChildEnding {
    crashedAtFailPoint,  // the fail point ended the child
    exitedNormally,      // the body returned true: the armed step was never reached
    failed,              // the body returned false or threw, or the child died another way
};

struct ChildResult {
    ChildEnding ending = ChildEnding::failed;
    std::string detail;  // how the child ended, for failure messages ("exit status 1", "signal 6")
};

std::ostream& operator<<(std::ostream& out, ChildEnding ending);
std::ostream& operator<<(std::ostream& out, const ChildResult& result);

// Runs body in a forked child with the fail point as the child inherits it.
ChildResult runInChild(const std::function<bool()>& body);

// Runs body in a forked child that crashes just before its nth mutating call. REQUIRES: n >= 1.
ChildResult runCrashingBefore(std::uint64_t n, const std::function<bool()>& body);

// Runs body in a forked child with the fail point disarmed and answers how many mutating calls
// it made; an error text when the body failed.
std::expected<std::uint64_t, std::string> countMutatingCalls(const std::function<bool()>& body);

// The error-injection form, in this process (so the body may hold the test's objects and the next
// operation sees what the failed one left):
//
//     for (uint64_t n = 1; n <= steps; ++n) {
//         ...fresh fixture...
//         auto run = runFailingAt(n, injectedErrorAt(n), body);   // run.injected: step reached
//         ...the body answered a failure; the disk holds the old or the new state...
//         ...the next operation succeeds...
//     }
//
// The errors a full or failing disk answers to any mutating call.
inline constexpr int kInjectedErrors[] = {ENOSPC, EIO};
// The error to inject at step n: each of kInjectedErrors in turn (no caller branches on which).
inline int injectedErrorAt(std::uint64_t n) {
    return kInjectedErrors[n % std::size(kInjectedErrors)];
}

struct InjectedRun {
    bool succeeded = false;  // what body answered
    bool injected = false;   // whether the armed call was reached and failed
};

// Runs body with the nth mutating call from now failing with code instead of acting, then
// disarms the fail point. REQUIRES: n >= 1; no other thread makes mutating calls meanwhile.
InjectedRun runFailingAt(std::uint64_t n, int code, const std::function<bool()>& body);

// Runs body in this process and answers how many mutating calls it made, and what it answered.
std::pair<std::uint64_t, bool> countMutatingCallsHere(const std::function<bool()>& body);

}  // namespace dudodozo::testing

// ChildExchange: the two halves of running a short child program under a strict discipline,
// for callers that must see every step (the git runners of the deck store).
//
// launchChild starts the executable directly (no shell, no PATH search) in a process group of its
// own, in a working folder given by path or by an open descriptor, with exactly the environment
// given, standard input from /dev/null or a pipe, standard output and standard error into pipes or
// /dev/null, and no other descriptor inherited. Every descriptor it creates is numbered 3 or more
// and close-on-exec, so concurrent launches never leak into each other's children.
//
// collectChild then feeds the input, drains the outputs within byte limits and waits for the
// child until a deadline. When anything goes wrong (deadline, an output past its limit, a
// descriptor or wait failure) it ends the whole process group: SIGTERM, up to 1 s of grace, then
// SIGKILL. It always reaps the child, or, when the child outlives a further second, hands the
// reaping to a background thread and returns without it.
//
// Thread safety: both functions may be called from any number of threads at once. This process
// ignores SIGPIPE (see ignoreSigpipe), so a child that closes its input early costs a failed
// write, never a signal.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/Fs.h"

namespace dudodozo::platform {

// What a launched child runs and how it is wired.
struct ChildLaunch {
    // argv; the first element is the absolute path of the executable.
    std::vector<std::string> arguments;
    // The child's whole environment, each entry "NAME=value", in the order given.
    std::vector<std::string> environment;
    // The working folder: an open descriptor of it when directoryDescriptor is 0 or more (the
    // child starts in that very folder, whatever its path names by then), else directoryPath.
    std::string directoryPath;
    int directoryDescriptor = -1;
    // Standard input from a pipe whose write end the caller receives; else /dev/null.
    bool pipeInput = false;
    // Standard output and standard error into pipes whose read ends the caller receives; else
    // /dev/null.
    bool captureOutput = false;
    bool captureError = false;
};

// A started child and the parent's ends of its pipes (invalid where none was asked for).
struct LaunchedChild {
    int pid = -1;
    fs::UniqueFd input;
    fs::UniqueFd output;
    fs::UniqueFd error;
};

// How one exchange with a child ended.
struct ChildExchange {
    // One buffer per output descriptor given to collectChild, in that order.
    std::vector<Bytes> outputs;
    // The raw status from waitpid; absent when the child was not reaped before returning.
    std::optional<int> waitStatus;
    bool timedOut = false;
    bool overflowed = false;
    // The exchange ended normally: the child exited, every output reached its end and every input
    // byte was written.
    bool complete = false;

    // The exit code when the child exited normally; absent when a signal ended it or it was not
    // reaped.
    std::optional<int> exitStatus() const;
};

// Starts a child as described above. The parent's copies of the child's ends are closed before
// returning, whether or not the start succeeded.
// On success the pid and the parent's pipe ends. On failure (an empty argument list, an
// executable path that is not absolute, a NUL byte in any argument, environment entry or the
// folder path, /dev/null or a pipe that cannot be made, a spawn that fails: missing executable or
// folder, no permission) an error, nothing started and no descriptor left open.
Result<LaunchedChild> launchChild(const ChildLaunch& launch);

// Runs the exchange with a started child until it ends or the deadline passes.
// outputs are the parent's read ends of the child's output pipes; they stay open and stay the
// caller's. limits holds one byte limit per output (at least as many entries): an output holding
// more than its limit ends the exchange as overflowed (exactly the limit is accepted).
// inputDescriptor is the write end of the child's input pipe, or -1; collectChild owns it from
// now on and closes it. An empty input closes it at once, so the child reads end of input.
// Never fails: every problem is recorded in the answer (complete false).
ChildExchange collectChild(int pid, std::span<const int> outputs,
                           std::span<const std::size_t> limits, ByteView input, int inputDescriptor,
                           Clock::MonotonicInstant deadline);

}  // namespace dudodozo::platform

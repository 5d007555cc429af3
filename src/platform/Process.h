// Process: starts child programs directly (no shell) with an exact set of descriptors.
//
// Every child is started with posix_spawn:
// - argv[0] is the absolute path of the executable; PATH is searched only when asked for;
// - the environment is exactly the given one, or this process's when none is given;
// - the child inherits descriptors 0, 1 and 2 only (set up as the options say); every other
//   descriptor is closed in the child, whether or not it carries close-on-exec;
// - the child leads a new process group (its group id is its pid), so that it can be ended
//   together with everything it started;
// - the child starts with default signal dispositions and an empty signal mask, whatever this
//   process ignores or blocks (this process ignores SIGPIPE; its children must not inherit that).
//
// Two ways to run a child:
// - Process::run for short children: feeds standard input, collects standard output and error
//   within byte caps, observes a deadline and always reaps the child before returning.
// - Process::spawn for long-lived children: answers a ChildProcess handle that keeps the child's
//   standard input open for the caller and reaps the child in wait, tryWait or terminateGroup
//   (or, at the latest, when the handle is destroyed).
//
// Thread safety: Process::run and Process::spawn may be called from any number of threads at once;
// the descriptors each call creates are close-on-exec, so they never leak into another call's
// child.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/Error.h"

namespace dudodozo::platform {

// Ignores SIGPIPE for the whole process, so that writing to a closed pipe or socket fails with
// EPIPE instead of ending the application. main() calls this before anything else starts.
void ignoreSigpipe();

// Where a child's standard input comes from.
struct ProcessInput {
    enum class Kind {
        null,   // reads from /dev/null: end of input at once
        bytes,  // reads `bytes`, written by Process::run, then end of input (run only)
        pipe,   // reads a pipe whose write end the ChildProcess keeps (spawn only)
    };
    Kind kind = Kind::null;
    Bytes bytes;

    static ProcessInput null() { return {}; }
    static ProcessInput fromBytes(Bytes bytes) { return {Kind::bytes, std::move(bytes)}; }
    static ProcessInput pipe() { return {Kind::pipe, {}}; }
};

// Where a child's standard output or standard error goes.
struct ProcessOutput {
    static constexpr std::size_t kDefaultLimit = 16 * kMiB;

    enum class Kind {
        discard,     // /dev/null
        capture,     // a pipe that Process::run drains; the first `limit` bytes are kept (run only)
        descriptor,  // the caller's open descriptor, for example a log file opened for appending
    };
    Kind kind = Kind::capture;
    std::size_t limit = kDefaultLimit;
    // The caller's descriptor for Kind::descriptor. It stays open and stays the caller's.
    int descriptor = -1;

    static ProcessOutput discard() { return {Kind::discard, 0, -1}; }
    static ProcessOutput capture(std::size_t limit = kDefaultLimit) {
        return {Kind::capture, limit, -1};
    }
    static ProcessOutput toDescriptor(int fd) { return {Kind::descriptor, 0, fd}; }
};

struct ProcessOptions {
    // argv, including argv[0]. argv[0] is the absolute path of the executable unless
    // searchPath is set, in which case a bare name is looked up in this process's PATH.
    std::vector<std::string> arguments;
    bool searchPath = false;
    // The child's whole environment when set; otherwise the child inherits this process's.
    std::optional<std::map<std::string, std::string>> environment;
    // The child's working directory; when absent it inherits this process's.
    std::optional<std::string> workingDirectory;
    // Standard input reads /dev/null unless set otherwise.
    ProcessInput input;
    // Standard output and error are each captured up to ProcessOutput::kDefaultLimit unless set
    // otherwise.
    ProcessOutput output;
    ProcessOutput error;
    // Process::run only: when this instant passes, the child's process group is sent SIGTERM,
    // then SIGKILL after terminationGrace. Absent: no deadline.
    std::optional<Clock::MonotonicInstant> deadline;
    // How long a terminated group may take to exit before it is killed.
    std::chrono::nanoseconds terminationGrace = std::chrono::seconds(1);
};

// How a child ended.
struct ExitStatus {
    enum class Kind { exited, signaled };
    Kind kind = Kind::exited;
    // The exit code when the child exited, the signal number when a signal ended it.
    int code = 0;

    bool exited() const { return kind == Kind::exited; }
    bool signaled() const { return kind == Kind::signaled; }
    bool success() const { return exited() && code == 0; }
    bool operator==(const ExitStatus&) const = default;

    static ExitStatus exitedWith(int code) { return {Kind::exited, code}; }
    static ExitStatus signaledBy(int signal) { return {Kind::signaled, signal}; }
    // Decodes a status from waitpid (a child that exited or was ended by a signal).
    static ExitStatus fromWaitStatus(int status);
};

struct CapturedOutput {
    // At most the stream's limit of bytes, from the start of the stream.
    Bytes bytes;
    // The stream produced more than its limit; the excess was read and discarded.
    bool overflowed = false;
};

struct ProcessResult {
    ExitStatus status;
    // Empty for a stream that was not captured.
    CapturedOutput output;
    CapturedOutput error;
    // The deadline passed: the child's group was terminated, and the captures hold what came
    // before that.
    bool timedOut = false;
    // Every input byte reached the child's pipe. False when the child closed its standard input
    // early (or exited without reading it all) or the deadline ended the exchange first.
    bool inputWritten = true;

    bool overflowed() const { return output.overflowed || error.overflowed; }
};

// A started child that this process still owns, until it has been reaped.
//
// Thread safety: pid, wait, tryWait and terminateGroup are safe to call from any thread, also at
// the same time (the child is reaped exactly once and its status kept). writeInput and closeInput
// must not be called concurrently with each other.
class ChildProcess {
  public:
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the input pipe; when the child has not been reaped yet, terminates its group like
    // terminateGroup(grace) with the options' grace and reaps it. May block for the grace period.
    ~ChildProcess();

    // The child's pid, which is also its process group id.
    int pid() const;
    // The child's pidfd, owned by this handle: it polls readable once the child has exited, so a
    // caller's own poll loop can wait for the exit with its other descriptors. -1 when the kernel
    // offers no pidfd (waits then fall back to checking every few milliseconds).
    int exitDescriptor() const;

    // Whether this handle still holds the write end of the child's standard input pipe.
    bool hasInput() const;
    // Writes all of `bytes` to the child's standard input, blocking while the pipe is full.
    // On success every byte is in the pipe. On failure (no input pipe, the child closed its end:
    // EPIPE) answers the error; the pipe stays open until closeInput.
    Result<void> writeInput(ByteView bytes);
    // Closes the write end of the input pipe: the child reads end of input. Idempotent.
    void closeInput();

    // Blocks until the child exits, reaps it and answers how it ended. Answers the kept status
    // when the child was reaped before. On failure (the child is not ours to wait for) an error.
    Result<ExitStatus> wait();
    // Reaps the child if it has exited, without blocking. On success: the status, or nullopt while
    // the child runs.
    Result<std::optional<ExitStatus>> tryWait();
    // Whether the child is still running (it has neither exited nor been reaped). Never reaps.
    bool isRunning() const;
    // Sends `signal` to the child alone (not its group) while it has not been reaped, so that the
    // signal can never reach a process that took over its pid. Answers whether it was sent.
    bool signal(int signal);

    // Ends the child's whole process group: SIGTERM to the group and the child, up to `grace` for
    // the child to exit, then SIGKILL to the group and the child (which also ends members that
    // ignored SIGTERM); then reaps the child. A child reaped before is not signalled again: its
    // kept status is answered.
    Result<ExitStatus> terminateGroup(std::chrono::nanoseconds grace);
    Result<ExitStatus> terminateGroup();

  private:
    friend struct Process;
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

struct Process {
    // Runs a child to its end. REQUIRES: options.input is not a pipe.
    // On success the child has been reaped and the result tells how it ended, with the captured
    // output. A child that ran past the deadline is a success with timedOut set. Without a
    // deadline, run waits until the child has exited and every captured stream has reached its
    // end, which a grandchild holding the stream open can delay without limit.
    // On failure nothing was started (invalid options: EINVAL; the executable or working directory
    // missing or not permitted: the spawn's errno), or, after an internal failure while the child
    // ran, the child's group was terminated and reaped.
    static Result<ProcessResult> run(const ProcessOptions& options);

    // Starts a long-lived child. REQUIRES: options.input is not bytes, and neither output is
    // captured (use a descriptor or discard). options.deadline is not used.
    // On success answers the handle that owns the child. On failure nothing was started.
    static Result<ChildProcess> spawn(const ProcessOptions& options);
};

}  // namespace dudodozo::platform

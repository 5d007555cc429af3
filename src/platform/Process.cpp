#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/SpawnIsolated.h"

extern char** environ;

namespace dudodozo::platform {
namespace {

using namespace std::chrono_literals;
using Instant = Clock::MonotonicInstant;

constexpr std::size_t kReadChunk = 65536;
// Without a pidfd, a running child's exit is noticed by checking this often.
constexpr auto kExitCheckSlice = 10ms;

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A close-on-exec copy of `fd` numbered 3 or more, so that setting up descriptors 0 to 2 in the
// child can never overwrite it.
Result<UniqueFd> duplicateAbove2(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail(Error::fromErrno("duplicate descriptor"));
    return UniqueFd(copy);
}

// Takes ownership of `fd` and answers it moved to 3 or more with close-on-exec set.
Result<UniqueFd> ownAbove2(int fd) {
    UniqueFd owned(fd);
    if (fd >= 3) return owned;
    return duplicateAbove2(fd);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe"));
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    auto r = ownAbove2(readEnd.release());
    if (!r) return fail(r.error());
    auto w = ownAbove2(writeEnd.release());
    if (!w) return fail(w.error());
    return Pipe{std::move(*r), std::move(*w)};
}

Result<UniqueFd> openDevNull(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno("open /dev/null"));
    return ownAbove2(fd);
}

Result<void> setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return fail(Error::fromErrno("set non-blocking"));
    }
    return {};
}

std::unexpected<Error> invalid(const std::string& why) {
    return fail(Error{EINVAL, "spawn: " + why});
}

bool hasNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

Result<void> validate(const ProcessOptions& options) {
    if (options.arguments.empty()) return invalid("no executable");
    const std::string& executable = options.arguments.front();
    if (executable.empty()) return invalid("empty executable path");
    if (!options.searchPath && executable.front() != '/') {
        return invalid("executable path is not absolute: " + executable);
    }
    for (const auto& argument : options.arguments) {
        if (hasNul(argument)) return invalid("argument contains a NUL byte");
    }
    if (options.environment) {
        for (const auto& [name, value] : *options.environment) {
            if (name.empty() || name.find('=') != std::string::npos || hasNul(name)) {
                return invalid("invalid environment name");
            }
            if (hasNul(value)) return invalid("environment value contains a NUL byte");
        }
    }
    if (options.workingDirectory &&
        (options.workingDirectory->empty() || hasNul(*options.workingDirectory))) {
        return invalid("invalid working directory");
    }
    for (const ProcessOutput* out : {&options.output, &options.error}) {
        if (out->kind == ProcessOutput::Kind::descriptor && out->descriptor < 0) {
            return fail(Error{EBADF, "spawn: invalid output descriptor"});
        }
    }
    return {};
}

// A started child with the parent's ends of its pipes.
struct Started {
    int pid = -1;
    UniqueFd pidfd;   // invalid when the kernel offers no pidfd
    UniqueFd input;   // write end of the stdin pipe
    UniqueFd output;  // read end of the stdout pipe
    UniqueFd error;   // read end of the stderr pipe
};

Result<Started> start(const ProcessOptions& options) {
    if (auto ok = validate(options); !ok) return fail(ok.error());

    // Every descriptor the child receives, in the parent numbered 3 or more; all of them are
    // closed in the parent as soon as the child has started (or failed to).
    std::array<UniqueFd, 3> childEnds;
    Started started;

    if (options.input.kind == ProcessInput::Kind::null) {
        auto fd = openDevNull(O_RDONLY);
        if (!fd) return fail(fd.error());
        childEnds[0] = std::move(*fd);
    } else {
        auto pipe = makePipe();
        if (!pipe) return fail(pipe.error());
        childEnds[0] = std::move(pipe->read);
        started.input = std::move(pipe->write);
    }

    const ProcessOutput* outputs[2] = {&options.output, &options.error};
    UniqueFd* parentEnds[2] = {&started.output, &started.error};
    for (int i = 0; i < 2; ++i) {
        switch (outputs[i]->kind) {
            case ProcessOutput::Kind::discard: {
                auto fd = openDevNull(O_WRONLY);
                if (!fd) return fail(fd.error());
                childEnds[i + 1] = std::move(*fd);
                break;
            }
            case ProcessOutput::Kind::capture: {
                auto pipe = makePipe();
                if (!pipe) return fail(pipe.error());
                childEnds[i + 1] = std::move(pipe->write);
                *parentEnds[i] = std::move(pipe->read);
                break;
            }
            case ProcessOutput::Kind::descriptor: {
                auto fd = duplicateAbove2(outputs[i]->descriptor);
                if (!fd) return fail(fd.error());
                childEnds[i + 1] = std::move(*fd);
                break;
            }
        }
    }

    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char** childEnvironment = environ;
    if (options.environment) {
        envStrings.reserve(options.environment->size());
        for (const auto& [name, value] : *options.environment)
            envStrings.push_back(name + "=" + value);
        for (auto& entry : envStrings)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        childEnvironment = envp.data();
    }

    SpawnRequest request;
    request.arguments = options.arguments;
    request.environment = childEnvironment;
    request.sources = {childEnds[0].get(), childEnds[1].get(), childEnds[2].get()};
    request.directoryPath = options.workingDirectory;
    request.searchPath = options.searchPath;
    auto pid = spawnIsolated(request);
    for (auto& end : childEnds)
        end.reset();
    if (!pid) return fail(pid.error());

    started.pid = *pid;
    // An old kernel (or a filter) may refuse pidfds; exits are then noticed by polling.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(started.pid), 0u));
    if (pidfd >= 0) started.pidfd = UniqueFd(pidfd);
    return started;
}

// Waits up to `timeout` for the child to exit, without reaping it. Answers whether it exited.
bool waitForExit(int pid, int pidfd, std::chrono::nanoseconds timeout) {
    const Instant end = Clock::monotonicNow() + timeout;
    for (;;) {
        if (childHasExited(pid)) return true;
        auto left = end - Clock::monotonicNow();
        if (left <= 0ns) return false;
        if (pidfd >= 0) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kExitCheckSlice));
        }
    }
}

void signalGroup(int pid, int signal) {
    // The group id stays reserved while the unreaped child exists, so this cannot hit a stranger.
    ::kill(-pid, signal);
    ::kill(pid, signal);
}

void terminate(int pid, int pidfd, std::chrono::nanoseconds grace) {
    signalGroup(pid, SIGTERM);
    waitForExit(pid, pidfd, grace);
    // Also when the child has exited: group members that ignored SIGTERM are still to be ended.
    signalGroup(pid, SIGKILL);
}

Result<ExitStatus> reap(int pid) {
    int status = 0;
    for (;;) {
        pid_t rc = ::waitpid(pid, &status, 0);
        if (rc == pid) return ExitStatus::fromWaitStatus(status);
        if (rc < 0 && errno != EINTR) return fail(Error::fromErrno("waitpid"));
    }
}

struct Exchange {
    const ProcessOptions& options;
    Started& child;
    ProcessResult result;
    std::size_t inputOffset = 0;
};

// Feeds input and drains output until the child has exited and all its streams have ended, or the
// deadline passes. On failure of poll or a descriptor set-up answers the error.
Result<void> exchange(Exchange& ex) {
    Started& child = ex.child;
    const ProcessOptions& options = ex.options;
    const Bytes& input = options.input.bytes;
    if (child.input.valid() && input.empty()) child.input.reset();
    for (UniqueFd* fd : {&child.input, &child.output, &child.error}) {
        if (fd->valid()) {
            if (auto ok = setNonBlocking(fd->get()); !ok) return ok;
        }
    }

    struct Stream {
        UniqueFd* fd;
        CapturedOutput* capture;
        std::size_t limit;
    };
    Stream streams[2] = {{&child.output, &ex.result.output, options.output.limit},
                         {&child.error, &ex.result.error, options.error.limit}};
    std::vector<std::uint8_t> chunk(kReadChunk);
    bool exited = false;

    for (;;) {
        if (!exited) exited = childHasExited(child.pid);
        if (exited && !child.input.valid() && !child.output.valid() && !child.error.valid()) {
            return {};
        }
        const Instant now = Clock::monotonicNow();
        if (options.deadline && now >= *options.deadline) {
            ex.result.timedOut = true;
            return {};
        }

        std::vector<pollfd> fds;
        for (const Stream& s : streams) {
            if (s.fd->valid()) fds.push_back({s.fd->get(), POLLIN, 0});
        }
        if (child.input.valid()) fds.push_back({child.input.get(), POLLOUT, 0});
        if (!exited && child.pidfd.valid()) fds.push_back({child.pidfd.get(), POLLIN, 0});

        long long timeoutMs = -1;
        if (options.deadline) {
            timeoutMs = std::max<long long>(
                1, std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - now).count());
        }
        if (!exited && !child.pidfd.valid()) {
            const long long slice = std::chrono::milliseconds(kExitCheckSlice).count();
            timeoutMs = timeoutMs < 0 ? slice : std::min(timeoutMs, slice);
        }
        // poll takes an int; a far deadline is reached in several waits.
        if (timeoutMs > 60'000) timeoutMs = 60'000;

        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeoutMs));
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(Error::fromErrno("poll"));
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            if (child.input.valid() && p.fd == child.input.get()) {
                ssize_t n =
                    ::write(p.fd, input.data() + ex.inputOffset, input.size() - ex.inputOffset);
                if (n > 0) {
                    ex.inputOffset += static_cast<std::size_t>(n);
                    if (ex.inputOffset == input.size()) child.input.reset();
                } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    // EPIPE: the child will not read the rest.
                    child.input.reset();
                }
                continue;
            }
            for (Stream& s : streams) {
                if (!s.fd->valid() || p.fd != s.fd->get()) continue;
                ssize_t n = ::read(p.fd, chunk.data(), chunk.size());
                if (n == 0) {
                    s.fd->reset();
                } else if (n > 0) {
                    std::size_t room = s.limit - std::min(s.limit, s.capture->bytes.size());
                    std::size_t keep = std::min(room, static_cast<std::size_t>(n));
                    s.capture->bytes.insert(s.capture->bytes.end(), chunk.begin(),
                                            chunk.begin() + static_cast<std::ptrdiff_t>(keep));
                    if (keep < static_cast<std::size_t>(n)) s.capture->overflowed = true;
                } else if (errno != EINTR && errno != EAGAIN) {
                    return fail(Error::fromErrno("read child output"));
                }
            }
        }
    }
}

}  // namespace

void ignoreSigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

ExitStatus ExitStatus::fromWaitStatus(int status) {
    if (WIFSIGNALED(status)) return signaledBy(WTERMSIG(status));
    return exitedWith(WEXITSTATUS(status));
}

Result<ProcessResult> Process::run(const ProcessOptions& options) {
    if (options.input.kind == ProcessInput::Kind::pipe) {
        return invalid("run does not keep an input pipe");
    }
    auto child = start(options);
    if (!child) return fail(child.error());

    Exchange ex{options, *child, {}, 0};
    auto exchanged = exchange(ex);
    if (!exchanged || ex.result.timedOut) {
        terminate(child->pid, child->pidfd.get(), options.terminationGrace);
    }
    auto status = reap(child->pid);
    if (!exchanged) return fail(exchanged.error());
    if (!status) return fail(status.error());
    ex.result.status = *status;
    ex.result.inputWritten = ex.inputOffset == options.input.bytes.size();
    return std::move(ex.result);
}

struct ChildProcess::State {
    int pid = -1;
    UniqueFd pidfd;
    UniqueFd input;
    std::chrono::nanoseconds grace{};
    std::mutex mutex;
    // Set once, under mutex, when the child has been reaped; from then on its pid is not ours.
    std::optional<ExitStatus> status;
};

Result<ChildProcess> Process::spawn(const ProcessOptions& options) {
    if (options.input.kind == ProcessInput::Kind::bytes) {
        return invalid("spawn does not write input bytes; use an input pipe");
    }
    if (options.output.kind == ProcessOutput::Kind::capture ||
        options.error.kind == ProcessOutput::Kind::capture) {
        return invalid("spawn does not capture output; use a descriptor or discard");
    }
    auto child = start(options);
    if (!child) return fail(child.error());
    auto state = std::make_unique<ChildProcess::State>();
    state->pid = child->pid;
    state->pidfd = std::move(child->pidfd);
    state->input = std::move(child->input);
    state->grace = options.terminationGrace;
    return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (!state_) return;
    closeInput();
    (void)terminateGroup(state_->grace);
}

int ChildProcess::pid() const {
    return state_ ? state_->pid : -1;
}

int ChildProcess::exitDescriptor() const {
    return state_ ? state_->pidfd.get() : -1;
}

bool ChildProcess::hasInput() const {
    return state_ && state_->input.valid();
}

Result<void> ChildProcess::writeInput(ByteView bytes) {
    if (!hasInput()) return fail(Error{EBADF, "write child input: no input pipe"});
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        ssize_t n = ::write(state_->input.get(), bytes.data() + offset, bytes.size() - offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::fromErrno("write child input"));
        }
        offset += static_cast<std::size_t>(n);
    }
    return {};
}

void ChildProcess::closeInput() {
    if (state_) state_->input.reset();
}

Result<ExitStatus> ChildProcess::wait() {
    if (!state_) return fail(Error{ECHILD, "wait: no child"});
    {
        std::lock_guard lock(state_->mutex);
        if (state_->status) return *state_->status;
    }
    // Wait without reaping, so that the pid stays valid for a concurrent terminateGroup; reaping
    // happens under the lock. ECHILD here means another thread reaped it first.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) break;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
    auto status = reap(state_->pid);
    if (status) state_->status = *status;
    return status;
}

bool ChildProcess::isRunning() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->status && !childHasExited(state_->pid);
}

bool ChildProcess::signal(int signal) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->status && ::kill(state_->pid, signal) == 0;
}

Result<std::optional<ExitStatus>> ChildProcess::tryWait() {
    if (!state_) return fail(Error{ECHILD, "wait: no child"});
    std::lock_guard lock(state_->mutex);
    if (state_->status) return state_->status;
    int status = 0;
    for (;;) {
        pid_t rc = ::waitpid(state_->pid, &status, WNOHANG);
        if (rc == 0) return std::optional<ExitStatus>();
        if (rc == state_->pid) {
            state_->status = ExitStatus::fromWaitStatus(status);
            return state_->status;
        }
        if (errno != EINTR) return fail(Error::fromErrno("waitpid"));
    }
}

Result<ExitStatus> ChildProcess::terminateGroup(std::chrono::nanoseconds grace) {
    if (!state_) return fail(Error{ECHILD, "terminate: no child"});
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
    terminate(state_->pid, state_->pidfd.get(), grace);
    auto status = reap(state_->pid);
    if (status) state_->status = *status;
    return status;
}

Result<ExitStatus> ChildProcess::terminateGroup() {
    if (!state_) return fail(Error{ECHILD, "terminate: no child"});
    return terminateGroup(state_->grace);
}

}  // namespace dudodozo::platform

#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/TempDir.h"

namespace dudodozo::platform {

void PrintTo(const ExitStatus& status, std::ostream* os) {
    *os << (status.exited() ? "exited " : "signal ") << status.code;
}

namespace {

using namespace std::chrono_literals;
using testing::TempDir;

ProcessOptions shell(const std::string& script) {
    ProcessOptions options;
    options.arguments = {"/bin/sh", "-c", script};
    return options;
}

ProcessResult mustRun(const ProcessOptions& options) {
    auto result = Process::run(options);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result.value_or(ProcessResult{});
}

std::string out(const ProcessResult& r) {
    return toString(r.output.bytes);
}
std::string err(const ProcessResult& r) {
    return toString(r.error.bytes);
}

// Every child this process started has been reaped.
void expectNoChildren() {
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Whether a process is gone (or only a zombie waiting for whoever adopted it).
bool isGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool becomesGone(int pid) {
    for (int i = 0; i < 300; ++i) {
        if (isGone(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Process, ReportsHowTheChildEnded) {
    struct Case {
        std::string script;
        ExitStatus expected;
    };
    const Case cases[] = {
        {"exit 0", ExitStatus::exitedWith(0)},
        {"exit 3", ExitStatus::exitedWith(3)},
        {"exit 255", ExitStatus::exitedWith(255)},
        {"kill -TERM $$", ExitStatus::signaledBy(SIGTERM)},
        {"kill -KILL $$", ExitStatus::signaledBy(SIGKILL)},
    };
    for (const auto& c : cases) {
        auto result = mustRun(shell(c.script));
        EXPECT_EQ(result.status, c.expected) << c.script;
        EXPECT_FALSE(result.timedOut);
    }
    expectNoChildren();
}

TEST(Process, CapturesOutputAndErrorSeparately) {
    auto result = mustRun(shell("printf 'to out'; printf 'to err' >&2"));
    EXPECT_EQ(out(result), "to out");
    EXPECT_EQ(err(result), "to err");
    EXPECT_FALSE(result.overflowed());
}

TEST(Process, GivesExactlyTheGivenEnvironment) {
    testing::ScopedEnv leak("CORVANTIS_SHOULD_NOT_LEAK", "1");
    ProcessOptions options;
    options.arguments = {"/usr/bin/env"};
    options.environment =
        std::map<std::string, std::string>{{"B", "two words"}, {"A", "1=2"}, {"EMPTY", ""}};
    EXPECT_EQ(out(mustRun(options)), "A=1=2\nB=two words\nEMPTY=\n");

    options.environment = std::map<std::string, std::string>{};
    EXPECT_EQ(out(mustRun(options)), "");
}

TEST(Process, InheritsTheEnvironmentWhenNoneIsGiven) {
    testing::ScopedEnv marker("CORVANTIS_INHERITED", "yes");
    ProcessOptions options;
    options.arguments = {"/usr/bin/env"};
    EXPECT_NE(out(mustRun(options)).find("\nCORVANTIS_INHERITED=yes\n"), std::string::npos);
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
    TempDir dir;
    auto real = std::filesystem::canonical(dir.path()).string();
    ProcessOptions options;
    options.arguments = {"/bin/pwd", "-P"};
    options.workingDirectory = dir.str();
    EXPECT_EQ(out(mustRun(options)), real + "\n");

    options.workingDirectory = dir.str() + "/missing";
    auto result = Process::run(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ENOENT);
    expectNoChildren();
}

TEST(Process, RefusesInvalidOptionsWithoutStartingAnything) {
    TempDir dir;
    auto marker = (dir / "started").string();
    auto base = [&] { return shell("touch " + marker); };
    struct Case {
        std::string name;
        std::function<void(ProcessOptions&)> change;
        bool viaSpawn;
        int code;
    };
    const Case cases[] = {
        {"no arguments", [](ProcessOptions& o) { o.arguments.clear(); }, false, EINVAL},
        {"bare name", [](ProcessOptions& o) { o.arguments[0] = "sh"; }, false, EINVAL},
        {"NUL in argument", [](ProcessOptions& o) { o.arguments[2] += std::string("\0x", 2); },
         false, EINVAL},
        {"NUL in environment value",
         [](ProcessOptions& o) {
             o.environment = std::map<std::string, std::string>{{"A", std::string("\0", 1)}};
         },
         false, EINVAL},
        {"= in environment name",
         [](ProcessOptions& o) {
             o.environment = std::map<std::string, std::string>{{"A=B", "c"}};
         },
         false, EINVAL},
        {"empty working directory", [](ProcessOptions& o) { o.workingDirectory = ""; }, false,
         EINVAL},
        {"run with an input pipe", [](ProcessOptions& o) { o.input = ProcessInput::pipe(); }, false,
         EINVAL},
        {"bad output descriptor",
         [](ProcessOptions& o) { o.output = ProcessOutput::toDescriptor(-1); }, false, EBADF},
        {"closed output descriptor",
         [](ProcessOptions& o) { o.error = ProcessOutput::toDescriptor(1000); }, false, EBADF},
        {"spawn with input bytes",
         [](ProcessOptions& o) {
             o.input = ProcessInput::fromBytes(toBytes("x"));
             o.output = ProcessOutput::discard();
             o.error = ProcessOutput::discard();
         },
         true, EINVAL},
        {"spawn with captured output",
         [](ProcessOptions& o) { o.error = ProcessOutput::discard(); }, true, EINVAL},
        {"missing executable", [](ProcessOptions& o) { o.arguments[0] = "/nonexistent/sh"; }, false,
         ENOENT},
    };
    for (const auto& c : cases) {
        auto options = base();
        c.change(options);
        int code = 0;
        if (c.viaSpawn) {
            auto child = Process::spawn(options);
            if (!child) code = child.error().code;
        } else {
            auto result = Process::run(options);
            if (!result) code = result.error().code;
        }
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
    }
    expectNoChildren();
}

TEST(Process, SearchesPathOnlyWhenAsked) {
    ProcessOptions options = shell("echo found");
    options.arguments[0] = "sh";
    options.searchPath = true;
    EXPECT_EQ(out(mustRun(options)), "found\n");
}

TEST(Process, RoundTripsTenMegabytesThroughCat) {
    // Far more than a pipe holds in both directions: writing must interleave with reading.
    Bytes input(10 * 1024 * 1024);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    ProcessOptions options;
    options.arguments = {"/bin/cat"};
    options.input = ProcessInput::fromBytes(input);
    options.deadline = Clock::monotonicNow() + 60s;
    auto result = mustRun(options);
    EXPECT_TRUE(result.status.success());
    EXPECT_TRUE(result.inputWritten);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.output.bytes == input) << "got " << result.output.bytes.size() << " bytes";
}

TEST(Process, StandardInputEndsAtOnceWhenEmptyOrNull) {
    for (auto input : {ProcessInput::fromBytes({}), ProcessInput::null()}) {
        ProcessOptions options;
        options.arguments = {"/usr/bin/wc", "-c"};
        options.input = input;
        options.deadline = Clock::monotonicNow() + 10s;
        auto result = mustRun(options);
        EXPECT_EQ(out(result), "0\n");
        EXPECT_TRUE(result.inputWritten);
    }
}

TEST(Process, ChildThatIgnoresItsInputDoesNotHurtUs) {
    // The write end meets a closed pipe: EPIPE for us (SIGPIPE would end the test run).
    ProcessOptions options;
    options.arguments = {"/bin/true"};
    options.input = ProcessInput::fromBytes(Bytes(4 * 1024 * 1024, 'x'));
    auto result = mustRun(options);
    EXPECT_TRUE(result.status.success());
    EXPECT_FALSE(result.inputWritten);
}

TEST(Process, CapsEachCapturedStreamAndDrainsTheRest) {
    struct Case {
        std::string script;
        std::size_t outLimit, errLimit;
        std::size_t outKept, errKept;
        bool outOverflow, errOverflow;
    };
    const Case cases[] = {
        {"head -c 1000 /dev/zero", 1000, 10, 1000, 0, false, false},
        {"head -c 1001 /dev/zero", 1000, 10, 1000, 0, true, false},
        {"head -c 5 /dev/zero; head -c 3000000 /dev/zero >&2", 1000, 100, 5, 100, false, true},
        {"head -c 0 /dev/zero", 0, 0, 0, 0, false, false},
        {"echo", 0, 0, 0, 0, true, false},
    };
    for (const auto& c : cases) {
        ProcessOptions options = shell(c.script);
        options.output = ProcessOutput::capture(c.outLimit);
        options.error = ProcessOutput::capture(c.errLimit);
        auto result = mustRun(options);
        // The child was not killed: what passed the cap was read and thrown away.
        EXPECT_TRUE(result.status.success()) << c.script;
        EXPECT_EQ(result.output.bytes.size(), c.outKept) << c.script;
        EXPECT_EQ(result.error.bytes.size(), c.errKept) << c.script;
        EXPECT_EQ(result.output.overflowed, c.outOverflow) << c.script;
        EXPECT_EQ(result.error.overflowed, c.errOverflow) << c.script;
    }
}

TEST(Process, KeepsTheStartOfAnOverflowingStream) {
    ProcessOptions options = shell("printf abcdef");
    options.output = ProcessOutput::capture(4);
    EXPECT_EQ(out(mustRun(options)), "abcd");
}

TEST(Process, DeadlineEndsTheWholeGroupIncludingGrandchildren) {
    // The grandchild keeps standard output open, so only the deadline ends the exchange.
    ProcessOptions options = shell("sleep 100 & echo $!; sleep 100");
    options.deadline = Clock::monotonicNow() + 300ms;
    const auto started = Clock::monotonicNow();
    auto result = mustRun(options);
    EXPECT_LT(Clock::monotonicNow() - started, 5s);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, ExitStatus::signaledBy(SIGTERM));
    int grandchild = std::stoi(out(result));
    EXPECT_TRUE(becomesGone(grandchild)) << grandchild;
    expectNoChildren();
}

TEST(Process, GroupThatIgnoresTerminationIsKilledAfterTheGrace) {
    ProcessOptions options = shell("trap '' TERM; sleep 100 & echo $!; sleep 100");
    options.deadline = Clock::monotonicNow() + 200ms;
    options.terminationGrace = 200ms;
    auto result = mustRun(options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, ExitStatus::signaledBy(SIGKILL));
    EXPECT_TRUE(becomesGone(std::stoi(out(result))));
}

TEST(Process, DeadlineAlsoEndsAChildThatIsOnlyWaitedFor) {
    ProcessOptions options;
    options.arguments = {"/bin/sleep", "100"};
    options.output = ProcessOutput::discard();
    options.error = ProcessOutput::discard();
    options.deadline = Clock::monotonicNow() + 100ms;
    auto result = mustRun(options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, ExitStatus::signaledBy(SIGTERM));
}

TEST(Process, ChildInheritsNoOtherDescriptor) {
    // A descriptor opened without close-on-exec, at a number the child would not otherwise use.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::dup2(leaky, 57), 57);
    ::close(leaky);
    ProcessOptions options;
    options.arguments = {"/bin/ls", "/proc/self/fd"};
    auto result = mustRun(options);
    ::close(57);
    std::istringstream listing(out(result));
    std::set<std::string> fds{std::istream_iterator<std::string>(listing), {}};
    // ls itself holds 3, the directory it lists.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(Process, ChildStartsWithDefaultSignalsAndLeadsItsOwnGroup) {
    // The test process ignores SIGPIPE; block a signal on this thread too.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    TempDir dir;
    auto path = dir / "status";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ProcessOptions options;
    options.arguments = {"/bin/sh", "-c", "cat /proc/self/status; cat /proc/$$/stat"};
    options.output = ProcessOutput::toDescriptor(fd);
    options.error = ProcessOutput::discard();
    auto child = Process::spawn(options);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(fd);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const int pid = child->pid();
    ASSERT_EQ(child->wait(), ExitStatus::exitedWith(0));

    auto text = testing::readText(path);
    auto mask = [&](const std::string& name) {
        auto at = text.find(name + ":\t");
        EXPECT_NE(at, std::string::npos) << name;
        return std::stoull(text.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    // Signals 1 to 31 (bits 0 to 30). glibc leaves its two internal real-time signals ignored in
    // the spawned child; a program that uses them installs its own handlers.
    EXPECT_EQ(mask("SigIgn") & 0x7fffffffULL, 0u) << text;
    EXPECT_EQ(mask("SigBlk"), 0u) << text;
    // The shell's stat: "pid (sh) state ppid pgrp ..."; the group id is the child's pid.
    auto stat = text.substr(text.rfind(std::to_string(pid) + " (sh)"));
    std::istringstream fields(stat.substr(stat.find(')') + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(ppid, ::getpid());
}

TEST(Process, AppendsOutputToTheGivenDescriptor) {
    TempDir dir;
    auto log = dir / "child.log";
    testing::writeText(log, "earlier\n");
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ProcessOptions options = shell("echo out; echo err >&2");
    options.output = ProcessOutput::toDescriptor(fd);
    options.error = ProcessOutput::toDescriptor(fd);
    auto result = mustRun(options);
    EXPECT_TRUE(result.output.bytes.empty());
    // The caller's descriptor stays open and usable.
    EXPECT_EQ(::write(fd, "after\n", 6), 6);
    ::close(fd);
    EXPECT_EQ(testing::readText(log), "earlier\nout\nerr\nafter\n");
}

ProcessOptions longLived(const std::string& script, int outputFd = -1) {
    ProcessOptions options = shell(script);
    options.output =
        outputFd >= 0 ? ProcessOutput::toDescriptor(outputFd) : ProcessOutput::discard();
    options.error = ProcessOutput::discard();
    return options;
}

TEST(ChildProcess, KeepsStandardInputOpenUntilClosed) {
    TempDir dir;
    auto path = dir / "echoed";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ProcessOptions options = longLived("", fd);
    options.arguments = {"/bin/cat"};
    options.input = ProcessInput::pipe();
    auto child = Process::spawn(options);
    ::close(fd);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_TRUE(child->hasInput());
    ASSERT_TRUE(child->writeInput(asBytes("first ")).has_value());
    std::this_thread::sleep_for(50ms);
    // cat still waits for more input.
    EXPECT_EQ(child->tryWait().value(), std::nullopt);
    ASSERT_TRUE(child->writeInput(asBytes("second")).has_value());
    child->closeInput();
    child->closeInput();
    EXPECT_FALSE(child->hasInput());
    EXPECT_EQ(child->wait(), ExitStatus::exitedWith(0));
    // Reaped once; the status is kept.
    EXPECT_EQ(child->tryWait().value(), ExitStatus::exitedWith(0));
    EXPECT_EQ(child->terminateGroup(), ExitStatus::exitedWith(0));
    EXPECT_EQ(testing::readText(path), "first second");
    EXPECT_EQ(child->writeInput(asBytes("x")).error().code, EBADF);
}

TEST(ChildProcess, WritingToAChildThatClosedItsInputFails) {
    ProcessOptions options = longLived("exec 0<&-; sleep 100");
    options.input = ProcessInput::pipe();
    auto child = Process::spawn(options);
    ASSERT_TRUE(child.has_value());
    Bytes chunk(1 << 20, 'x');
    Result<void> written;
    for (int i = 0; i < 100 && written; ++i)
        written = child->writeInput(chunk);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, EPIPE);
    EXPECT_EQ(child->terminateGroup(), ExitStatus::signaledBy(SIGTERM));
}

TEST(ChildProcess, ExitIsSeenThroughThePidfd) {
    ProcessOptions options = longLived("read line; exit 3");
    options.input = ProcessInput::pipe();
    auto child = Process::spawn(options);
    ASSERT_TRUE(child.has_value());
    const int pidfd = child->exitDescriptor();
    ASSERT_GE(pidfd, 0) << "no pidfd: every wait falls back to polling";
    pollfd running{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&running, 1, 50), 0);
    child->closeInput();
    pollfd exited{pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&exited, 1, 10'000), 1);
    EXPECT_TRUE(exited.revents & POLLIN);
    EXPECT_EQ(child->wait(), ExitStatus::exitedWith(3));
}

TEST(ChildProcess, SignalsTheChildOnlyUntilItIsReaped) {
    auto child = Process::spawn(longLived("trap 'exit 7' TERM; while :; do sleep 0.05; done"));
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(child->isRunning());
    std::this_thread::sleep_for(100ms);  // the trap is set
    EXPECT_TRUE(child->signal(SIGTERM));
    EXPECT_EQ(child->wait(), ExitStatus::exitedWith(7));
    EXPECT_FALSE(child->isRunning());
    EXPECT_FALSE(child->signal(SIGTERM));
}

TEST(ChildProcess, TerminateGroupEndsGrandchildren) {
    TempDir dir;
    auto pidFile = dir / "pid";
    auto child =
        Process::spawn(longLived("sleep 100 & echo $! > '" + pidFile.string() + "'; wait"));
    ASSERT_TRUE(child.has_value());
    std::string written;
    for (int i = 0; i < 500 && written.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(pidFile);
        written.assign(std::istreambuf_iterator<char>(in), {});
    }
    int grandchild = std::stoi(written);
    EXPECT_EQ(child->terminateGroup(200ms), ExitStatus::signaledBy(SIGTERM));
    EXPECT_TRUE(becomesGone(grandchild));
    expectNoChildren();
}

TEST(ChildProcess, DestroyingTheHandleEndsAndReapsTheChild) {
    int pid = -1;
    {
        auto child = Process::spawn(longLived("trap '' TERM; sleep 100"));
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
        ProcessOptions other = longLived("sleep 100");
        other.terminationGrace = 50ms;
        auto second = Process::spawn(other);
        ASSERT_TRUE(second.has_value());
        // Move-assigning ends the child the target held.
        *child = std::move(*second);
    }
    EXPECT_GT(pid, 0);
    expectNoChildren();
}

TEST(ChildProcess, ConcurrentWaitAndTerminateAgreeOnOneStatus) {
    auto child = Process::spawn(longLived("sleep 100"));
    ASSERT_TRUE(child.has_value());
    Result<ExitStatus> waited;
    std::thread waiter([&] { waited = child->wait(); });
    std::this_thread::sleep_for(50ms);
    auto terminated = child->terminateGroup();
    waiter.join();
    ASSERT_TRUE(waited.has_value()) << waited.error().message;
    EXPECT_EQ(terminated, ExitStatus::signaledBy(SIGTERM));
    EXPECT_EQ(waited, terminated);
    expectNoChildren();
}

}  // namespace
}  // namespace dudodozo::platform

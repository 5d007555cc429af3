// Owned git runs and the first git history of a new deck in its private stage.
#include <algorithm>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>

#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/ChildExchange.h"
#include "platform/ChildGroup.h"
#include "platform/Environment.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/Text.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

namespace fs = platform::fs;
namespace childgroup = platform::childgroup;
using Failure = NativeDeckLifecycleFailure;
using Clock = platform::Clock;

constexpr std::string_view kTooLong = "The history check took too long. Try again.";
constexpr std::string_view kTooMuch = "The history command returned too much data. Try again.";
constexpr std::string_view kUnsettled =
    "corvantis couldn\u2019t confirm that the history check stopped. The new deck\u2019s setup "
    "files were kept for recovery. New deck setup and Open remain on hold; keep these files "
    "unchanged and contact support to recover this setup.";
constexpr std::size_t kReadChunk = 65'536;

std::unexpected<GitRunFailure> plainFailure(Failure failure) {
    return std::unexpected(GitRunFailure::plain(std::move(failure)));
}

std::unexpected<GitRunFailure> retiredFailure(std::string_view text) {
    return std::unexpected(GitRunFailure::retired(Failure::history(std::string(text))));
}

bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

double uptimeSeconds() {
    return std::chrono::duration<double>(Clock::monotonicNow().time_since_epoch()).count();
}

std::string trimmed(std::string text) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && space(static_cast<unsigned char>(text[first])))
        ++first;
    return text.substr(first);
}

// One child of runOwnedGit: started, maybe reaped, retired at most once.
class OwnedChild {
  public:
    explicit OwnedChild(int pid) : pid_(pid), reserved_(true) {}

    // Settles the group; the wait status of the reaped leader is kept.
    bool retire() {
        GitSettlementSteps steps{
            [this] {
                auto sent = childgroup::signalGroup(pid_, SIGKILL);
                return sent ? 0 : sent.error().code;
            },
            [this]() -> std::pair<int, int> {
                auto reaped = childgroup::reapIfExited(pid_);
                if (!reaped) return {-1, reaped.error().code};
                if (reaped->pid == pid_) waitStatus_ = reaped->status;
                return {reaped->pid, 0};
            },
            // Orphaned zombies of the group wait for init, which may be slow to reap them; the
            // group counts as ended once nothing in it runs.
            [this] {
                auto live = childgroup::groupHasLiveMembers(pid_);
                if (!live) return live.error().code;
                return *live ? 0 : ESRCH;
            },
            uptimeSeconds,
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
        };
        return settleInitialHistoryGit(pid_, reserved_, attempted_, steps);
    }

    int pid() const { return pid_; }
    std::optional<int> waitStatus() const { return waitStatus_; }

  private:
    int pid_;
    bool reserved_;
    bool attempted_ = false;
    std::optional<int> waitStatus_;
};

// Reads what a non-blocking pipe holds now into sink; false at its end.
std::expected<bool, Failure> drain(int fd, platform::Bytes& sink, std::size_t bound) {
    std::vector<std::uint8_t> chunk(kReadChunk);
    for (;;) {
        auto n = fs::readSome(fd, chunk);
        if (!n) {
            if (n.error().code == EAGAIN || n.error().code == EWOULDBLOCK) return true;
            return std::unexpected(Failure::history(
                "corvantis couldn\u2019t finish reading the history command. Try again."));
        }
        if (*n == 0) return false;
        if (sink.size() + *n > bound)
            return std::unexpected(Failure::history(std::string(kTooMuch)));
        sink.insert(sink.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

NativeDeckLifecycleResult<void> collectFiles(int folder, const std::string& relative,
                                             const std::set<std::string>& exactPaths,
                                             std::map<std::string, platform::Bytes>& files) {
    auto names = fs::listDirectory(folder);
    if (!names) return lifecycleFailure(Failure::history("cannot enumerate private deck history"));
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (relative.empty() && name == ".git") continue;
        auto status = fs::statAt(folder, name);
        if (!status)
            return lifecycleFailure(Failure::history("cannot enumerate private deck history"));
        if (status->isDirectory()) {
            auto sub = fs::openAt(folder, name, O_RDONLY | O_DIRECTORY);
            if (!sub)
                return lifecycleFailure(Failure::history("cannot enumerate private deck history"));
            if (auto nested = collectFiles(sub->get(), path, exactPaths, files); !nested)
                return nested;
            continue;
        }
        if (!status->isRegular() || exactPaths.contains(path)) continue;
        auto fd = fs::openAt(folder, name, O_RDONLY);
        auto bytes = fd ? fs::readAll(fd->get())
                        : platform::Result<platform::Bytes>(std::unexpected(fd.error()));
        if (!bytes) return lifecycleFailure(Failure::publication(bytes.error().message));
        files.emplace(path, std::move(*bytes));
    }
    return {};
}

}  // namespace

GitRunFailure GitRunFailure::unsettled() {
    return {Kind::unsettled, Failure::history(std::string(kUnsettled))};
}

bool settleInitialHistoryGit(int child, bool& reserved, bool& attempted,
                             const GitSettlementSteps& steps) {
    if (child < 1 || !reserved || attempted) return false;
    attempted = true;
    if (int error = steps.sendSignal(); error != 0 && error != EPERM && error != ESRCH)
        return false;
    const double limit = steps.now() + 0.25;
    for (;;) {
        auto [answered, error] = steps.waitLeader();
        if (answered == child) {
            reserved = false;
            for (;;) {
                if (steps.observeGroup() == ESRCH) return true;
                steps.pause();
                if (steps.now() >= limit) return false;
            }
        }
        if (answered == 0 || (answered < 0 && error == EINTR)) {
            steps.pause();
            if (steps.now() >= limit) return false;
            continue;
        }
        if ((answered < 0 && error == ECHILD) || answered > 0) {
            reserved = false;
            return false;
        }
        return false;
    }
}

GitRunResult<GitResult> runOwnedGit(const std::vector<std::string>& arguments,
                                    const std::string& deckRoot, const std::string& executable,
                                    std::size_t maximumOutputBytes, Deadline deadline) {
    bool unsafe = maximumOutputBytes > kMaximumGitOutputBytes || executable.empty() ||
                  executable.front() != '/' || hasNul(executable) || hasNul(deckRoot) ||
                  std::any_of(arguments.begin(), arguments.end(),
                              [](const std::string& word) { return hasNul(word); });
    if (unsafe) return plainFailure(Failure::history("Git output allowance exceeded its bound"));
    if (Clock::monotonicNow() >= deadline) return retiredFailure(kTooLong);

    auto environment = DudodozoGitIsolation::environment(platform::processEnvironment());
    environment[std::string(DudodozoGitIsolation::hookOffVariable)] = "false";
    platform::ChildLaunch launch;
    for (const auto& [name, value] : environment) {
        if (hasNul(name) || hasNul(value))
            return plainFailure(
                Failure::history("The history command\u2019s environment is invalid."));
        launch.environment.push_back(name + "=" + value);
    }
    launch.arguments = {executable, "-C", deckRoot, "--literal-pathspecs"};
    for (const char* setting :
         {"core.hooksPath=/dev/null", "commit.gpgsign=false", "log.showSignature=false",
          "diff.ignoreSubmodules=all", "core.autocrlf=false", "core.safecrlf=false", "core.eol=lf",
          "core.attributesFile=/dev/null", "core.fsmonitor=false", "gc.auto=0",
          "maintenance.auto=false"}) {
        launch.arguments.push_back("-c");
        launch.arguments.push_back(setting);
    }
    for (std::string& word : DudodozoGitIsolation::hookSilencers(deckRoot))
        launch.arguments.push_back(std::move(word));
    for (std::string& word : DudodozoGitIsolation::ignoringSubmodules(arguments))
        launch.arguments.push_back(std::move(word));
    launch.directoryPath = "/";
    launch.captureOutput = true;
    launch.captureError = true;

    if (Clock::monotonicNow() >= deadline) return retiredFailure(kTooLong);
    auto started = platform::launchChild(launch);
    if (!started) return GitResult{127, {}, {}};
    OwnedChild child(started->pid);

    // Every way out after the start retires the child's group first.
    auto fail = [&](Failure failure) -> GitRunResult<GitResult> {
        if (!child.retire()) return std::unexpected(GitRunFailure::unsettled());
        if (failure.kind == Failure::Kind::history || failure.kind == Failure::Kind::historyCommand)
            return std::unexpected(GitRunFailure::retired(std::move(failure)));
        return std::unexpected(GitRunFailure::plain(std::move(failure)));
    };
    const char* setupFailure = "corvantis couldn\u2019t read the history command. Try again.";
    if (!fs::setNonBlocking(started->output.get()) || !fs::setNonBlocking(started->error.get()))
        return fail(Failure::history(setupFailure));

    GitResult result;
    bool outputOpen = true, errorOpen = true;
    for (;;) {
        if (outputOpen) {
            auto more = drain(started->output.get(), result.standardOutput, maximumOutputBytes);
            if (!more) return fail(more.error());
            outputOpen = *more;
        }
        if (errorOpen) {
            auto more = drain(started->error.get(), result.standardError, kGitStandardErrorBytes);
            if (!more) return fail(more.error());
            errorOpen = *more;
        }
        auto exited = childgroup::exitedWithoutReaping(child.pid());
        if (!exited) {
            (void)child.retire();
            return std::unexpected(GitRunFailure::unsettled());
        }
        if (*exited && !outputOpen && !errorOpen) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (Clock::monotonicNow() >= deadline) return fail(Failure::history(std::string(kTooLong)));
    }
    if (!child.retire() || !child.waitStatus()) return std::unexpected(GitRunFailure::unsettled());
    result.status = childgroup::shellStatus(*child.waitStatus());
    return result;
}

NativeDeckLifecycleFailure historyCommandFailure(const GitResult& result, std::string message) {
    const platform::Bytes& source =
        result.standardError.empty() ? result.standardOutput : result.standardError;
    std::size_t start = source.size() > 4000 ? source.size() - 4000 : 0;
    std::string tail(source.begin() + static_cast<std::ptrdiff_t>(start), source.end());
    std::u32string scalars = platform::Text::toScalars(tail);
    auto isSpace = [](char32_t c) {
        return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C ||
               c == 0x85 || c == 0xA0 || c == 0x2028 || c == 0x2029 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
    };
    std::size_t first = 0, last = scalars.size();
    while (first < last && isSpace(scalars[first]))
        ++first;
    while (last > first && isSpace(scalars[last - 1]))
        --last;
    std::u32string kept = scalars.substr(first, std::min<std::size_t>(last - first, 1000));
    return Failure::historyCommand(std::move(message), platform::Text::fromScalars(kept));
}

NativeDeckLifecycleResult<std::map<std::string, platform::Bytes>> captureUnrelatedFiles(
    const std::string& deckRoot, const std::set<std::string>& exactPaths) {
    auto root = fs::open(deckRoot, O_RDONLY | O_DIRECTORY);
    if (!root) return lifecycleFailure(Failure::history("cannot enumerate private deck history"));
    std::map<std::string, platform::Bytes> files;
    if (auto collected = collectFiles(root->get(), "", exactPaths, files); !collected)
        return std::unexpected(collected.error());
    return files;
}

GitRunResult<bool> gitHeadMatches(const std::string& deckRoot,
                                  const std::vector<std::string>& exactPaths,
                                  const std::string& executable, Deadline deadline) {
    for (const std::string& path : exactPaths) {
        if (Clock::monotonicNow() >= deadline) return retiredFailure(kTooLong);
        auto bytes = fs::readFile(deckRoot + "/" + path, kMaximumGitOutputBytes);
        if (!bytes) {
            if (bytes.error().code == EFBIG)
                return plainFailure(Failure::history("initial history file exceeded its bound"));
            return plainFailure(Failure::publication(bytes.error().message));
        }
        auto shown =
            runOwnedGit({"show", "HEAD:" + path}, deckRoot, executable, bytes->size(), deadline);
        if (!shown) return std::unexpected(shown.error());
        if (shown->status != 0 || shown->standardOutput != *bytes) return false;
    }
    return true;
}

GitRunResult<void> attemptInitialHistory(const std::string& deckRoot,
                                         const std::vector<std::string>& exactPaths,
                                         const std::string& message, Deadline deadline,
                                         const std::string& executable) {
    if (exactPaths.empty())
        return plainFailure(Failure::history("the initial exact pathspec is empty"));
    auto run = [&](std::vector<std::string> words) {
        return runOwnedGit(words, deckRoot, executable, kInitialHistoryOutputBytes, deadline);
    };
    auto version = run({"--version"});
    if (!version) return std::unexpected(version.error());
    if (version->status != 0) {
        return plainFailure(historyCommandFailure(
            *version,
            "corvantis couldn\u2019t check the history tool. This deck\u2019s first history entry "
            "was not saved."));
    }
    auto git = fs::statAt(AT_FDCWD, deckRoot + "/.git");
    if (!git) {
        if (git.error().code != ENOENT)
            return plainFailure(Failure::history("the Git entry is unreadable"));
        auto init = run({"init", "-q", "--template="});
        if (!init) return std::unexpected(init.error());
        if (init->status != 0) {
            return plainFailure(historyCommandFailure(
                *init,
                "corvantis couldn\u2019t set up this deck\u2019s history. Try creating the "
                "deck again."));
        }
    } else if (!git->isDirectory() && !git->isRegular()) {
        return plainFailure(Failure::history("the Git entry has an unsafe type"));
    }
    auto top = run({"rev-parse", "--show-toplevel"});
    if (!top) return std::unexpected(top.error());
    if (top->status != 0 || trimmed(platform::toString(top->standardOutput)) != deckRoot)
        return plainFailure(
            Failure::history("deck history is not rooted at the private deck root"));

    bool privatePath = std::any_of(exactPaths.begin(), exactPaths.end(), [](const std::string& p) {
        return DeckGitPathPolicy::isPrivateFeedbackPath(p);
    });
    if (privatePath || !DeckGitPathPolicy::ensurePrivateGitExclusions(deckRoot, {}))
        return plainFailure(Failure::history("private feedback cannot enter initial deck history"));

    bool unsettled = false;
    DudodozoGitIsolation::Listing listing =
        [&](const std::vector<std::string>& words,
            std::size_t limit) -> std::optional<std::pair<std::int32_t, platform::Bytes>> {
        auto listed = runOwnedGit(words, deckRoot, executable,
                                  std::min(limit, kMaximumGitOutputBytes), deadline);
        if (!listed) {
            unsettled = unsettled || listed.error().kind == GitRunFailure::Kind::unsettled;
            return std::nullopt;
        }
        return std::pair{listed->status, std::move(listed->standardOutput)};
    };
    auto verdict = DudodozoGitIsolation::deckConfigVerdict(
        deckRoot, DudodozoGitIsolation::kNoDirectory, listing);
    // A listing whose child could not be confirmed gone holds the setup like any other git run.
    if (unsettled) return std::unexpected(GitRunFailure::unsettled());
    if (verdict.kind != DudodozoGitIsolation::DeckConfigVerdict::Kind::admitted) {
        std::string text = verdict.refusal()
                               ? std::string(DudodozoGitIsolation::message(*verdict.refusal()))
                               : "corvantis couldn\u2019t check this deck\u2019s folders before "
                                 "saving its first history entry. Try creating the deck again.";
        return plainFailure(Failure::historyCommand(
            std::move(text), "corvantis runs no Git in the private stage, or could not check it"));
    }

    std::set<std::string> exact(exactPaths.begin(), exactPaths.end());
    auto before = captureUnrelatedFiles(deckRoot, exact);
    if (!before) return plainFailure(before.error());

    std::vector<std::string> add{"add", "-f", "--intent-to-add", "--"};
    add.insert(add.end(), exactPaths.begin(), exactPaths.end());
    auto added = run(add);
    if (!added) return std::unexpected(added.error());
    if (added->status != 0) {
        return plainFailure(historyCommandFailure(
            *added,
            "corvantis couldn\u2019t prepare this deck\u2019s history. Try creating the "
            "deck again."));
    }
    std::vector<std::string> commit{
        "-c",     "user.name=corvantis",
        "-c",     "user.email=" + std::string(DudodozoGitIsolation::committerEmail),
        "commit", "--only",
        "-q",     "-m",
        message,  "--"};
    commit.insert(commit.end(), exactPaths.begin(), exactPaths.end());
    auto committed = run(commit);
    if (!committed) return std::unexpected(committed.error());
    if (committed->status != 0) {
        auto landed = gitHeadMatches(deckRoot, exactPaths, executable, deadline);
        if (!landed) return std::unexpected(landed.error());
        if (!*landed) {
            return plainFailure(historyCommandFailure(
                *committed,
                "corvantis couldn\u2019t save this deck\u2019s first history entry. "
                "Try creating the deck again."));
        }
    }
    auto matches = gitHeadMatches(deckRoot, exactPaths, executable, deadline);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) {
        return plainFailure(Failure::historyCommand(
            "corvantis couldn\u2019t confirm the first history entry: the saved version does not "
            "match the deck\u2019s files. Nothing in your slides changed.",
            "Initial HEAD does not contain the declared working-file bytes"));
    }
    auto after = captureUnrelatedFiles(deckRoot, exact);
    if (!after) return plainFailure(after.error());
    if (*after != *before)
        return plainFailure(Failure::history("initial history changed unrelated working files"));
    return {};
}

GitRunResult<InitialHistoryOutcome> recordInitialHistory(
    const std::string& deckRoot, const std::vector<std::string>& exactPaths,
    const std::string& message, Deadline deadline, int parentFD, const std::string& leaf,
    const RootIdentity& expected, bool allowDegradation) {
    if (DudodozoHistoryMode::undoOnly()) return InitialHistoryOutcome{};
    auto executable = DeckGitExecutable::promptFree();
    if (!executable) return InitialHistoryOutcome{};
    auto root = openDurableStageRoot(parentFD, leaf, expected.device, expected.inode);
    if (!root) return plainFailure(root.error());
    InitialHistoryOutcome outcome;
    auto git = fs::statAt(root->get(), ".git");
    bool gitWasMissing = false;
    if (!git) {
        if (git.error().code != ENOENT) {
            return plainFailure(Failure::history(
                "corvantis couldn\u2019t check this deck\u2019s history setup. Try creating the "
                "deck again."));
        }
        gitWasMissing = true;
        if (allowDegradation) {
            auto tree = captureDurableStageTree(root->get(), expected.device, false, false);
            if (!tree) {
                if (const auto* failure = std::get_if<Failure>(&tree.error()))
                    return plainFailure(*failure);
                return plainFailure(Failure::stage("the private stage changed while inspected"));
            }
            outcome.treeBeforeAttempt = std::move(*tree);
        }
    }
    root->reset();
    auto attempt = attemptInitialHistory(deckRoot, exactPaths, message, deadline, *executable);
    if (attempt) {
        outcome.initialHistory = NativeDeckInitialHistory::git;
        outcome.treeBeforeAttempt.reset();
        return outcome;
    }
    const GitRunFailure& failure = attempt.error();
    bool degradable = gitWasMissing && allowDegradation && outcome.treeBeforeAttempt &&
                      (failure.kind == GitRunFailure::Kind::retired ||
                       (failure.kind == GitRunFailure::Kind::failure &&
                        failure.failure.kind == Failure::Kind::historyCommand));
    if (degradable) {
        if (auto still = requireDirectoryIdentity(deckRoot, expected.device, expected.inode);
            !still)
            return plainFailure(still.error());
        outcome.initialHistory = NativeDeckInitialHistory::unrecorded;
        outcome.privateDiagnostic = failure.failure.kind == Failure::Kind::historyCommand
                                        ? failure.failure.diagnostic
                                        : failure.failure.detail();
        return outcome;
    }
    if (failure.kind == GitRunFailure::Kind::retired) return plainFailure(failure.failure);
    return std::unexpected(failure);
}

}  // namespace dudodozo::NativeDeckLifecycle

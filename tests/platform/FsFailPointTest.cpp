#include "platform/Fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace dudodozo::platform::fs {
namespace {

using testing::ChildEnding;
using testing::countMutatingCalls;
using testing::readText;
using testing::runCrashingBefore;
using testing::runInChild;
using testing::TempDir;
using testing::writeText;

constexpr const char* kExecChildVariable = "CORVANTIS_FS_TEST_EXEC_CHILD";
const char* const kExecChildFolders[] = {"one", "two", "three"};

// Started by exec with kExecChildVariable naming a folder, this test program is the child of
// FsFailPoint.EnvironmentArmsAProgramStartedByExec: before main it makes three folders there
// and exits, crashed or not by the fail point its environment armed.
[[maybe_unused]] const bool kRanAsExecChild = [] {
    const char* folder = std::getenv(kExecChildVariable);
    if (folder == nullptr) return false;
    auto fd = open(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) ::_exit(1);
    for (const char* name : kExecChildFolders) {
        if (!mkdirAt(fd->get(), name, 0755)) ::_exit(1);
    }
    ::_exit(0);
}();

TEST(FsFailPoint, EveryMutatingCallPassesTheCounterAndNothingElseDoes) {
    TempDir dir;
    writeText(dir / "f", "content");
    auto folderFd = open(dir.str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folderFd);
    int folder = folderFd->get();
    UniqueFd file;
    auto keep = [&](Result<UniqueFd> fd) {
        if (!fd) return false;
        file = std::move(*fd);
        return true;
    };
    auto ok = [](const auto& result) { return result.has_value(); };
    std::string abs = (dir / "abs").string();

    struct Case {
        const char* name;
        std::uint64_t counted;
        std::function<bool()> call;
    };
    // In order: later cases use what earlier ones made.
    const Case cases[] = {
        {"openAt read", 0, [&] { return ok(openAt(folder, "f", O_RDONLY)); }},
        {"openAt create", 1, [&] { return keep(openAt(folder, "g", O_RDWR | O_CREAT, 0644)); }},
        {"openAt truncate", 1, [&] { return ok(openAt(folder, "g", O_WRONLY | O_TRUNC)); }},
        {"openAt write", 0, [&] { return ok(openAt(folder, "g", O_WRONLY)); }},
        {"openBeneath create", 1,
         [&] { return ok(openBeneath(folder, "h", O_WRONLY | O_CREAT, 0644)); }},
        {"openBeneath read", 0, [&] { return ok(openBeneath(folder, "h", O_RDONLY)); }},
        {"open create", 1, [&] { return ok(open(abs, O_WRONLY | O_CREAT, 0644)); }},
        {"open read", 0, [&] { return ok(open(abs, O_RDONLY)); }},
        {"statAt", 0, [&] { return ok(statAt(folder, "f")); }},
        {"fstat", 0, [&] { return ok(fstat(file.get())); }},
        {"writeAll", 1, [&] { return ok(writeAll(file.get(), asBytes("abc"))); }},
        {"writeAll nothing", 1, [&] { return ok(writeAll(file.get(), ByteView())); }},
        {"readAll", 0, [&] { return ok(readAll(file.get())); }},
        {"ftruncate", 1, [&] { return ok(ftruncate(file.get(), 1)); }},
        {"fchmod", 1, [&] { return ok(fchmod(file.get(), 0600)); }},
        {"fullSync", 1, [&] { return ok(fullSync(file.get())); }},
        {"syncDirectory", 1, [&] { return ok(syncDirectory(folder)); }},
        {"flock", 0, [&] { return ok(flock(file.get(), LockMode::exclusive, LockWait::block)); }},
        {"unlock", 0, [&] { return ok(unlock(file.get())); }},
        {"mkdirAt", 1, [&] { return ok(mkdirAt(folder, "d", 0755)); }},
        {"mkdirAt refused", 1, [&] { return !mkdirAt(folder, "d", 0755); }},
        {"renameAt", 1, [&] { return ok(renameAt(folder, "d", folder, "e")); }},
        {"renameExclusive", 1, [&] { return ok(renameExclusive(folder, "e", folder, "d")); }},
        {"renameSwap", 1, [&] { return ok(renameSwap(folder, "g", folder, "h")); }},
        {"removeDirAt", 1, [&] { return ok(removeDirAt(folder, "d")); }},
        {"unlinkAt", 1, [&] { return ok(unlinkAt(folder, "h")); }},
        {"readFile", 0, [&] { return ok(readFile((dir / "f").string())); }},
        // create, fchmod, write, sync, rename, folder sync
        {"writeFileAtomically", 6,
         [&] { return ok(writeFileAtomically((dir / "f").string(), asBytes("new"))); }},
    };
    for (const Case& c : cases) {
        failpoint::resetCount();
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(failpoint::mutatingCalls(), c.counted) << c.name;
    }
}

TEST(FsFailPoint, ArmingCountsFromNowAndDisarmingStops) {
    TempDir dir;
    std::string path = dir.str();
    auto makeThree = [&] {
        auto fd = open(path, O_RDONLY | O_DIRECTORY);
        return fd && mkdirAt(fd->get(), "a", 0755) && mkdirAt(fd->get(), "b", 0755) &&
               mkdirAt(fd->get(), "c", 0755);
    };

    // Calls made before arming do not bring the crash nearer.
    auto crashed = runInChild([&] {
        failpoint::armCrashBefore(100);
        auto fd = open(path, O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < 10; ++i)
            (void)syncDirectory(fd->get());
        failpoint::armCrashBefore(2);
        return makeThree();
    });
    EXPECT_EQ(crashed.ending, ChildEnding::crashedAtFailPoint) << crashed;
    EXPECT_EQ(testing::entryNames(dir.path()), std::vector<std::string>{"a"});

    std::filesystem::remove(dir / "a");
    auto disarmed = runInChild([&] {
        failpoint::armCrashBefore(1);
        failpoint::disarm();
        return makeThree() && failpoint::mutatingCalls() == 3;
    });
    EXPECT_EQ(disarmed.ending, ChildEnding::exitedNormally) << disarmed;
    EXPECT_EQ(testing::entryNames(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
}

// What the disk holds after the first `done` steps of the sequence below.
struct DiskState {
    std::string config;
    std::optional<std::string> temporary;  // config.tmp, when present
    bool logs = false;
    std::optional<std::string> entry;  // logs/entry, when present
    bool operator==(const DiskState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DiskState& s) {
    return out << "{config=" << s.config << " tmp=" << s.temporary.value_or("-")
               << " logs=" << s.logs << " entry=" << s.entry.value_or("-") << "}";
}

DiskState observe(const TempDir& dir) {
    DiskState s;
    s.config = readText(dir / "config");
    if (std::filesystem::exists(dir / "config.tmp")) s.temporary = readText(dir / "config.tmp");
    s.logs = std::filesystem::is_directory(dir / "logs");
    if (std::filesystem::exists(dir / "logs" / "entry")) s.entry = readText(dir / "logs" / "entry");
    return s;
}

// A small transaction of eleven mutating steps: create config.tmp (1), write it (2), sync it
// (3), rename it over config (4), sync the folder (5), make logs (6), create logs/entry (7),
// write it (8), sync it (9), sync logs (10), sync the folder (11).
bool transaction(const std::string& path) {
    auto folder = open(path, O_RDONLY | O_DIRECTORY);
    if (!folder) return false;
    int dir = folder->get();
    auto tmp = openAt(dir, "config.tmp", O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!tmp || !writeAll(tmp->get(), asBytes("new")) || !fullSync(tmp->get())) return false;
    if (!renameAt(dir, "config.tmp", dir, "config") || !syncDirectory(dir)) return false;
    if (!mkdirAt(dir, "logs", 0755)) return false;
    auto logs = openAt(dir, "logs", O_RDONLY | O_DIRECTORY);
    if (!logs) return false;
    auto entry = openAt(logs->get(), "entry", O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!entry || !writeAll(entry->get(), asBytes("first"))) return false;
    return fullSync(entry->get()) && syncDirectory(logs->get()) && syncDirectory(dir);
}

TEST(FsFailPoint, AnArmedFailureFailsOneCallWithoutActingAndLaterCallsAct) {
    TempDir dir;
    auto folder = open(dir.str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder);
    failpoint::armFailureAt(2, ENOSPC);
    EXPECT_TRUE(mkdirAt(folder->get(), "one", 0755));
    auto second = mkdirAt(folder->get(), "two", 0755);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ENOSPC);
    EXPECT_FALSE(std::filesystem::exists(dir / "two"));
    EXPECT_TRUE(mkdirAt(folder->get(), "three", 0755));
    EXPECT_TRUE(writeFileAtomically(dir.str() + "/f", toBytes("x")));
    failpoint::armFailureAt(1, EIO);
    failpoint::disarm();
    EXPECT_TRUE(mkdirAt(folder->get(), "four", 0755));
    EXPECT_EQ(failpoint::mutatingCalls(), 1u);
}

TEST(FsCrash, EveryCrashLeavesExactlyTheStepsBeforeIt) {
    const DiskState before{"old", std::nullopt, false, std::nullopt};
    const DiskState tmpEmpty{"old", "", false, std::nullopt};
    const DiskState tmpWritten{"old", "new", false, std::nullopt};
    const DiskState renamed{"new", std::nullopt, false, std::nullopt};
    const DiskState logs{"new", std::nullopt, true, std::nullopt};
    const DiskState entryEmpty{"new", std::nullopt, true, ""};
    const DiskState done{"new", std::nullopt, true, "first"};
    // expected[k]: the disk after k completed steps, that is after a crash before step k + 1.
    const std::vector<DiskState> expected = {before,  tmpEmpty, tmpWritten, tmpWritten,
                                             renamed, renamed,  logs,       entryEmpty,
                                             done,    done,     done,       done};

    auto fixture = [] {
        auto dir = std::make_unique<TempDir>();
        writeText(*dir / "config", "old");
        return dir;
    };
    auto counting = fixture();
    std::string countingPath = counting->str();
    auto steps = countMutatingCalls([&] { return transaction(countingPath); });
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_EQ(*steps, expected.size() - 1);
    EXPECT_EQ(observe(*counting), done);

    for (std::uint64_t n = 1; n <= *steps + 1; ++n) {
        SCOPED_TRACE("crash before step " + std::to_string(n));
        auto dir = fixture();
        std::string path = dir->str();
        auto child = runCrashingBefore(n, [&] { return transaction(path); });
        EXPECT_EQ(child.ending,
                  n <= *steps ? ChildEnding::crashedAtFailPoint : ChildEnding::exitedNormally)
            << child;
        EXPECT_EQ(observe(*dir), expected[n - 1]);
    }
}

TEST(FsCrash, AtomicWriteLeavesOldOrNewAndAtMostItsTemporary) {
    auto steps = countMutatingCalls([] {
        TempDir scratch;
        return writeFileAtomically((scratch / "f").string(), asBytes("x")).has_value();
    });
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_EQ(*steps, 6u);  // create, fchmod, write, sync, rename, folder sync

    for (std::uint64_t n = 1; n <= *steps + 1; ++n) {
        SCOPED_TRACE("crash before step " + std::to_string(n));
        TempDir dir;
        writeText(dir / "data", "old contents");
        std::string path = (dir / "data").string();
        auto child = runCrashingBefore(
            n, [&] { return writeFileAtomically(path, asBytes("new contents")).has_value(); });
        EXPECT_EQ(child.ending,
                  n <= *steps ? ChildEnding::crashedAtFailPoint : ChildEnding::exitedNormally)
            << child;

        bool renamed = n > 5;
        EXPECT_EQ(readText(dir / "data"), renamed ? "new contents" : "old contents");
        std::vector<std::string> names = testing::entryNames(dir.path());
        bool temporaryLeft = n >= 2 && !renamed;
        ASSERT_EQ(names.size(), temporaryLeft ? 2u : 1u);
        if (temporaryLeft) {
            EXPECT_EQ(names[0].rfind(".data.tmp-", 0), 0u) << names[0];
            std::string partial = readText(dir / names[0]);
            EXPECT_EQ(partial, n >= 4 ? "new contents" : "");
        }
    }
}

TEST(FsFailPoint, AnArmedErrorFailsExactlyOneCallWhichChangesNothing) {
    TempDir dir;
    writeText(dir / "f", "content");
    auto folderFd = open(dir.str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folderFd);
    int folder = folderFd->get();
    auto file = openAt(folder, "f", O_RDWR);
    ASSERT_TRUE(file);
    auto failure = [](const auto& result) { return result ? 0 : result.error().code; };
    auto names = [&] { return testing::entryNames(dir.path()); };
    const std::vector<std::string> untouched{"f"};

    struct Case {
        const char* name;
        std::function<int()> call;  // the errno the call answered (0 for success)
        std::function<bool()> unchanged;
    };
    const Case cases[] = {
        {"openAt create", [&] { return failure(openAt(folder, "g", O_WRONLY | O_CREAT, 0644)); },
         [&] { return names() == untouched; }},
        {"open truncate", [&] { return failure(open((dir / "f").string(), O_WRONLY | O_TRUNC)); },
         [&] { return readText(dir / "f") == "content"; }},
        {"writeAll", [&] { return failure(writeAll(file->get(), asBytes("more"))); },
         [&] { return readText(dir / "f") == "content"; }},
        {"ftruncate", [&] { return failure(ftruncate(file->get(), 0)); },
         [&] { return readText(dir / "f") == "content"; }},
        {"mkdirAt", [&] { return failure(mkdirAt(folder, "d", 0755)); },
         [&] { return names() == untouched; }},
        {"renameAt", [&] { return failure(renameAt(folder, "f", folder, "g")); },
         [&] { return names() == untouched; }},
        {"renameSwap", [&] { return failure(renameSwap(folder, "f", folder, "f")); },
         [&] { return names() == untouched; }},
        {"unlinkAt", [&] { return failure(unlinkAt(folder, "f")); },
         [&] { return names() == untouched; }},
        {"fullSync", [&] { return failure(fullSync(file->get())); }, [] { return true; }},
        {"syncDirectory", [&] { return failure(syncDirectory(folder)); }, [] { return true; }},
    };
    for (const Case& c : cases) {
        for (int code : testing::kInjectedErrors) {
            SCOPED_TRACE(std::string(c.name) + " failing with " + std::to_string(code));
            failpoint::armFailureAt(1, code);
            EXPECT_FALSE(failpoint::failureInjected());
            EXPECT_EQ(c.call(), code);
            EXPECT_TRUE(failpoint::failureInjected());
            EXPECT_TRUE(c.unchanged());
            // The next call acts again.
            EXPECT_TRUE(syncDirectory(folder));
            failpoint::disarm();
        }
    }
}

TEST(FsFailPoint, AnErrorAtAnyStepOfAnAtomicWriteLeavesOldOrNewAndNoTemporary) {
    for (FolderSync folderSync : {FolderSync::required, FolderSync::bestEffort}) {
        const AtomicWriteOptions options{.temporaryPrefix = ".w-", .folderSync = folderSync};
        // create, fchmod, write, sync, rename, folder sync
        for (std::uint64_t n = 1; n <= 6; ++n) {
            for (int code : testing::kInjectedErrors) {
                SCOPED_TRACE("error " + std::to_string(code) + " at step " + std::to_string(n) +
                             (folderSync == FolderSync::required ? ", sync required"
                                                                 : ", sync best effort"));
                TempDir dir;
                writeText(dir / "data", "old");
                std::string path = (dir / "data").string();
                auto run = testing::runFailingAt(n, code, [&] {
                    return writeFileAtomically(path, asBytes("new"), options).has_value();
                });
                EXPECT_TRUE(run.injected);
                const bool renamed = n == 6;
                EXPECT_EQ(run.succeeded, renamed && folderSync == FolderSync::bestEffort);
                EXPECT_EQ(readText(dir / "data"), renamed ? "new" : "old");
                EXPECT_EQ(testing::entryNames(dir.path()), std::vector<std::string>{"data"});
                EXPECT_TRUE(writeFileAtomically(path, asBytes("next"), options));
                EXPECT_EQ(readText(dir / "data"), "next");
            }
        }
    }
}

TEST(FsCrash, AnAtomicWriteNamesItsTemporaryWithTheGivenPrefix) {
    TempDir dir;
    std::string path = (dir / "data").string();
    auto child = runCrashingBefore(2, [&] {
        return writeFileAtomically(path, asBytes("x"), {.temporaryPrefix = ".p-"}).has_value();
    });
    ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << child;
    std::vector<std::string> names = testing::entryNames(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(".p-", 0), 0u) << names[0];
    EXPECT_EQ(names[0].size(), 3u + 16u) << names[0];
}

TEST(FsFailPoint, EnvironmentArmsAProgramStartedByExec) {
    struct Case {
        std::optional<std::string> value;
        int status;
        std::vector<std::string> made;
    };
    const int crash = failpoint::kCrashExitStatus;
    const Case cases[] = {
        {"1", crash, {}},
        {"2", crash, {"one"}},
        {"3", crash, {"one", "two"}},
        {"4", 0, {"one", "three", "two"}},
        // Anything but a positive number leaves it disarmed.
        {std::nullopt, 0, {"one", "three", "two"}},
        {"", 0, {"one", "three", "two"}},
        {"0", 0, {"one", "three", "two"}},
        {"-1", 0, {"one", "three", "two"}},
        {"2x", 0, {"one", "three", "two"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("CORVANTIS_FAILPOINT_CRASH_BEFORE=" + c.value.value_or("(unset)"));
        TempDir dir;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv(kExecChildVariable, dir.str().c_str(), 1);
            if (c.value) {
                ::setenv(failpoint::kEnvironmentVariable, c.value->c_str(), 1);
            } else {
                ::unsetenv(failpoint::kEnvironmentVariable);
            }
            char* argv[] = {const_cast<char*>("fs-exec-child"), nullptr};
            ::execv("/proc/self/exe", argv);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(testing::entryNames(dir.path()), c.made);
    }
}

}  // namespace
}  // namespace dudodozo::platform::fs

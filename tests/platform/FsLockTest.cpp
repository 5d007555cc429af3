#include "platform/Fs.h"

#include <gtest/gtest.h>

#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace dudodozo::platform::fs {
namespace {

using testing::ChildEnding;
using testing::runInChild;
using testing::TempDir;

Result<FileLock> lockFile(const std::string& path, LockMode mode, LockWait wait) {
    auto fd = open(path, O_RDWR | O_CREAT, 0600);
    if (!fd) return fail(fd.error());
    return FileLock::acquire(std::move(*fd), mode, wait);
}

// Another process tries the lock without waiting: true when it got it, false when refused as
// busy; any other outcome fails the child.
testing::ChildResult otherProcessTries(const std::string& path, LockMode mode, bool expectBusy) {
    return runInChild([&] {
        auto lock = lockFile(path, mode, LockWait::dontBlock);
        if (expectBusy) return !lock && isWouldBlock(lock.error());
        return lock.has_value() && lock->held();
    });
}

TEST(FsLock, ContentionBetweenProcesses) {
    struct Case {
        LockMode held;
        LockMode wanted;
        bool busy;
    };
    const Case cases[] = {
        {LockMode::exclusive, LockMode::exclusive, true},
        {LockMode::exclusive, LockMode::shared, true},
        {LockMode::shared, LockMode::exclusive, true},
        {LockMode::shared, LockMode::shared, false},
    };
    TempDir dir;
    std::string path = (dir / "lock").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held == LockMode::shared ? "shared" : "exclusive") + " held, " +
                     (c.wanted == LockMode::shared ? "shared" : "exclusive") + " wanted");
        {
            auto held = lockFile(path, c.held, LockWait::dontBlock);
            ASSERT_TRUE(held) << held.error().message;
            auto other = otherProcessTries(path, c.wanted, c.busy);
            EXPECT_EQ(other.ending, ChildEnding::exitedNormally) << other;
        }
        // The guard is gone: the lock is free again.
        auto other = otherProcessTries(path, LockMode::exclusive, false);
        EXPECT_EQ(other.ending, ChildEnding::exitedNormally) << other;
    }
}

TEST(FsLock, GuardHoldsUntilItsLastOwnerReleases) {
    TempDir dir;
    std::string path = (dir / "lock").string();
    auto first = lockFile(path, LockMode::exclusive, LockWait::block);
    ASSERT_TRUE(first);
    FileLock moved = std::move(*first);
    {
        FileLock emptied = std::move(moved);
        moved = std::move(emptied);  // moving back and forth must never unlock
    }
    first = Result<FileLock>(FileLock());  // the moved-from guard dies
    ASSERT_TRUE(moved.held());
    EXPECT_EQ(otherProcessTries(path, LockMode::shared, true).ending, ChildEnding::exitedNormally);

    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_EQ(otherProcessTries(path, LockMode::exclusive, false).ending,
              ChildEnding::exitedNormally);
}

TEST(FsLock, BlockingWaiterGetsTheLockWhenTheGuardReleases) {
    TempDir dir;
    std::string path = (dir / "lock").string();
    auto held = lockFile(path, LockMode::exclusive, LockWait::dontBlock);
    ASSERT_TRUE(held);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child shares the parent's open file, so only an explicit unlock by the guard frees
        // the lock; without it this child would wait forever.
        ::alarm(10);
        auto lock = lockFile(path, LockMode::exclusive, LockWait::block);
        char byte = lock ? 'y' : 'n';
        ::_exit(::write(writeEnd.get(), &byte, 1) == 1 ? 0 : 1);
    }
    writeEnd.reset();

    pollfd waiting{readEnd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 200), 0) << "the waiter got a lock that is held";
    held->release();
    char byte = 0;
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace dudodozo::platform::fs

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "install/FilesystemDurability.h"
#include "platform/Fs.h"
#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace failpoint = platform::fs::failpoint;
namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::writeText;
using Barrier = FilesystemDurability::Barrier;

// Barriers pass the fail point's counter once each, which tells how many were issued.
std::uint64_t barriersDuring(const std::function<void()>& work) {
    failpoint::resetCount();
    work();
    return failpoint::mutatingCalls();
}

TEST(FilesystemDurability, BarrierKindsReadAndWriteTheirRawValues) {
    EXPECT_EQ(FilesystemDurability::toString(Barrier::regularFile), "regularFile");
    EXPECT_EQ(FilesystemDurability::parseBarrier("directory"), Barrier::directory);
    EXPECT_EQ(FilesystemDurability::parseBarrier("file"), std::nullopt);
    FilesystemDurability::Failure f{Barrier::regularFile, "/x/y", "Input/output error"};
    EXPECT_EQ(f.description(), "regularFile /x/y: Input/output error");
}

TEST(FilesystemDurability, SingleBarrierFailsWithTheSystemText) {
    TempDir dir("dur");
    auto missing = FilesystemDurability::synchronizeRegularFile(dir.str() + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              (FilesystemDurability::Failure{Barrier::regularFile, dir.str() + "/none",
                                             "No such file or directory"}));
    writeText(dir / "f", "x");
    EXPECT_TRUE(FilesystemDurability::synchronizeRegularFile(dir.str() + "/f"));
    EXPECT_TRUE(FilesystemDurability::synchronizeDirectory(dir.str()));
}

TEST(FilesystemDurability, ParentsAreSyncedOncePerFolder) {
    TempDir dir("dur");
    stdfs::create_directories(dir / "a");
    std::string a = dir.str() + "/a";
    EXPECT_EQ(barriersDuring([&] {
                  EXPECT_TRUE(FilesystemDurability::synchronizeParentDirectories(
                      {a + "/x", a + "/y", dir.str() + "/z"}));
              }),
              2u);
    EXPECT_EQ(barriersDuring([&] {
                  EXPECT_TRUE(FilesystemDurability::synchronizeParentDirectories({"x", "y"}));
              }),
              0u);
    auto failed = FilesystemDurability::synchronizeParentDirectories({dir.str() + "/gone/x"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().barrier, Barrier::directory);
    EXPECT_EQ(failed.error().path, dir.str() + "/gone");
}

TEST(FilesystemDurability, TreeSyncsFilesThenFoldersThenTheParent) {
    TempDir dir("dur");
    std::string root = dir.str() + "/tree";
    stdfs::create_directories(root + "/a/b/c");
    writeText(stdfs::path(root) / "a/f.txt", "x");
    writeText(stdfs::path(root) / "a/b/c/g.txt", "y");
    // Links are neither synced nor followed, whether they point at a file or a folder.
    stdfs::create_symlink(root + "/a/f.txt", root + "/file-link");
    stdfs::create_directory_symlink(root + "/a", root + "/dir-link");
    // 2 files, 4 folders (root, a, a/b, a/b/c) and the root's parent.
    EXPECT_EQ(barriersDuring([&] { EXPECT_TRUE(FilesystemDurability::synchronizeTree(root)); }),
              7u);

    std::string bare = dir.str() + "/bare";
    stdfs::create_directory(bare);
    EXPECT_EQ(barriersDuring([&] { EXPECT_TRUE(FilesystemDurability::synchronizeTree(bare)); }),
              2u);
}

TEST(FilesystemDurability, TreeRefusesAMissingOrFileRoot) {
    TempDir dir("dur");
    writeText(dir / "file", "x");
    for (const std::string& root : {dir.str() + "/none", dir.str() + "/file"}) {
        std::uint64_t calls = barriersDuring([&] {
            auto r = FilesystemDurability::synchronizeTree(root);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(),
                      (FilesystemDurability::Failure{Barrier::directory, root,
                                                     "staged tree is missing or not a directory"}));
        });
        EXPECT_EQ(calls, 0u);
    }
}

TEST(FilesystemDurability, AnUnreadableFileStopsTheTreeBeforeAnyFolder) {
    TempDir dir("dur");
    std::string root = dir.str() + "/tree";
    stdfs::create_directories(root + "/sub");
    writeText(stdfs::path(root) / "a.txt", "x");
    writeText(stdfs::path(root) / "sub/secret", "y");
    ::chmod((root + "/sub/secret").c_str(), 0);
    ::chmod(dir.str().c_str(), 0755);
    // Tests run as root, who may read anything: refuse in a child that is not root.
    auto child = testing::runInChild([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            return false;
        }
        failpoint::resetCount();
        auto r = FilesystemDurability::synchronizeTree(root);
        // a.txt was flushed; the failure came before any folder.
        return !r && r.error().barrier == Barrier::regularFile &&
               r.error().path == root + "/sub/secret" && r.error().detail == "Permission denied" &&
               failpoint::mutatingCalls() == 1;
    });
    EXPECT_EQ(child.ending, testing::ChildEnding::exitedNormally) << child;
}

}  // namespace
}  // namespace dudodozo

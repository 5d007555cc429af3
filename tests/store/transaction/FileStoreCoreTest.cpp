#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "store/StoreTestSupport.h"

namespace dudodozo {
namespace {

using storetest::Deck;
using storetest::exactOf;
using storetest::lstatOf;
using storetest::rootOf;
using storetest::sha;
using Kind = FileStore::WritePrecondition::Kind;
using SnapshotKind = FileStore::RegularFileSnapshot::Kind;
namespace stdfs = std::filesystem;

TEST(FileStoreCore, ExactPreconditionOfAPresentFile) {
    Deck deck;
    auto p = FileStore::captureWritePrecondition(deck.path(), "deck.html", std::nullopt, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, exactOf(deck / "deck.html", "<html>deck</html>"));
    EXPECT_EQ(p->kind, Kind::exact);

    ::chmod((deck / "deck.html").c_str(), 0640);
    auto withPermissions =
        FileStore::captureWritePreconditionWithPermissions(deck.path(), "deck.html", std::nullopt);
    ASSERT_TRUE(withPermissions);
    EXPECT_EQ(withPermissions->kind, Kind::exactPermissions);
    EXPECT_EQ(withPermissions->permissions, 0640);
    EXPECT_EQ(withPermissions->sha256, sha("<html>deck</html>"));
}

TEST(FileStoreCore, RefusesUnsafePathsAndHalfGivenRoots) {
    Deck deck;
    for (const std::string& bad : std::vector<std::string>{
             "a//b", "a/", "./a", "a/../deck.html", "/deck.html", std::string("de\0ck", 5)}) {
        EXPECT_EQ(FileStore::captureWritePrecondition(deck.path(), bad, std::nullopt, true),
                  std::nullopt)
            << bad;
    }
    const auto root = rootOf(deck.root);
    EXPECT_EQ(
        FileStore::captureRegularFileSnapshot(
            deck.path(), "deck.html", FileStore::StableRootIdentity{root.device, root.inode + 1})
            .kind,
        SnapshotKind::unsafe);
    // The right root is accepted; another inode is not.
    EXPECT_TRUE(FileStore::captureWritePrecondition(deck.path(), "deck.html", root, false));
    EXPECT_EQ(FileStore::captureWritePrecondition(
                  deck.path(), "deck.html",
                  FileStore::StableRootIdentity{root.device, root.inode + 1}, false),
              std::nullopt);
}

TEST(FileStoreCore, MissingParentsAreAcceptedOnlyWhereAllowed) {
    Deck deck;
    auto capture = [&](const std::string& rel, bool parentsMayBeMissing) {
        return FileStore::captureWritePrecondition(deck.path(), rel, std::nullopt,
                                                   parentsMayBeMissing);
    };
    EXPECT_EQ(capture("assets/pic.png", false), FileStore::WritePrecondition::absent());
    EXPECT_EQ(capture("assets/sub/pic.png", false), std::nullopt);
    EXPECT_EQ(capture("assets/sub/pic.png", true), FileStore::WritePrecondition::absent());
    EXPECT_EQ(capture(".dudodozo/feedback-editable.json", false),
              FileStore::WritePrecondition::absent());
    EXPECT_EQ(capture(".dudodozo/feedback.json", false), std::nullopt);
    EXPECT_EQ(capture("missing.html", false), FileStore::WritePrecondition::absent());
}

TEST(FileStoreCore, LinksAreNeverFollowed) {
    Deck deck;
    stdfs::create_directories(deck / "real");
    deck.write("real/a.txt", "a");
    stdfs::create_symlink("real", deck / "linkdir");
    stdfs::create_symlink("deck.html", deck / "link.html");
    EXPECT_EQ(FileStore::captureWritePrecondition(deck.path(), "link.html", std::nullopt, true),
              std::nullopt);
    EXPECT_EQ(FileStore::captureWritePrecondition(deck.path(), "linkdir/a.txt", std::nullopt, true),
              std::nullopt);
    EXPECT_EQ(FileStore::captureRegularFileSnapshot(deck.path(), "link.html", std::nullopt).kind,
              SnapshotKind::unsafe);
    // A deck path that is itself a link is not the deck folder.
    stdfs::create_directory_symlink(deck.root, deck.tmp.path() / "deck-link");
    EXPECT_EQ(FileStore::captureWritePrecondition((deck.tmp.path() / "deck-link").string(),
                                                  "deck.html", std::nullopt, false),
              std::nullopt);
}

TEST(FileStoreCore, SnapshotOfTopLevelFiles) {
    Deck deck;
    auto snapshot = FileStore::captureRegularFileSnapshot(deck.path(), "deck.html", std::nullopt);
    ASSERT_EQ(snapshot.kind, SnapshotKind::present);
    EXPECT_EQ(platform::toString(snapshot.bytes), "<html>deck</html>");
    EXPECT_EQ(snapshot.precondition, exactOf(deck / "deck.html", "<html>deck</html>"));

    auto withPermissions = FileStore::captureRegularFileSnapshotWithPermissions(
        deck.path(), "deck.html", std::nullopt);
    ASSERT_EQ(withPermissions.kind, SnapshotKind::present);
    EXPECT_EQ(withPermissions.precondition.kind, Kind::exactPermissions);
    EXPECT_EQ(withPermissions.precondition.permissions, storetest::modeOf(deck / "deck.html"));

    EXPECT_EQ(FileStore::captureRegularFileSnapshot(deck.path(), "nothing.html", std::nullopt).kind,
              SnapshotKind::absent);
    deck.write("assets/a.png", "png");
    EXPECT_EQ(FileStore::captureRegularFileSnapshot(deck.path(), "assets/a.png", std::nullopt).kind,
              SnapshotKind::unsafe);
    deck.write(".dudodozo-journal", "{}");
    EXPECT_EQ(
        FileStore::captureRegularFileSnapshot(deck.path(), ".dudodozo-journal", std::nullopt).kind,
        SnapshotKind::unsafe);
}

TEST(FileStoreCore, SnapshotSizeLimit) {
    Deck deck;
    std::string exact(16 * platform::kMiB, 'x');
    deck.write("big.bin", exact);
    auto snapshot = FileStore::captureRegularFileSnapshot(deck.path(), "big.bin", std::nullopt);
    ASSERT_EQ(snapshot.kind, SnapshotKind::present);
    EXPECT_EQ(snapshot.bytes.size(), exact.size());
    deck.write("bigger.bin", exact + "y");
    EXPECT_EQ(FileStore::captureRegularFileSnapshot(deck.path(), "bigger.bin", std::nullopt).kind,
              SnapshotKind::unsafe);
}

TEST(FileStoreCore, StableRegularIdentityChecksPermissionsAndLinks) {
    Deck deck;
    std::lock_guard hold(FileStore::storeLock());  // required, as inside a transaction
    const std::string file = (deck / "deck.html").string();
    ::chmod(file.c_str(), 0644);
    auto plain = FileStore::stableRegularIdentity(file, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->sha256, sha("<html>deck</html>"));
    EXPECT_TRUE(FileStore::stableRegularIdentity(file, 0644));
    EXPECT_FALSE(FileStore::stableRegularIdentity(file, 0600));
    stdfs::create_symlink("deck.html", deck / "l.html");
    EXPECT_FALSE(FileStore::stableRegularIdentity((deck / "l.html").string(), std::nullopt));
}

TEST(FileStoreCore, WritePreconditionsMatchByPath) {
    Deck deck;
    std::lock_guard hold(FileStore::storeLock());  // required, as inside a transaction
    deck.write("a.txt", "a");
    const auto root = rootOf(deck.root);
    std::map<std::string, FileStore::WritePrecondition> preconditions{
        {"deck.html", exactOf(deck / "deck.html", "<html>deck</html>")},
        {"a.txt", exactOf(deck / "a.txt", "a")},
        {"new.txt", FileStore::WritePrecondition::absent()},
        {"free.txt", FileStore::WritePrecondition::unconstrained()}};
    FileStore::SourceTopology topology{root.device, root.inode, "deck.html"};
    EXPECT_TRUE(FileStore::writePreconditionsMatch(deck.path(), preconditions, topology, {}, {}));

    // A consumed path is judged by the digest the write left, not by its precondition.
    deck.write("a.txt", "landed");
    EXPECT_FALSE(FileStore::writePreconditionsMatch(deck.path(), preconditions, topology, {}, {}));
    EXPECT_TRUE(FileStore::writePreconditionsMatch(deck.path(), preconditions, topology,
                                                   {{"a.txt", sha("landed")}}, {"a.txt"}));

    // A dangling link where absence is expected is a mismatch.
    stdfs::create_symlink("nowhere", deck / "new.txt");
    EXPECT_FALSE(FileStore::writePreconditionsMatch(deck.path(), preconditions, topology,
                                                    {{"a.txt", sha("landed")}}, {"a.txt"}));
    stdfs::remove(deck / "new.txt");

    // A source that is no longer the one selected breaks the topology.
    FileStore::SourceTopology other{root.device, root.inode, "deck-v0.1.html"};
    EXPECT_FALSE(FileStore::writePreconditionsMatch(deck.path(), {}, other, {}, {}));
    FileStore::SourceTopology elsewhere{root.device, root.inode + 1, "deck.html"};
    EXPECT_FALSE(FileStore::writePreconditionsMatch(deck.path(), {}, elsewhere, {}, {}));
}

TEST(FileStoreCoreDeathTest, RoutinesThatRequireTheStoreLockRefuseACallerWithoutIt) {
    if (!platform::kContractsChecked) GTEST_SKIP() << "this build does not check contracts";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Deck deck;
    const std::string file = (deck / "deck.html").string();
    EXPECT_DEATH((void)FileStore::stableRegularIdentity(file, std::nullopt),
                 "the lock is not held by this thread .*stableRegularIdentity");
    EXPECT_DEATH((void)FileStore::retryPendingHistoryLocked(deck.path(), nullptr, false),
                 "the lock is not held by this thread .*retryPendingHistoryLocked");
}

TEST(FileStoreCore, RefusalPredicatesCompareWholeTexts) {
    EXPECT_TRUE(FileStore::isWritePreconditionRefusal("write precondition refused"));
    EXPECT_TRUE(FileStore::isWritePreconditionRefusal("mutation root authority changed"));
    EXPECT_FALSE(FileStore::isWritePreconditionRefusal("the write precondition refused here"));
    EXPECT_TRUE(FileStore::isExpectedAbsentConflict("expected-absent destination exists"));
    EXPECT_FALSE(FileStore::isExpectedAbsentConflict("expected-absent destination exists."));
    EXPECT_TRUE(FileStore::isMutationSuperseded("mutation target superseded"));
    EXPECT_FALSE(FileStore::isMutationSuperseded("write precondition refused"));
}

TEST(FileStoreCore, ContentDigestsAndTheLock) {
    auto digests = FileStore::contentSHA256({{"a", "x"}, {"b/c", ""}});
    EXPECT_EQ(digests.at("a"), sha("x"));
    EXPECT_EQ(digests.at("b/c"), sha(""));
    EXPECT_TRUE(FileStore::contentSHA256({}).empty());
    // The lock is recursive: a store call inside readingUnderStoreLock does not deadlock.
    Deck deck;
    auto inner = FileStore::readingUnderStoreLock([&] {
        return FileStore::captureWritePrecondition(deck.path(), "deck.html", std::nullopt, false);
    });
    EXPECT_TRUE(inner);
}

}  // namespace
}  // namespace dudodozo

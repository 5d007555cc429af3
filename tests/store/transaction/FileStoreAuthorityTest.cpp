#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "store/StoreTestSupport.h"
#include "store/deck/DeckVolumeSupport.h"

namespace dudodozo {
namespace {

using storetest::Deck;
using storetest::modeOf;
using storetest::rootOf;
using storetest::sha;
namespace stdfs = std::filesystem;

const std::string kTx = "0b7f3c1e-2f4a-4d55-9a0e-1c2b3d4e5f60";
const std::string kRound = ".dudodozo/sent/r-12345678-1234-1234-1234-123456789abc";

struct Claimed {
    std::shared_ptr<const FileStore::MutationRootAuthority> authority;
    std::optional<std::map<std::string, FileStore::StableRootIdentity>> claims;
};

Claimed claim(const Deck& deck, const std::set<std::string>& targets, bool tombstones = false,
              const std::set<std::string>& establishing = {}) {
    Claimed out;
    out.authority = FileStore::MutationRootAuthority::bind(deck.path(), std::nullopt);
    if (!out.authority) return out;
    out.claims = FileStore::prepareMutationDirectoryClaims(deck.path(), out.authority->root(),
                                                           targets, targets, kTx, tombstones,
                                                           *out.authority, establishing);
    return out;
}

std::unique_ptr<FileStore::MutationDirectorySession> sessionFor(const Deck& deck,
                                                                const Claimed& claimed) {
    return FileStore::openMutationDirectorySession(deck.path(), claimed.authority->root(),
                                                   *claimed.claims, {}, claimed.authority.get());
}

TEST(FileStoreAuthority, BindsTheDeckFolderByIdentity) {
    Deck deck;
    auto authority = FileStore::MutationRootAuthority::bind(deck.path(), std::nullopt);
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->root(), rootOf(deck.root));
    EXPECT_TRUE(FileStore::MutationRootAuthority::bind(deck.path(), rootOf(deck.root)));
    auto other = rootOf(deck.root);
    other.inode += 1;
    EXPECT_FALSE(FileStore::MutationRootAuthority::bind(deck.path(), other));
    stdfs::create_directory_symlink(deck.root, deck.tmp.path() / "alias");
    EXPECT_FALSE(
        FileStore::MutationRootAuthority::bind((deck.tmp.path() / "alias").string(), std::nullopt));
    // A deck folder replaced by a link to itself is no longer bound, though it has its identity.
    EXPECT_TRUE(FileStore::pendingHistoryRootStillBound(deck.path(), authority->descriptor(),
                                                        authority->root()));
    stdfs::rename(deck.root, deck.tmp.path() / "moved");
    stdfs::create_directory_symlink(deck.tmp.path() / "moved", deck.root);
    EXPECT_FALSE(FileStore::pendingHistoryRootStillBound(deck.path(), authority->descriptor(),
                                                         authority->root()));
}

TEST(FileStoreAuthority, CreatesAssetsButNotArbitraryFolders) {
    Deck deck;
    const mode_t mask = ::umask(022);
    auto assets = claim(deck, {"assets/pic.png"});
    ASSERT_TRUE(assets.claims);
    EXPECT_TRUE(assets.claims->contains("assets"));
    EXPECT_EQ(modeOf(deck / "assets"), 0755u);

    EXPECT_FALSE(claim(deck, {"images/pic.png"}).claims);
    EXPECT_FALSE(deck.exists("images"));
    EXPECT_TRUE(claim(deck, {"images/pic.png"}, false, {"images"}).claims);
    EXPECT_TRUE(deck.exists("images"));
    // Only the parents a target needs, never a store entry.
    EXPECT_FALSE(claim(deck, {"x/y/pic.png"}, false, {"x/y"}).claims);
    ::umask(mask);
}

TEST(FileStoreAuthority, PrivateFoldersAreCreatedAndKeptOwnerOnly) {
    Deck deck;
    auto claimed = claim(deck, {kRound + "/manifest.json"});
    ASSERT_TRUE(claimed.claims);
    for (const std::string& dir :
         {std::string(".dudodozo"), std::string(".dudodozo/sent"), kRound}) {
        EXPECT_EQ(modeOf(deck / dir), 0700u) << dir;
        EXPECT_TRUE(claimed.claims->contains(dir)) << dir;
    }

    Deck other;
    stdfs::create_directories(other / ".dudodozo");
    ::chmod((other / ".dudodozo").c_str(), 0755);
    ASSERT_TRUE(claim(other, {".dudodozo/feedback.json"}).claims);
    EXPECT_EQ(modeOf(other / ".dudodozo"), 0700u);
}

TEST(FileStoreAuthority, TombstoneFoldersAreClaimedPrivately) {
    Deck deck;
    auto claimed = claim(deck, {"deck.html"}, true);
    ASSERT_TRUE(claimed.claims);
    EXPECT_EQ(claimed.claims->size(), 2u);
    EXPECT_EQ(modeOf(deck / ".dudodozo-tombstones"), 0700u);
    EXPECT_EQ(modeOf(deck / (".dudodozo-tombstones/" + kTx)), 0700u);
    auto session = sessionFor(deck, claimed);
    ASSERT_TRUE(session);

    // Another transaction's folder keeps the top folder alive.
    stdfs::create_directories(deck / ".dudodozo-tombstones/other");
    FileStore::removeMutationTombstoneDirectories(deck.path(), kTx, claimed.authority->root(),
                                                  *claimed.claims, claimed.authority.get());
    EXPECT_FALSE(deck.exists(".dudodozo-tombstones/" + kTx));
    EXPECT_TRUE(deck.exists(".dudodozo-tombstones/other"));
}

TEST(FileStoreAuthority, ReplacedFolderUnbindsTheTree) {
    Deck deck;
    auto claimed = claim(deck, {"assets/a.png"});
    ASSERT_TRUE(claimed.claims);
    auto session = sessionFor(deck, claimed);
    ASSERT_TRUE(session);
    EXPECT_TRUE(FileStore::mutationDescriptorTreeStillBound(deck.path(), *session));
    stdfs::rename(deck / "assets", deck / "old-assets");
    stdfs::create_directories(deck / "assets");
    EXPECT_FALSE(FileStore::mutationDescriptorTreeStillBound(deck.path(), *session));
    EXPECT_FALSE(sessionFor(deck, claimed));
}

TEST(FileStoreAuthority, SessionRefusesALinkToTheClaimedFolder) {
    Deck deck;
    auto claimed = claim(deck, {"assets/a.png"});
    ASSERT_TRUE(claimed.claims);
    stdfs::rename(deck / "assets", deck / "real-assets");
    stdfs::create_directory_symlink("real-assets", deck / "assets");
    EXPECT_FALSE(sessionFor(deck, claimed));
}

TEST(FileStoreAuthority, MissingClaimsMayBeAllowed) {
    Deck deck;
    auto claimed = claim(deck, {"deck.html"}, true);
    ASSERT_TRUE(claimed.claims);
    stdfs::remove(deck / (".dudodozo-tombstones/" + kTx));
    stdfs::remove(deck / ".dudodozo-tombstones");
    EXPECT_FALSE(sessionFor(deck, claimed));
    std::set<std::string> allow{".dudodozo-tombstones", ".dudodozo-tombstones/" + kTx};
    auto session = FileStore::openMutationDirectorySession(
        deck.path(), claimed.authority->root(), *claimed.claims, allow, claimed.authority.get());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->descriptors.size(), 1u);
}

TEST(FileStoreAuthority, FilesThroughASession) {
    Deck deck;
    deck.write("assets/a.png", "png-bytes");
    auto claimed = claim(deck, {"assets/a.png"});
    auto session = sessionFor(deck, claimed);
    ASSERT_TRUE(session);

    auto identity = FileStore::stableMutationRegularIdentity("assets/a.png", *session);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->sha256, sha("png-bytes"));
    EXPECT_EQ(identity->byteCount, 9);
    EXPECT_TRUE(FileStore::mutationRegularIdentityMatches("assets/a.png", *identity, *session));
    auto node = FileStore::stableMutationRegularNodeIdentity("assets/a.png", *session);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->inode, identity->inode);

    EXPECT_EQ(FileStore::mutationFileKind("assets/a.png", *session),
              FileStore::PreparedFileKind::regular);
    EXPECT_EQ(FileStore::mutationFileKind("assets/none.png", *session),
              FileStore::PreparedFileKind::missing);
    EXPECT_EQ(FileStore::mutationFileKind("other/none.png", *session),
              FileStore::PreparedFileKind::other);

    EXPECT_TRUE(FileStore::mutationRegularData("assets/a.png", FileStore::ExactCount{9}, *session));
    EXPECT_FALSE(
        FileStore::mutationRegularData("assets/a.png", FileStore::ExactCount{8}, *session));
    EXPECT_FALSE(
        FileStore::mutationRegularData("assets/a.png", FileStore::ExactCount{10}, *session));
    EXPECT_TRUE(
        FileStore::mutationRegularData("assets/a.png", FileStore::MaximumCount{9}, *session));
    EXPECT_FALSE(
        FileStore::mutationRegularData("assets/a.png", FileStore::MaximumCount{8}, *session));

    // Same bytes, other permissions: no longer the recorded file.
    ::chmod((deck / "assets/a.png").c_str(), 0600);
    auto changed = *identity;
    EXPECT_FALSE(FileStore::mutationRegularIdentityMatches("assets/a.png", changed, *session));
}

TEST(FileStoreAuthority, ExclusiveRenameNeverReplaces) {
    Deck deck;
    deck.write("a.txt", "a");
    deck.write("b.txt", "b");
    auto claimed = claim(deck, {"a.txt", "b.txt"});
    auto session = sessionFor(deck, claimed);
    ASSERT_TRUE(session);
    EXPECT_EQ(FileStore::renameMutationExclusive("a.txt", "b.txt", *session), EEXIST);
    EXPECT_EQ(deck.read("a.txt"), "a");
    EXPECT_EQ(deck.read("b.txt"), "b");
    EXPECT_EQ(FileStore::renameMutationExclusive("a.txt", "unclaimed/x", *session), EINVAL);
    EXPECT_EQ(FileStore::renameMutationReplacing("a.txt", "b.txt", *session), 0);
    EXPECT_EQ(deck.read("b.txt"), "a");
    EXPECT_EQ(FileStore::renameMutationExclusive("b.txt", "c.txt", *session), 0);
    EXPECT_TRUE(FileStore::durablySyncMutationNamespaces(*session, kTx));
}

TEST(FileStoreAuthority, ExactRemovalLeavesForeignFiles) {
    Deck deck;
    deck.write("a.txt", "a");
    auto claimed = claim(deck, {"a.txt"});
    auto session = sessionFor(deck, claimed);
    auto identity = FileStore::stableMutationRegularIdentity("a.txt", *session);
    ASSERT_TRUE(identity);

    // Another file at the name: retiring reports the name free and leaves that file.
    stdfs::remove(deck / "a.txt");
    deck.write("a.txt", "someone else's");
    EXPECT_TRUE(FileStore::retireExactMutationPrivateFile("a.txt", *identity, *session));
    EXPECT_EQ(deck.read("a.txt"), "someone else's");
    FileStore::removeExactMutationFile("a.txt", *identity, *session);
    EXPECT_TRUE(deck.exists("a.txt"));
    FileStore::removeExactMutationFile("a.txt", FileStore::StableRootIdentity{1, 2}, *session);
    EXPECT_TRUE(deck.exists("a.txt"));

    auto current = FileStore::stableMutationRegularIdentity("a.txt", *session);
    ASSERT_TRUE(current);
    EXPECT_TRUE(FileStore::retireExactMutationPrivateFile("a.txt", *current, *session));
    EXPECT_FALSE(deck.exists("a.txt"));
    EXPECT_TRUE(FileStore::retireExactMutationPrivateFile("a.txt", *current, *session));

    deck.write("b.txt", "b");
    auto claimedB = claim(deck, {"b.txt"});
    auto sessionB = sessionFor(deck, claimedB);
    auto node = FileStore::stableMutationRegularNodeIdentity("b.txt", *sessionB);
    ASSERT_TRUE(node);
    FileStore::removeExactMutationFile("b.txt", *node, *sessionB);
    EXPECT_FALSE(deck.exists("b.txt"));
}

TEST(FileStoreAuthority, ClaimsRequireTheBoundAuthority) {
    Deck deck;
    auto authority = FileStore::MutationRootAuthority::bind(deck.path(), std::nullopt);
    ASSERT_TRUE(authority);
    auto wrongRoot = authority->root();
    wrongRoot.inode += 7;
    EXPECT_FALSE(FileStore::prepareMutationDirectoryClaims(deck.path(), wrongRoot, {"a/b"}, {"a/b"},
                                                           kTx, false, *authority, {}));
    EXPECT_EQ(FileStore::requiredMutationDirectoryPaths({"deck.html"}, kTx, false).size(), 0u);
    EXPECT_EQ(
        FileStore::requiredMutationDirectoryPaths({"a/b/c", "a/d"}, kTx, true),
        (std::set<std::string>{"a", "a/b", ".dudodozo-tombstones", ".dudodozo-tombstones/" + kTx}));
}

}  // namespace
}  // namespace dudodozo

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/Crypto.h"
#include "store/FileStore.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using Kind = FileStore::RegularFileSnapshot::Kind;
using testing::TempDir;
using testing::writeText;
namespace stdfs = std::filesystem;

struct Deck {
    TempDir dir;
    std::string path = (dir / "deck").string();
    std::uint64_t device = 0, inode = 0;
    Deck() {
        stdfs::create_directories(path);
        identify();
    }
    void identify() {
        struct stat st {};
        ::stat(path.c_str(), &st);
        device = st.st_dev;
        inode = st.st_ino;
    }
    void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
        stdfs::create_directories((stdfs::path(path) / rel).parent_path());
        writeText(stdfs::path(path) / rel, text);
        ::chmod((path + "/" + rel).c_str(), mode);
    }
    Kind capture(const std::string& rel, bool privateRecord = false, std::int64_t max = 1 << 20,
                 bool proveParents = false) const {
        return FileStore::captureRootBoundFileSnapshot(path, rel, device, inode, privateRecord, max,
                                                       proveParents)
            .kind;
    }
};

TEST(RootBoundSnapshot, ReadsAFileExactlyAndBindsItToTheDeck) {
    Deck deck;
    deck.write("assets/a.txt", "12345");
    auto snapshot = FileStore::captureRootBoundFileSnapshot(deck.path, "assets/a.txt", deck.device,
                                                            deck.inode, false, 5, false);
    ASSERT_EQ(snapshot.kind, Kind::present);
    EXPECT_EQ(platform::toString(snapshot.bytes), "12345");
    EXPECT_EQ(snapshot.precondition.sha256, platform::sha256Hex("12345"));
    EXPECT_EQ(deck.capture("assets/a.txt", false, 4), Kind::unsafe);  // one byte over
    EXPECT_EQ(deck.capture("assets/none.txt"), Kind::absent);
    EXPECT_EQ(deck.capture("missing/none.txt"), Kind::absent);
    EXPECT_EQ(deck.capture("assets"), Kind::unsafe);  // a folder

    stdfs::create_directory_symlink(stdfs::path(deck.path) / "assets",
                                    stdfs::path(deck.path) / "linked");
    EXPECT_EQ(deck.capture("linked/a.txt"), Kind::unsafe);
    stdfs::create_symlink(stdfs::path(deck.path) / "assets/a.txt",
                          stdfs::path(deck.path) / "leaf.txt");
    EXPECT_EQ(deck.capture("leaf.txt"), Kind::unsafe);

    // The deck folder moved away and another put in its place under the same path.
    stdfs::rename(deck.path, deck.dir / "moved");
    stdfs::create_directories(deck.path + "/assets");
    writeText(stdfs::path(deck.path) / "assets/a.txt", "12345");
    EXPECT_EQ(deck.capture("assets/a.txt"), Kind::unsafe);
    EXPECT_EQ(deck.capture("assets/none.txt"), Kind::unsafe);
}

TEST(RootBoundSnapshot, PrivateRecordsAreVerifiedNotRepaired) {
    Deck deck;
    deck.write(".dudodozo/feedback.json", "{}", 0644);
    ::chmod((deck.path + "/.dudodozo").c_str(), 0700);
    EXPECT_EQ(deck.capture(".dudodozo/feedback.json", true), Kind::unsafe);
    EXPECT_EQ(stdfs::status(deck.path + "/.dudodozo/feedback.json").permissions(),
              stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                  stdfs::perms::others_read);
    ::chmod((deck.path + "/.dudodozo/feedback.json").c_str(), 0600);
    EXPECT_EQ(deck.capture(".dudodozo/feedback.json", true), Kind::present);
    EXPECT_EQ(deck.capture(".dudodozo/feedback.json", false), Kind::present);

    ::chmod((deck.path + "/.dudodozo").c_str(), 0755);
    EXPECT_EQ(deck.capture(".dudodozo/feedback.json", true), Kind::unsafe);
    EXPECT_EQ(deck.capture(".dudodozo/missing.json", true, 1 << 20, true), Kind::unsafe);
    EXPECT_EQ(deck.capture(".dudodozo/missing.json", true, 1 << 20, false), Kind::absent);

    // An archive folder is not one of this capture's private folders.
    ::chmod((deck.path + "/.dudodozo").c_str(), 0700);
    deck.write(".dudodozo/feedback-archive/r.json", "{}", 0600);
    ::chmod((deck.path + "/.dudodozo/feedback-archive").c_str(), 0755);
    EXPECT_EQ(deck.capture(".dudodozo/feedback-archive/r.json", true), Kind::present);

    stdfs::create_hard_link(deck.path + "/.dudodozo/feedback.json", deck.dir / "second");
    EXPECT_EQ(deck.capture(".dudodozo/feedback.json", true), Kind::unsafe);
}

TEST(RootBoundSnapshot, TheSinkReceivesTheClaimOfAPresentFileOnly) {
    Deck deck;
    deck.write("a/b/c.css", "x{}");
    std::vector<FileStore::AuthoredRenderFileClaim> claims;
    auto sink = [&](const FileStore::AuthoredRenderFileClaim& claim) { claims.push_back(claim); };
    auto snapshot = FileStore::captureRootBoundFileSnapshot(deck.path, "a/b/c.css", deck.device,
                                                            deck.inode, false, 100, false, sink);
    ASSERT_EQ(snapshot.kind, Kind::present);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].relativePath, "a/b/c.css");
    ASSERT_EQ(claims[0].directories.size(), 3u);
    EXPECT_EQ(claims[0].directories[0].relativePath, "");
    EXPECT_EQ(claims[0].directories[2].relativePath, "a/b");
    EXPECT_EQ(claims[0].directories[0].metadata.inode, deck.inode);
    EXPECT_EQ(claims[0].leaf.size, 3);
    EXPECT_EQ(claims[0].sha256, snapshot.precondition.sha256);

    stdfs::create_hard_link(deck.path + "/a/b/c.css", deck.dir / "second");
    EXPECT_EQ(FileStore::captureRootBoundFileSnapshot(deck.path, "a/b/c.css", deck.device,
                                                      deck.inode, false, 100, false, sink)
                  .kind,
              Kind::unsafe);  // a render claim needs a single link
    EXPECT_EQ(claims.size(), 1u);
}

TEST(RootBoundSnapshot, AuthoredFilesAreNeitherPrivateNorHidden) {
    Deck deck;
    deck.write("deck.html", "<p>");
    deck.write(".git/config", "x");
    deck.write("assets/.hidden.png", "x");
    EXPECT_EQ(
        FileStore::captureAuthoredFileSnapshot(deck.path, "deck.html", deck.device, deck.inode)
            .kind,
        Kind::present);
    for (const char* path : {".git/config", "assets/.hidden.png", "a/../b", "", "/deck.html"}) {
        EXPECT_EQ(
            FileStore::captureAuthoredFileSnapshot(deck.path, path, deck.device, deck.inode).kind,
            Kind::unsafe)
            << path;
    }
}

}  // namespace
}  // namespace dudodozo

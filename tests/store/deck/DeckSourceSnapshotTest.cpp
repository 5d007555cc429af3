#include "store/deck/DeckSourceSnapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include "platform/Crypto.h"
#include "platform/FsInspect.h"
#include "store/deck/DeckPortableSourcePolicy.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using Kind = DeckSourceSnapshotFailure::Kind;
using testing::TempDir;
using testing::writeText;

struct Deck {
    TempDir dir{"source"};
    std::string root = *platform::fs::realPath(dir.str());
    void write(const std::string& name, const std::string& text) { writeText(dir / name, text); }
    auto capture() const { return DeckSourceSnapshot::capture(root); }
};

TEST(DeckSourceSnapshot, SelectsTheSourceByName) {
    Deck deck;
    deck.write("deck-b.html", "b");
    deck.write("deck-a.html", "a");
    deck.write("notes.md", "n");
    EXPECT_EQ(deck.capture()->name, "deck-a.html");
    deck.write("deck-v0.1.html", "v");
    EXPECT_EQ(deck.capture()->name, "deck-v0.1.html");
    deck.write("deck.html", "main");
    auto snapshot = deck.capture();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->name, "deck.html");
    EXPECT_EQ(platform::toString(snapshot->data), "main");
}

TEST(DeckSourceSnapshot, CapturesTheExactFileAndItsIdentity) {
    Deck deck;
    stdfs::create_directory(deck.dir / "with space");
    const std::string root = deck.root + "/with space";
    writeText(stdfs::path(root) / "deck.html", "<section class=\"slide\">");
    ::chmod((root + "/deck.html").c_str(), 0640);
    auto snapshot = DeckSourceSnapshot::capture(root);
    ASSERT_TRUE(snapshot) << snapshot.error().description();
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat((root + "/deck.html").c_str(), &file), 0);
    ASSERT_EQ(::stat(root.c_str(), &folder), 0);
    EXPECT_EQ(snapshot->canonicalRoot, root);
    EXPECT_EQ(snapshot->fileURL, "file://" + deck.root + "/with%20space/deck.html");
    EXPECT_EQ(snapshot->device, file.st_dev);
    EXPECT_EQ(snapshot->inode, file.st_ino);
    EXPECT_EQ(snapshot->rootDevice, folder.st_dev);
    EXPECT_EQ(snapshot->rootInode, folder.st_ino);
    EXPECT_EQ(snapshot->permissions, 0640);

    const DeckSourceClaim claim = snapshot->claim();
    EXPECT_EQ(claim.relativePath, "deck.html");
    EXPECT_EQ(claim.sha256, platform::sha256Hex("<section class=\"slide\">"));
    EXPECT_EQ(claim.permissions, std::optional<std::uint16_t>(0640));

    // A second capture of the unchanged file is equal; the text cache takes no part.
    auto again = DeckSourceSnapshot::capture(root);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *snapshot);
}

TEST(DeckSourceSnapshot, RefusesRootsThatAreNotCanonical) {
    Deck deck;
    deck.write("deck.html", "x");
    stdfs::create_directory_symlink(deck.root, deck.dir / "alias");
    for (const std::string& root :
         {deck.root + "/", (deck.dir / "alias").string(), deck.root + "/./"}) {
        auto refused = DeckSourceSnapshot::capture(root);
        ASSERT_FALSE(refused) << root;
        EXPECT_EQ(refused.error().kind, Kind::invalidRoot);
        EXPECT_EQ(refused.error().description(),
                  "the deck root must already be one canonical real path");
    }
    auto missing = DeckSourceSnapshot::capture(deck.root + "/missing");
    EXPECT_EQ(missing.error().description(),
              "cannot resolve the deck root: No such file or directory");
    EXPECT_EQ(DeckSourceSnapshot::capture("").error().kind, Kind::invalidRoot);
    EXPECT_EQ(*DeckSourceSnapshot::canonicalRootFor((deck.dir / "alias").string()), deck.root);
}

TEST(DeckSourceSnapshot, RefusesMissingAndUnsafeSources) {
    {
        Deck deck;
        deck.write("deck-presented.html", "");
        deck.write("deck-handout.html", "");
        deck.write("Deck.html", "");
        auto refused = deck.capture();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Kind::missingSource);
        EXPECT_EQ(refused.error().description(), "the selected deck has no deck*.html source");
    }
    {
        // A link is refused; no other candidate is tried.
        Deck deck;
        deck.write("target.html", "t");
        deck.write("deck-a.html", "a");
        stdfs::create_symlink(deck.dir / "target.html", deck.dir / "deck.html");
        auto refused = deck.capture();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Kind::unsafeSelectedSource);
        EXPECT_EQ(
            refused.error().entry,
            (DeckSourceRefusalEntry{"deck.html", DeckSourceRefusalEntry::Cause::wrongKind(true)}));
        EXPECT_EQ(refused.error().description(),
                  "deck.html must be a direct regular file, not a link or directory");
    }
    {
        Deck deck;
        stdfs::create_directory(deck.dir / "deck.html");
        auto refused = deck.capture();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().entry->cause, DeckSourceRefusalEntry::Cause::wrongKind(false));
    }
}

TEST(DeckSourceSnapshot, TextIsUtf8WithLineFeeds) {
    Deck deck;
    deck.write("deck.html", "");
    auto empty = deck.capture();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());
    EXPECT_EQ(empty->text(), std::optional<std::string>(""));

    deck.write("deck.html", "a\r\nb\rc\n\r\n");
    auto mixed = deck.capture();
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->text(), std::optional<std::string>("a\nb\nc\n\n"));
    DeckSourceSnapshot copy = *mixed;
    EXPECT_EQ(copy.textCache, mixed->textCache);

    deck.write("deck.html", "caf\xC3");
    auto invalid = deck.capture();
    ASSERT_TRUE(invalid);
    EXPECT_FALSE(invalid->text());
    EXPECT_EQ(invalid->claim().sha256, platform::sha256Hex("caf\xC3"));
}

TEST(DeckSourceSnapshot, ConcurrentWritersNeverYieldATornCapture) {
    Deck deck;
    const std::string one(300'000, '1');
    const std::string two(300'000, '2');
    deck.write("deck.html", one);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            deck.write("next.tmp", i % 2 ? one : two);
            stdfs::rename(deck.dir / "next.tmp", deck.dir / "deck.html");
        }
    });
    int captured = 0, changed = 0;
    for (int i = 0; i < 200; ++i) {
        auto snapshot = deck.capture();
        if (snapshot) {
            ++captured;
            std::string text = platform::toString(snapshot->data);
            EXPECT_TRUE(text == one || text == two);
        } else {
            ++changed;
            EXPECT_TRUE(snapshot.error().kind == Kind::sourceChanged ||
                        snapshot.error().kind == Kind::unsafeSelectedSource)
                << snapshot.error().description();
        }
    }
    stop = true;
    writer.join();
    EXPECT_GT(changed, 0);
    EXPECT_EQ(captured + changed, 200);
}

TEST(DeckSourceClaim, PermissionsTakePartOnlyInStrictEquality) {
    DeckSourceClaim a{"deck.html", 1, 2, 3, 4, std::string(64, 'a'), 0644};
    DeckSourceClaim b = a;
    b.permissions = 0600;
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.matchesLegacyOperationIdentity(b));
    DeckSourceClaim legacy = a;
    legacy.permissions.reset();
    EXPECT_NE(a, legacy);
    EXPECT_TRUE(a.matchesLegacyOperationIdentity(legacy));
    DeckSourceClaim legacyToo = legacy;
    EXPECT_EQ(legacy, legacyToo);
    b.sha256 = std::string(64, 'b');
    EXPECT_FALSE(a.matchesLegacyOperationIdentity(b));
}

TEST(DeckPortableSourcePolicy, SafePaths) {
    for (const std::string& bad :
         {std::string("a//b"), std::string("a/"), std::string("/a"), std::string(".git/x"),
          std::string("a/.b"), std::string("a\\b"), std::string("a/") + std::string(256, 'c'),
          std::string("tab\tname"), std::string("")}) {
        EXPECT_FALSE(DeckPortableSourcePolicy::isSafePath(bad)) << bad;
    }
    EXPECT_TRUE(DeckPortableSourcePolicy::isSafePath("assets/pic.png"));
    EXPECT_TRUE(DeckPortableSourcePolicy::isSafePath(std::string(255, 'c')));
    std::string longest;
    while (longest.size() < 4096)
        longest += longest.empty() ? "abc" : "/abc";
    longest.resize(4096);
    if (longest.back() == '/') longest.back() = 'x';
    EXPECT_TRUE(DeckPortableSourcePolicy::isSafePath(longest));
    EXPECT_FALSE(DeckPortableSourcePolicy::isSafePath(longest + "x"));
}

TEST(DeckPortableSourcePolicy, NotePaths) {
    for (const char* note : {"presenter-notes-en.md", "Notes/Talk.MARKDOWN"}) {
        EXPECT_TRUE(DeckPortableSourcePolicy::isNotePath(note)) << note;
    }
    for (const char* other : {"review.md", "sub/REVIEW.md", "rounds/a.md", "assets/a.md",
                              "CLAUDE.md", "x/node_modules/a.md", "notes.txt", ".hidden.md"}) {
        EXPECT_FALSE(DeckPortableSourcePolicy::isNotePath(other)) << other;
    }
    EXPECT_TRUE(DeckPortableSourcePolicy::isAgentInstructionPath("sub/Agents.Override.MD"));
    EXPECT_FALSE(DeckPortableSourcePolicy::isAgentInstructionPath("agents.md/notes.md"));
}

}  // namespace
}  // namespace dudodozo

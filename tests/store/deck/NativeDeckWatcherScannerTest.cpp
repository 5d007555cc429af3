#include "store/deck/NativeDeckWatcherScanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Crypto.h"
#include "platform/FsInspect.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using EntryIssue = NativeDeckWatcherEntryIssue;
using Required = NativeDeckWatcherEntryIssue::RequiredKind;
using IssueKind = NativeDeckWatcherScanIssue::Kind;
using testing::TempDir;
using testing::writeText;

const std::string kMedia = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

struct ScanDeck {
    TempDir dir{"scan"};
    std::string root = *platform::fs::realPath(dir.str());
    NativeDeckWatcherDigestCache cache;

    void write(const std::string& rel, const std::string& text = "x") {
        stdfs::create_directories((stdfs::path(root) / rel).parent_path());
        writeText(stdfs::path(root) / rel, text);
    }
    auto capture() { return NativeDeckWatcherScanner::capture(root, std::nullopt, cache); }
    NativeDeckWatcherRootIdentity identity() const {
        struct stat st {};
        ::stat(root.c_str(), &st);
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
};

std::vector<std::string> keys(const std::map<std::string, std::string>& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map)
        out.push_back(key);
    return out;
}

TEST(NativeDeckWatcherScanner, EmptyFolder) {
    ScanDeck deck;
    auto snapshot = deck.capture();
    ASSERT_TRUE(snapshot) << snapshot.error().detail;
    EXPECT_TRUE(snapshot->material.empty());
    EXPECT_TRUE(snapshot->receipts.empty());
    const auto id = deck.identity();
    EXPECT_EQ(snapshot->root, id);
    ASSERT_EQ(snapshot->watchNodes.size(), 1u);
    EXPECT_EQ(snapshot->watchNodes.at(""),
              (NativeDeckWatcherWatchNode{NativeDeckWatcherWatchNode::Kind::directory, id.device,
                                          id.inode}));
    platform::Bytes expected = platform::toBytes("dudodozo-native-watcher-v1");
    expected.push_back(0);
    for (const std::string& number : {std::to_string(id.device), std::to_string(id.inode)}) {
        for (int i = 7; i >= 0; --i)
            expected.push_back(i == 0 ? number.size() : 0);
        expected.insert(expected.end(), number.begin(), number.end());
    }
    EXPECT_EQ(snapshot->materialRevision, platform::sha256Hex(expected));
}

TEST(NativeDeckWatcherScanner, WhatIsMaterial) {
    ScanDeck deck;
    for (const std::string& path : std::vector<std::string>{
             "deck.html", "notes.md", "NOTES.MD", "notes.txt", "Makefile", "assets/photo.raw",
             "assets/.DS_Store", "assets/.hidden/x.png",
             "assets/cvn-timeline-audio/" + kMedia + ".mp3", "assets/cvn-timeline-audio/other.mp3",
             "node_modules/lib/index.js", "assets/venv/a.py", ".git/config.json", "CLAUDE.md",
             "docs/.git/x.md", ".dudodozo/feedback-editable.json", ".dudodozo/feedback.json",
             "feedback/open.md", ".dudodozo-journal"}) {
        deck.write(path);
    }
    auto snapshot = deck.capture();
    ASSERT_TRUE(snapshot) << snapshot.error().detail;
    EXPECT_EQ(
        keys(snapshot->material),
        (std::vector<std::string>{".dudodozo/feedback-editable.json", "NOTES.MD",
                                  "assets/.hidden/x.png", "assets/cvn-timeline-audio/other.mp3",
                                  "assets/photo.raw", "deck.html", "docs/.git/x.md", "notes.md"}));
    EXPECT_EQ(snapshot->material.at("deck.html"), "regular:" + platform::sha256Hex("x"));
    // Material files and every scanned folder are watch nodes; ignored ones are not.
    for (const char* node :
         {"deck.html", "assets", "assets/.hidden", "docs", "docs/.git", ".dudodozo"}) {
        EXPECT_TRUE(snapshot->watchNodes.contains(node)) << node;
    }
    for (const char* ignored :
         {"notes.txt", "node_modules", ".git", "CLAUDE.md", ".dudodozo/feedback.json"}) {
        EXPECT_FALSE(snapshot->watchNodes.contains(ignored)) << ignored;
    }
}

TEST(NativeDeckWatcherScanner, ReceiptMembersAreSignedButNotWatched) {
    ScanDeck deck;
    deck.write(".dudodozo-receipts/op-1", "{}");
    deck.write(".dudodozo-receipts/.DS_Store", "");
    ::chmod((stdfs::path(deck.root) / ".dudodozo-receipts/.DS_Store").c_str(), 0600);
    auto snapshot = deck.capture();
    ASSERT_TRUE(snapshot) << snapshot.error().detail;
    EXPECT_EQ(keys(snapshot->receipts), std::vector<std::string>{"op-1"});
    EXPECT_EQ(snapshot->receipts.at("op-1"), "regular:" + platform::sha256Hex("{}"));
    EXPECT_TRUE(snapshot->watchNodes.contains(".dudodozo-receipts"));
    EXPECT_FALSE(snapshot->watchNodes.contains(".dudodozo-receipts/op-1"));
    EXPECT_TRUE(snapshot->material.empty());
}

TEST(NativeDeckWatcherScanner, RefusedEntries) {
    struct Case {
        std::string name;
        std::function<void(ScanDeck&)> arrange;
        std::string path;
        EntryIssue issue;
        std::string detail;
    };
    const std::string realFile =
        " must be a real file or folder in this deck. Replace the link "
        "or special file, then reopen the deck.";
    const Case cases[] = {
        {"assets is a link",
         [](ScanDeck& d) {
             stdfs::create_directory(stdfs::path(d.root) / "elsewhere");
             stdfs::create_directory_symlink(stdfs::path(d.root) / "elsewhere",
                                             stdfs::path(d.root) / "assets");
         },
         "assets", EntryIssue::wrongKind(Required::directory, true),
         "\u201Cassets\u201D must be a real folder in this deck. Replace the link or file, then "
         "reopen the deck."},
        {"html link",
         [](ScanDeck& d) {
             d.write("target.txt");
             stdfs::create_symlink(stdfs::path(d.root) / "target.txt",
                                   stdfs::path(d.root) / "slides.html");
         },
         "slides.html", EntryIssue::wrongKind(Required::regularFile, true),
         "\u201Cslides.html\u201D" + realFile},
        {"pipe in the private folder",
         [](ScanDeck& d) {
             stdfs::create_directory(stdfs::path(d.root) / ".dudodozo");
             ::mkfifo((stdfs::path(d.root) / ".dudodozo" / "pipe").c_str(), 0600);
         },
         ".dudodozo/pipe", EntryIssue::wrongKind(Required::directory, false),
         "\u201C.dudodozo/pipe\u201D" + realFile},
        {"pipe named like material",
         [](ScanDeck& d) {
             stdfs::create_directory(stdfs::path(d.root) / ".dudodozo");
             ::mkfifo((stdfs::path(d.root) / ".dudodozo" / "pipe.json").c_str(), 0600);
         },
         ".dudodozo/pipe.json", EntryIssue::wrongKind(Required::regularFile, false),
         "\u201C.dudodozo/pipe.json\u201D" + realFile},
        {"receipt folder is a file", [](ScanDeck& d) { d.write(".dudodozo-receipts"); },
         ".dudodozo-receipts", EntryIssue::wrongKind(Required::directory, false),
         "\u201C.dudodozo-receipts\u201D must be a real folder in this deck. Restore this folder "
         "from a backup, then reopen the deck."},
        {"feedback-editable is a folder",
         [](ScanDeck& d) {
             stdfs::create_directories(stdfs::path(d.root) / ".dudodozo/feedback-editable.json");
         },
         ".dudodozo/feedback-editable.json", EntryIssue::wrongKind(Required::regularFile, false),
         "\u201C.dudodozo/feedback-editable.json\u201D must be a regular file in this deck. "
         "Restore this file from a backup, then reopen the deck."},
        {"stray receipt member", [](ScanDeck& d) { d.write(".dudodozo-receipts/a b"); },
         ".dudodozo-receipts/a b", EntryIssue::of(EntryIssue::Kind::unexpectedReceiptMember),
         "the receipt authority contains an unexpected member"},
        {"linked Finder file in the receipts",
         [](ScanDeck& d) {
             d.write(".dudodozo-receipts/op-1", "{}");
             stdfs::create_symlink("op-1", stdfs::path(d.root) / ".dudodozo-receipts/.DS_Store");
         },
         ".dudodozo-receipts/.DS_Store", EntryIssue::unsafeReceiptFinderMetadata(true),
         "receipt Finder metadata is not one safe regular file"},
        {"receipt member that is a folder",
         [](ScanDeck& d) {
             stdfs::create_directories(stdfs::path(d.root) / ".dudodozo-receipts/op-1");
         },
         ".dudodozo-receipts/op-1", EntryIssue::wrongKind(Required::regularFile, false),
         "a receipt authority member is not one regular file (fstatat found a present "
         "nonregular inode)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanDeck deck;
        deck.write("deck.html");
        c.arrange(deck);
        auto refused = deck.capture();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, IssueKind::unsafeKnownEntry);
        EXPECT_EQ(refused.error().relativePath, c.path);
        EXPECT_EQ(refused.error().issue, c.issue);
        EXPECT_EQ(refused.error().detail, c.detail);
        // A failed capture trusts nothing it learnt.
        EXPECT_EQ(deck.cache.size(), 0u);
    }
    // A link without an extension at the top level is neither material nor protected.
    ScanDeck deck;
    stdfs::create_symlink("/etc", stdfs::path(deck.root) / "shortcut");
    EXPECT_TRUE(deck.capture());
}

TEST(NativeDeckWatcherScanner, RootMustStayTheCanonicalFolder) {
    ScanDeck deck;
    deck.write("deck.html");
    auto wrong = NativeDeckWatcherScanner::capture(deck.root, NativeDeckWatcherRootIdentity{1, 2},
                                                   deck.cache);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, IssueKind::sourceDead);
    EXPECT_EQ(wrong.error().detail, "the canonical deck root identity changed");
    stdfs::create_directory_symlink(deck.root, deck.dir / "alias");
    auto alias =
        NativeDeckWatcherScanner::capture((deck.dir / "alias").string(), std::nullopt, deck.cache);
    ASSERT_FALSE(alias);
    EXPECT_EQ(alias.error().kind, IssueKind::sourceDead);
    auto missing =
        NativeDeckWatcherScanner::capture(deck.root + "/missing", std::nullopt, deck.cache);
    EXPECT_EQ(missing.error().detail,
              "the canonical deck root cannot be opened: No such file or directory");
}

TEST(NativeDeckWatcherScanner, UnchangedFilesAreNotReadAgain) {
    ScanDeck deck;
    deck.write("deck.html", std::string(10'000, 'a'));
    deck.write("notes.md", "notes");
    auto first = deck.capture();
    ASSERT_TRUE(first);
    EXPECT_EQ(deck.cache.readBytes(), 10'005u);
    // Files changed within the racy window are hashed again; after it their status is trusted.
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(deck.capture());
    const std::uint64_t settled = deck.cache.readBytes();
    auto again = deck.capture();
    ASSERT_TRUE(again);
    EXPECT_EQ(deck.cache.readBytes(), settled);
    EXPECT_EQ(*again, *first);

    // A same-size rewrite right after a capture is still seen.
    deck.write("notes.md", "NOTES");
    auto changed = deck.capture();
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->material.at("notes.md"), first->material.at("notes.md"));
    EXPECT_NE(changed->materialRevision, first->materialRevision);
    // A deleted file leaves the cache.
    stdfs::remove(stdfs::path(deck.root) / "notes.md");
    ASSERT_TRUE(deck.capture());
    EXPECT_FALSE(deck.cache.contains("notes.md"));
}

TEST(NativeDeckWatcherScanner, AFileWrittenWhileHashedIsRetried) {
    ScanDeck deck;
    deck.write("deck.html", std::string(8 << 20, 'a'));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::ofstream out(stdfs::path(deck.root) / "deck.html", std::ios::app);
        while (!stop) {
            out << 'b';
            out.flush();
        }
    });
    bool sawRetry = false;
    for (int i = 0; i < 50 && !sawRetry; ++i) {
        auto snapshot = deck.capture();
        if (!snapshot) {
            EXPECT_EQ(snapshot.error().kind, IssueKind::retry);
            EXPECT_FALSE(deck.cache.contains("deck.html"));
            sawRetry = snapshot.error().detail == "deck.html changed while reading" ||
                       snapshot.error().detail == "deck.html changed before reading";
        }
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(sawRetry);
}

TEST(NativeDeckWatcherDigestCache, EvictsTheLeastRecentlyStoredAndDistrustsFreshFiles) {
    NativeDeckWatcherDigestCache cache;
    NativeDeckWatcherDigestCache::Identity old;
    old.changed = {1'000'000'000, 0};
    for (int i = 0; i < 513; ++i)
        cache.store("f" + std::to_string(i), old, "regular:x");
    EXPECT_EQ(cache.size(), 512u);
    EXPECT_FALSE(cache.contains("f0"));
    EXPECT_EQ(cache.signature("f1", old), std::optional<std::string>("regular:x"));
    NativeDeckWatcherDigestCache::Identity other = old;
    other.size = 9;
    EXPECT_EQ(cache.signature("f2", other), std::nullopt);
    EXPECT_FALSE(cache.contains("f2"));

    NativeDeckWatcherDigestCache::Identity fresh;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    fresh.changed = {now / 1'000'000'000, now % 1'000'000'000};
    cache.store("fresh", fresh, "regular:y");
    EXPECT_EQ(cache.signature("fresh", fresh), std::nullopt);
}

}  // namespace
}  // namespace dudodozo

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "store/StoreTestSupport.h"
#include "store/deck/DeckVolumeSupport.h"

namespace dudodozo {
namespace {

using storetest::Deck;
using storetest::exactOf;
using storetest::modeOf;
using storetest::rootOf;
using storetest::sha;
using M = FileStore::FileMutation;
using P = FileStore::WritePrecondition;
namespace stdfs = std::filesystem;

const std::string kTx = "0b7f3c1e-2f4a-4d55-9a0e-1c2b3d4e5f60";

platform::Bytes bytes(const std::string& text) {
    return platform::toBytes(text);
}

// Only the deck's own files remain: no journal, candidate, stage file or tombstone.
void expectNoEvidence(const Deck& deck) {
    for (const auto& entry : stdfs::recursive_directory_iterator(deck.root)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".dudodozo-")) << entry.path();
    }
}

TEST(FileStoreMutate, LandsAMultiFileWriteAndRetiresItsJournal) {
    Deck deck;
    deck.write("old.txt", "old");
    deck.write("notes.md", "v1");
    auto outcome = FileStore::mutate(
        {.deckPath = deck.path(),
         .mutations = {{"deck.html", M::write(bytes("<html>new</html>"))},
                       {"assets/pic.png", M::write(bytes("png"))},
                       {"old.txt", M::delete_()},
                       {"notes.md", M::write(bytes("v2"), 0600)}},
         .message = "edit",
         .preconditions = {{"deck.html", exactOf(deck / "deck.html", "<html>deck</html>")},
                           {"old.txt", exactOf(deck / "old.txt", "old")},
                           {"assets/pic.png", P::absent()}}});
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.source, FileStore::SourceState::saved);
    EXPECT_EQ(outcome.wrote,
              (std::vector<std::string>{"assets/pic.png", "deck.html", "notes.md", "old.txt"}));
    EXPECT_EQ(outcome.history, FileStore::HistoryState::disabled);
    EXPECT_EQ(outcome.historyReason, "no-git");
    EXPECT_EQ(deck.read("deck.html"), "<html>new</html>");
    EXPECT_EQ(deck.read("assets/pic.png"), "png");
    EXPECT_EQ(deck.read("notes.md"), "v2");
    EXPECT_EQ(modeOf(deck / "notes.md"), 0600u);
    EXPECT_FALSE(deck.exists("old.txt"));
    expectNoEvidence(deck);
}

TEST(FileStoreMutate, ApplyWritesTexts) {
    Deck deck;
    auto outcome = FileStore::apply(deck.path(), {{"a.md", "A"}, {"b.md", "B"}}, "m", false);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.historyReason, "manual");
    EXPECT_EQ(deck.read("a.md"), "A");
    expectNoEvidence(deck);
}

TEST(FileStoreMutate, EmptySetReportsTheHistoryDecision) {
    Deck deck;
    auto manual = FileStore::mutate(
        {.deckPath = deck.path(), .mutations = {}, .message = "m", .commit = false});
    EXPECT_EQ(manual.source, FileStore::SourceState::saved);
    EXPECT_EQ(manual.history, FileStore::HistoryState::disabled);
    EXPECT_EQ(manual.historyReason, "manual");
    EXPECT_FALSE(manual.committed);
    EXPECT_TRUE(manual.wrote.empty());
    deck.write("deck.config.json", R"({"git":{"enabled":false}})");
    EXPECT_EQ(
        FileStore::mutate({.deckPath = deck.path(), .mutations = {}, .message = "m"}).historyReason,
        "git-off");
    deck.write("deck.config.json", R"({"git":{"enabled":"yes"}})");
    EXPECT_EQ(
        FileStore::mutate({.deckPath = deck.path(), .mutations = {}, .message = "m"}).historyReason,
        "git-policy-unavailable");
}

TEST(FileStoreMutate, RefusalsBeforeAnythingIsWritten) {
    Deck deck;
    const auto root = rootOf(deck.root);
    const std::string upper = std::string(64, 'A');
    struct Case {
        std::string name;
        std::function<FileStore::Outcome()> run;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"store entry",
         [&] {
             return FileStore::mutate({.deckPath = deck.path(),
                                       .mutations = {{".dudodozo-journal", M::write(bytes("x"))}},
                                       .message = "m"});
         },
         "unsafe mutation path or precondition"},
        {"permissions 0o1000",
         [&] {
             return FileStore::mutate({.deckPath = deck.path(),
                                       .mutations = {{"a", M::write(bytes("x"), 01000)}},
                                       .message = "m"});
         },
         "unsafe mutation path or precondition"},
        {"upper-case digest",
         [&] {
             return FileStore::mutate({.deckPath = deck.path(),
                                       .mutations = {{"deck.html", M::write(bytes("x"))}},
                                       .message = "m",
                                       .preconditions = {{"deck.html", P::exact(1, 2, upper)}}});
         },
         "unsafe mutation path or precondition"},
        {".tmp-write twin",
         [&] {
             return FileStore::mutate(
                 {.deckPath = deck.path(),
                  .mutations = {{"a", M::write(bytes("x"))}, {"a.tmp-write", M::write(bytes("y"))}},
                  .message = "m"});
         },
         "mutation candidate collides with a destination"},
        {"delete without precondition",
         [&] {
             return FileStore::mutate({.deckPath = deck.path(),
                                       .mutations = {{"deck.html", M::delete_()}},
                                       .message = "m"});
         },
         "delete requires an exact predecessor"},
        {"delete with absent",
         [&] {
             return FileStore::mutate({.deckPath = deck.path(),
                                       .mutations = {{"deck.html", M::delete_()}},
                                       .message = "m",
                                       .preconditions = {{"deck.html", P::absent()}}});
         },
         "delete requires an exact predecessor"},
        {"upper-case transaction",
         [&] {
             return FileStore::mutate(
                 {.deckPath = deck.path(),
                  .mutations = {{"a", M::write(bytes("x"))}},
                  .message = "m",
                  .transactionID = std::string("0B7F3C1E-2F4A-4D55-9A0E-1C2B3D4E5F60")});
         },
         "invalid mutation transaction id"},
        {"other root",
         [&] {
             return FileStore::mutate(
                 {.deckPath = deck.path(),
                  .mutations = {{"a", M::write(bytes("x"))}},
                  .message = "m",
                  .expectedRoot = FileStore::StableRootIdentity{root.device, root.inode + 1}});
         },
         "mutation root authority changed"},
        {"winner without exact",
         [&] {
             return FileStore::mutate({.deckPath = deck.path(),
                                       .mutations = {{"a", M::write(bytes("x"))}},
                                       .message = "m",
                                       .sourceTopology = FileStore::SourceTopology{
                                           root.device, root.inode, "deck.html"}});
         },
         "write precondition refused"},
        {"stale predecessor",
         [&] {
             return FileStore::mutate(
                 {.deckPath = deck.path(),
                  .mutations = {{"deck.html", M::write(bytes("x"))}},
                  .message = "m",
                  .preconditions = {
                      {"deck.html", P::exact(root.device, 1, std::string(64, 'a'))}}});
         },
         "write precondition changed during staging"},
        {"folder that may not be created",
         [&] {
             return FileStore::mutate({.deckPath = deck.path(),
                                       .mutations = {{"images/a.png", M::write(bytes("x"))}},
                                       .message = "m"});
         },
         "mutation parent authority is unavailable"},
        {"handoff without a proven operation",
         [&] {
             FileStore::OperationHandoffRequest request{
                 {kTx, root.device, root.inode, 1, 2, 3, 4, std::string(64, 'e')},
                 FileStore::OperationHandoffPhase::source,
                 {}};
             return FileStore::mutate({.deckPath = deck.path(),
                                       .mutations = {{"a", M::write(bytes("x"))}},
                                       .message = "m",
                                       .transactionID = kTx,
                                       .operationHandoff = request});
         },
         "operation handoff authority changed"},
    };
    for (const Case& c : cases) {
        auto outcome = c.run();
        EXPECT_EQ(outcome.error, c.error) << c.name;
        EXPECT_EQ(outcome.source, FileStore::SourceState::refused) << c.name;
        EXPECT_EQ(outcome.historyReason, "source-refused") << c.name;
        EXPECT_TRUE(outcome.wrote.empty()) << c.name;
    }
    EXPECT_EQ(deck.read("deck.html"), "<html>deck</html>");
    EXPECT_FALSE(deck.exists("a"));
    expectNoEvidence(deck);
}

TEST(FileStoreMutate, RefusesADriveThatCannotSave) {
    Deck deck;
    std::string reported;
    DeckVolumeSupport::setRefusalObserver([&](const std::string& path) { reported = path; });
    DeckVolumeSupport::setReadOnly(deck.path(), true);
    auto outcome = FileStore::apply(deck.path(), {{"a.md", "A"}}, "m", true);
    DeckVolumeSupport::resetForTesting();
    EXPECT_EQ(outcome.error, "this drive can't save deck changes");
    EXPECT_EQ(reported, deck.path());
    EXPECT_FALSE(deck.exists("a.md"));
}

TEST(FileStoreMutate, PrivateFeedbackIsWrittenOwnerOnlyOutsideGit) {
    Deck deck;
    const std::string round = ".dudodozo/sent/r-12345678-1234-1234-1234-123456789abc";
    auto outcome = FileStore::apply(
        deck.path(), {{round + "/manifest.json", "{}"}, {"feedback/open.md", "- x"}}, "send", true);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(modeOf(deck / (round + "/manifest.json")), 0600u);
    EXPECT_EQ(modeOf(deck / round), 0700u);
    EXPECT_EQ(modeOf(deck / ".dudodozo"), 0700u);
    EXPECT_EQ(modeOf(deck / "feedback/open.md"), 0600u);

    // When the exclusions cannot be established (a .git reached through a link): nothing
    // private moves.
    Deck gitDeck;
    stdfs::create_directories(gitDeck.tmp.path() / "elsewhere.git");
    stdfs::create_directory_symlink(gitDeck.tmp.path() / "elsewhere.git", gitDeck / ".git");
    auto refused = FileStore::apply(gitDeck.path(), {{"feedback/open.md", "- x"}}, "send", true);
    EXPECT_EQ(refused.error, "private feedback Git exclusions could not be established");
    EXPECT_FALSE(gitDeck.exists("feedback"));
    // Ordinary files still land; such a deck has no git of its own for history.
    auto ordinary = FileStore::apply(gitDeck.path(), {{"notes.md", "n"}}, "m", true);
    EXPECT_FALSE(ordinary.error);
    EXPECT_EQ(ordinary.historyReason, "no-git");
}

TEST(FileStoreMutate, ExpectedAbsentTargetCreatedByAnotherWriterIsCancelled) {
    Deck deck;
    // The target appears after the preconditions were judged: simulate by creating it between
    // capture and write with a precondition that was already absent, then by a second write.
    deck.write("new.txt", "someone else's");
    auto outcome = FileStore::mutate({.deckPath = deck.path(),
                                      .mutations = {{"new.txt", M::write(bytes("mine"))}},
                                      .message = "m",
                                      .preconditions = {{"new.txt", P::absent()}}});
    EXPECT_EQ(outcome.error, "write precondition changed during staging");
    EXPECT_EQ(deck.read("new.txt"), "someone else's");
    expectNoEvidence(deck);
}

TEST(FileStoreMutate, SourceTopologyMustStillSelectItsWinner) {
    Deck deck;
    const auto root = rootOf(deck.root);
    FileStore::SourceTopology topology{root.device, root.inode, "deck.html"};
    auto ok = FileStore::mutate(
        {.deckPath = deck.path(),
         .mutations = {{"deck.html", M::write(bytes("v2"))}},
         .message = "m",
         .preconditions = {{"deck.html", exactOf(deck / "deck.html", "<html>deck</html>")}},
         .sourceTopology = topology});
    ASSERT_FALSE(ok.error) << *ok.error;
    EXPECT_EQ(deck.read("deck.html"), "v2");
    expectNoEvidence(deck);
}

}  // namespace
}  // namespace dudodozo

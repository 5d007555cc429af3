#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;
using testing::TempDir;

const std::string kTransaction = "native-deck-0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUnverified =
    "corvantis couldn\u2019t verify a pending setup record. Keep its files unchanged and restart "
    "corvantis before trying again.";

class JournalFile : public ::testing::Test {
  protected:
    void SetUp() override {
        parent_ = testing::openTestParent(tmp_.path());
        path_ = childPath(parent_.identity.path, journalLeaf(kTransaction));
    }

    Journal preparing() const {
        Journal journal;
        journal.transaction = kTransaction;
        journal.parent = parent_.identity;
        journal.registryPath = registry_;
        journal.slug = "team";
        journal.stageLeaf = stageLeaf(kTransaction);
        journal.destinationLeaf = "team";
        journal.deckDevice = 1;
        journal.deckInode = 2;
        return journal;
    }

    Journal ready() const {
        Journal journal = preparing();
        journal.phase = "ready";
        journal.history = NativeDeckInitialHistory::git;
        journal.exactPaths = {"assets/a.png", "deck.html"};
        journal.durableTree = {
            {".git", "git-directory", 0755, {}, {}},
            {"assets", "directory", 0755, {}, {}},
            {"assets/a.png", "file", 0644, 1, std::string(64, '0')},
            {"deck.html", "file", 0644, 2, std::string(64, 'f')},
        };
        return journal;
    }

    std::vector<std::string> names() const { return testing::entryNames(tmp_.path()); }

    TempDir tmp_;
    OpenParent parent_;
    std::string path_;
    std::string registry_ = "/home/u/.dudodozo-registry.json";
};

TEST_F(JournalFile, WritesReplacesReadsAndRetires) {
    Journal first = preparing();
    ASSERT_EQ(writeJournal(first, path_, parent_.fd()), JournalWriteOutcome::durable);
    EXPECT_EQ(names(), std::vector<std::string>{journalLeaf(kTransaction)});
    EXPECT_EQ(std::filesystem::status(path_).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto evidence = readJournalEvidence(path_, parent_);
    ASSERT_TRUE(evidence) << evidence.error().description();
    EXPECT_EQ(evidence->journal, first);
    EXPECT_EQ(evidence->identity.size, std::filesystem::file_size(path_));
    EXPECT_EQ(evidence->identity.sha256.size(), 64u);

    Journal second = ready();
    ASSERT_EQ(writeJournal(second, path_, parent_.fd()), JournalWriteOutcome::durable);
    EXPECT_EQ(readJournalEvidence(path_, parent_)->journal, second);
    EXPECT_EQ(names().size(), 1u);

    ASSERT_EQ(retireJournal(path_, parent_.fd()), JournalWriteOutcome::durable);
    EXPECT_TRUE(names().empty());
    // Already gone counts as retired.
    EXPECT_EQ(retireJournal(path_, parent_.fd()), JournalWriteOutcome::durable);
}

TEST_F(JournalFile, AFailedRenameKeepsTheFormerJournalAndNoCandidate) {
    const std::string blocked = childPath(parent_.identity.path, journalLeaf(kTransaction));
    testing::writeFile(std::filesystem::path(blocked) / "occupant", "x");
    auto written = writeJournal(preparing(), path_, parent_.fd());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().text.starts_with("cannot publish the publication journal: "));
    EXPECT_EQ(names(), std::vector<std::string>{journalLeaf(kTransaction)});
}

TEST_F(JournalFile, TheLargestRecordIsStoredAndReadBack) {
    Journal journal = preparing();
    journal.webLLMMessage = "";
    std::size_t base = encodedJournal(journal)->size() - 1;
    journal.webLLMMessage = std::string(16'777'215 - base, 'm');
    auto bytes = encodedJournal(journal);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 16'777'216u);
    ASSERT_TRUE(writeJournal(journal, path_, parent_.fd()));
    EXPECT_EQ(readJournalEvidence(path_, parent_)->journal, journal);

    journal.webLLMMessage->push_back('m');
    auto refused = writeJournal(journal, path_, parent_.fd());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, NativeDeckLifecycleFailure::Kind::publication);
    EXPECT_TRUE(
        refused.error().text.starts_with("corvantis couldn\u2019t write the pending setup"));
}

TEST_F(JournalFile, RefusesJournalsThatAreNotOnePrivateFile) {
    const std::string leaf = journalLeaf(kTransaction);
    auto refusal = NativeDeckLifecycleFailure::recovery(kUnverified);
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"second link", [&] { ::link(path_.c_str(), (tmp_.path() / "other").c_str()); }},
        {"group-writable", [&] { testing::setMode(path_, 0620); }},
        {"another owner", [&] { ASSERT_EQ(::chown(path_.c_str(), 1, 1), 0); }},
        {"empty", [&] { std::filesystem::resize_file(path_, 0); }},
        {"not JSON", [&] { testing::writeFile(path_, "{\n", 0600); }},
        {"symbolic link",
         [&] {
             std::filesystem::rename(path_, tmp_.path() / "target");
             std::filesystem::create_symlink(tmp_.path() / "target", path_);
         }},
    };
    for (const Case& c : cases) {
        for (const auto& name : names())
            std::filesystem::remove(tmp_.path() / name);
        ASSERT_TRUE(writeJournal(preparing(), path_, parent_.fd()));
        c.spoil();
        auto read = readJournalEvidence(path_, parent_);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), refusal) << c.name;
    }
    // A journal that names another parent, or is looked for outside this one.
    for (const auto& name : names())
        std::filesystem::remove(tmp_.path() / name);
    Journal elsewhere = preparing();
    elsewhere.parent.inode += 1;
    ASSERT_TRUE(writeJournal(elsewhere, path_, parent_.fd()));
    EXPECT_EQ(readJournalEvidence(path_, parent_).error(), refusal);
    EXPECT_EQ(readJournalEvidence("/elsewhere/" + leaf, parent_).error(), refusal);
}

TEST_F(JournalFile, ValidatesTheRecordAgainstItsParentAndRegistry) {
    const std::string cannotCheck =
        "The saved deck setup could not be checked. Restore its original folder and restart "
        "corvantis.";
    const std::string inconsistent = "The unfinished deck setup record is inconsistent.";
    const std::string invalidList =
        "The saved deck setup has an invalid file list. Its files were not changed; restore the "
        "original folder and restart corvantis.";
    EXPECT_TRUE(validatePublicationJournal(preparing(), path_, parent_.identity, registry_));
    EXPECT_TRUE(validatePublicationJournal(ready(), path_, parent_.identity, registry_));

    struct Case {
        const char* name;
        std::function<void(Journal&)> change;
        std::string refusal;
        bool fromReady = true;
    };
    const std::vector<Case> cases = {
        {"schema", [](Journal& j) { j.schema = 3; }, cannotCheck},
        {"registry", [](Journal& j) { j.registryPath = "/other/registry.json"; }, cannotCheck},
        {"stage leaf", [](Journal& j) { j.stageLeaf += "x"; }, cannotCheck},
        {"transaction",
         [](Journal& j) {
             j.transaction = "native-deck-1f8fad5b-d9cb-469f-a165-70867728950e";
             j.stageLeaf = stageLeaf(j.transaction);
         },
         cannotCheck},
        {"inode", [](Journal& j) { j.deckInode = 0; }, cannotCheck},
        {"phase", [](Journal& j) { j.phase = "landed"; }, cannotCheck},
        {"diagnostic", [](Journal& j) { j.historyDiagnostic = std::string(4001, 'd'); },
         cannotCheck},
        {"slug", [](Journal& j) { j.slug = "Team"; }, cannotCheck},
        {"preparing lists", [](Journal& j) { j.exactPaths = {"deck.html"}; }, inconsistent, false},
        {"history running", [](Journal& j) { j.historyMayBeRunning = true; }, invalidList},
        {"tree order", [](Journal& j) { std::swap(j.durableTree[1], j.durableTree[2]); },
         invalidList},
        {"tree duplicate", [](Journal& j) { j.durableTree[1] = j.durableTree[0]; }, invalidList},
        {"upper-case digest", [](Journal& j) { j.durableTree[3].sha256 = std::string(64, 'F'); },
         invalidList},
        {"directory size", [](Journal& j) { j.durableTree[1].size = 0; }, invalidList},
        {"git-directory elsewhere", [](Journal& j) { j.durableTree[1].kind = "git-directory"; },
         invalidList},
        {"unknown kind", [](Journal& j) { j.durableTree[1].kind = "link"; }, invalidList},
        {"exact path not a file", [](Journal& j) { j.exactPaths = {"assets"}; }, invalidList},
        {"exact path in .git",
         [](Journal& j) {
             j.exactPaths = {"assets/.git/x"};
             j.durableTree.push_back({"assets/.git/x", "file", 0644, 1, std::string(64, '1')});
             std::swap(j.durableTree[3], j.durableTree[4]);
         },
         invalidList},
        {"mode", [](Journal& j) { j.durableTree[3].mode = 0664; }, invalidList},
        {"no exact paths", [](Journal& j) { j.exactPaths.clear(); }, invalidList},
    };
    for (const Case& c : cases) {
        Journal journal = c.fromReady ? ready() : preparing();
        c.change(journal);
        auto verdict = validatePublicationJournal(journal, path_, parent_.identity, registry_);
        ASSERT_FALSE(verdict) << c.name;
        EXPECT_EQ(verdict.error(), NativeDeckLifecycleFailure::recovery(c.refusal)) << c.name;
    }
    // A journal file named for another transaction.
    auto misnamed = validatePublicationJournal(
        ready(), childPath(parent_.identity.path, journalLeaf("native-deck-x")), parent_.identity,
        registry_);
    EXPECT_EQ(misnamed.error(), NativeDeckLifecycleFailure::recovery(cannotCheck));
}

TEST(NativeDeckLifecyclePaths, SafeRelativePaths) {
    for (const char* good : {"deck.html", "assets/a.png", "..hidden/x", "a/...", "a b/c"})
        EXPECT_TRUE(safeRelativePath(good)) << good;
    for (const std::string& bad : std::vector<std::string>{
             "", "/abs", "a//b", "a/", "./a", "a/../b", "..", "a\\b", std::string("a\0b", 3)})
        EXPECT_FALSE(safeRelativePath(bad)) << bad;
    EXPECT_TRUE(safeLeaf("deck"));
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0", 2)})
        EXPECT_FALSE(safeLeaf(bad)) << bad;
}

}  // namespace
}  // namespace dudodozo

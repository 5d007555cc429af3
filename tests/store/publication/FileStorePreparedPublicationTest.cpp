#include <gtest/gtest.h>

#include "store/GitFixture.h"
#include "store/HandoffTestSupport.h"
#include "store/transaction/FileStorePreparedInternal.h"
#include "support/CrashHarness.h"

namespace dudodozo {
namespace {

using namespace storetest;
using testing::ChildEnding;
using State = FileStore::HistoryState;
using Files = std::map<std::string, std::string>;

const std::string kPrecondition(64, 'c');

struct Export {
    Deck deck;
    // Writes a candidate next to its destination and answers the files map entry.
    std::pair<std::string, std::string> candidate(const std::string& destination,
                                                  const std::string& text,
                                                  const std::string& name = "") {
        auto slash = destination.rfind('/');
        std::string folder = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
        std::string leaf = name.empty() ? ".candidate-" + destination.substr(folder.size()) : name;
        deck.write(folder + leaf, text);
        return {destination, (deck / (folder + leaf)).string()};
    }
    FileStore::Outcome publish(const Files& files, std::optional<std::string> precondition = {},
                               const std::string& message = "dudodozo: export presented") {
        return FileStore::publishPrepared(deck.path(), files, message, true, precondition);
    }
};

// Runs git with empty global settings and no system settings.
class PreparedPublicationGit : public testing::GitTest {};

TEST(PreparedPublication, EmptyPublicationAndCandidateChecks) {
    Export e;
    auto empty = e.publish({});
    EXPECT_EQ(empty.source, FileStore::SourceState::saved);
    EXPECT_EQ(empty.historyReason, "no-git");

    e.deck.write("other/c.html", "x");
    e.deck.write(".c.html", "c");
    // A folder of the deck that is a link to a folder outside it.
    testing::TempDir outside{"outside"};
    testing::writeText(outside.path() / "c.html", "x");
    stdfs::create_directory_symlink(outside.path(), e.deck / "linked");
    struct Case {
        Files files;
        std::string error;
    };
    const std::string out = (e.deck / "other/c.html").string();
    const Case cases[] = {
        {{{"../up.html", out}}, "unsafe prepared destination ../up.html"},
        {{{"deck-presented.html", "relative.html"}},
         "prepared candidate for deck-presented.html is not a file URL"},
        {{{"deck-presented.html", out}},
         "prepared candidate for deck-presented.html is outside its destination parent"},
        {{{"deck-presented.html", (e.deck / "deck-presented.html").string()}},
         "prepared candidate for deck-presented.html has an unsafe identity"},
        {{{"deck-presented.html", (e.deck / ".dudodozo-journal").string()}},
         "prepared candidate for deck-presented.html has an unsafe identity"},
        {{{"deck-presented.html", (e.deck / "gone.html").string()}},
         "prepared candidate for deck-presented.html is missing"},
        {{{"/tmp/abs.html", out}}, "unsafe prepared destination /tmp/abs.html"},
        {{{"linked/x.html", (outside.path() / "c.html").string()}},
         "prepared candidate for linked/x.html is outside its destination parent"},
        // A candidate that is another destination, or serves two destinations.
        {{{"a.html", (e.deck / "b.html").string()}, {"b.html", (e.deck / ".c.html").string()}},
         "prepared candidate for a.html has an unsafe identity"},
        {{{"a.html", (e.deck / ".c.html").string()}, {"b.html", (e.deck / ".c.html").string()}},
         "prepared candidate for b.html has an unsafe identity"},
    };
    for (const auto& c : cases) {
        auto outcome = e.publish(c.files);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(outcome.wrote.empty());
        EXPECT_EQ(outcome.historyReason, "source-refused");
        EXPECT_FALSE(e.deck.exists(".dudodozo-journal"));
    }
    auto [dest, path] = e.candidate("deck-presented.html", "p");
    EXPECT_EQ(e.publish({{dest, path}}, std::string(63, 'c')).error,
              "prepared recovery precondition is invalid");
    EXPECT_EQ(e.publish({{dest, path}}, std::string(63, 'c') + "C").error,
              "prepared recovery precondition is invalid");
}

TEST(PreparedPublication, LandsEveryCandidateInOrder) {
    Export e;
    e.deck.write("deck-handout.html", "old handout");
    Files files = {e.candidate("deck-handout.html", "handout"),
                   e.candidate("deck-presented.html", "presented")};
    auto outcome = e.publish(files);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.wrote,
              (std::vector<std::string>{"deck-handout.html", "deck-presented.html"}));
    EXPECT_EQ(e.deck.read("deck-handout.html"), "handout");
    EXPECT_EQ(e.deck.read("deck-presented.html"), "presented");
    EXPECT_FALSE(e.deck.exists(".candidate-deck-handout.html"));
    EXPECT_FALSE(e.deck.exists(".dudodozo-journal"));
    EXPECT_EQ(outcome.historyReason, "no-git");
}

TEST(PreparedPublication, FailedSecondLandingKeepsTheJournalForRecovery) {
    Export e;
    Files files = {e.candidate("a.html", "a"), e.candidate("b.html", "b")};
    // A folder with content cannot be replaced by a file.
    e.deck.write("b.html/inside.txt", "i");
    auto outcome = e.publish(files);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->starts_with("land b.html: ")) << *outcome.error;
    EXPECT_EQ(outcome.wrote, std::vector<std::string>{"a.html"});
    EXPECT_EQ(outcome.source, FileStore::SourceState::refused);
    EXPECT_EQ(outcome.history, State::pending);
    EXPECT_EQ(outcome.historyReason, "transaction-recovery");
    EXPECT_EQ(e.deck.read("a.html"), "a");
    EXPECT_TRUE(e.deck.exists(".dudodozo-journal"));
    // Recovery lands the rest once the obstacle is gone.
    EXPECT_FALSE(
        FileStore::recoverTransaction(e.deck.path(), std::nullopt, std::nullopt).completed);
    stdfs::remove_all(e.deck / "b.html");
    auto recovery = FileStore::recoverTransaction(e.deck.path(), std::nullopt, std::nullopt);
    EXPECT_TRUE(recovery.completed) << recovery.error.value_or("");
    EXPECT_EQ(e.deck.read("b.html"), "b");
    EXPECT_FALSE(e.deck.exists(".dudodozo-journal"));
}

TEST(PreparedPublication, VersionThreeKeepsTheVisiblePreviousExport) {
    Export e;
    e.deck.write("exports/Deck.PDF", "old pdf");
    e.deck.write("exports/notes.txt", "old notes");
    Files files = {e.candidate("exports/Deck.PDF", "new pdf"),
                   e.candidate("exports/notes.txt", "new notes")};
    auto outcome = e.publish(files, kPrecondition);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(e.deck.read("exports/Deck.PDF"), "new pdf");
    const std::string visible = "exports/Deck-previous-" + sha("old pdf").substr(0, 12) + ".pdf";
    EXPECT_EQ(e.deck.read(visible), "old pdf");
    // No previous copy for other files, and every claimed backup retired.
    for (const auto& entry : stdfs::directory_iterator(e.deck / "exports")) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".dudodozo-export-prior-")) << name;
        EXPECT_FALSE(name.starts_with("notes-previous-")) << name;
    }
    EXPECT_FALSE(e.deck.exists(".dudodozo-journal"));

    stdfs::create_directories(e.deck / "exports" / "folder.pdf");
    auto refused = e.publish({e.candidate("exports/folder.pdf", "x")}, kPrecondition);
    EXPECT_EQ(refused.error, "prepared destination exports/folder.pdf is not a regular file");
}

TEST(PreparedPublication, PreviousVersionNameAlreadyTaken) {
    Deck deck;
    deck.write("a.pdf", "0123456789");
    const std::string digest = sha("0123456789");
    const std::string visible = "a-previous-" + digest.substr(0, 12) + ".pdf";
    auto preserve = [&] {
        std::lock_guard hold(FileStore::storeLock());
        return FileStore::preservePriorExportVersion((deck / "a.pdf").string(), deck.path(),
                                                     visible, digest);
    };
    // An interrupted earlier copy (a strict prefix) is replaced in place.
    deck.write(visible, "01234");
    EXPECT_EQ(preserve(), std::nullopt);
    EXPECT_EQ(deck.read(visible), "0123456789");
    // The same content is kept as it is.
    EXPECT_EQ(preserve(), std::nullopt);
    // An unrelated file is moved to a keep name.
    stdfs::remove(deck / visible);
    deck.write(visible, "unrelated!!");
    EXPECT_EQ(preserve(), std::nullopt);
    EXPECT_EQ(deck.read(visible), "0123456789");
    int kept = 0;
    for (const auto& entry : stdfs::directory_iterator(deck.root)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("a-previous-" + digest.substr(0, 12) + "-kept-")) {
            ++kept;
            EXPECT_EQ(testing::readText(entry.path()), "unrelated!!");
        }
        EXPECT_FALSE(name.starts_with(".dudodozo-previous-"));
    }
    EXPECT_EQ(kept, 1);
}

TEST_F(PreparedPublicationGit, RecoveryWithoutHistoryIdentifierSettlesOnceHistoryIsOn) {
    // Published while the deck had no git, so the journal names no history identifier. Crash
    // right after landing, then the deck becomes a repository: recovery must still settle instead
    // of asking on every attempt for an identifier it can never get.
    std::uint64_t steps = 0;
    {
        Export e;
        auto counted = testing::countMutatingCalls(
            [&] { return !e.publish({e.candidate("deck-presented.html", "new")}).error; });
        ASSERT_TRUE(counted);
        steps = *counted;
    }
    bool reached = false;
    for (std::uint64_t n = 1; n <= steps && !reached; ++n) {
        Export e;
        auto files = Files{e.candidate("deck-presented.html", "new")};
        auto child = testing::runCrashingBefore(n, [&] { return !e.publish(files).error; });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint);
        if (!e.deck.exists(".dudodozo-journal") || !e.deck.exists("deck-presented.html") ||
            e.deck.read("deck-presented.html") != "new") {
            continue;
        }
        reached = true;
        git(e.deck.root, {"init", "-q", "-b", "main"});
        auto recovery = FileStore::recoverTransaction(e.deck.path(), std::nullopt, std::nullopt);
        EXPECT_TRUE(recovery.completed) << recovery.error.value_or("");
        EXPECT_FALSE(e.deck.exists(".dudodozo-journal"));
    }
    EXPECT_TRUE(reached);
}

TEST_F(PreparedPublicationGit, ChecksInExactlyTheDestinations) {
    Export e;
    git(e.deck.root, {"init", "-q", "-b", "main"});
    e.deck.write("deck.pdf", "old pdf");
    e.deck.write("unrelated.txt", "not part of the export");
    auto outcome = e.publish({e.candidate("deck.pdf", "new pdf"), e.candidate("notes.html", "n")},
                             kPrecondition);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.history, State::recorded);
    EXPECT_TRUE(outcome.committed);
    ASSERT_TRUE(outcome.historyHead);
    EXPECT_EQ(git(e.deck.root, {"rev-parse", "HEAD"}), *outcome.historyHead + "\n");
    EXPECT_EQ(git(e.deck.root, {"show", "--name-only", "--format=%s", "HEAD"}),
              "dudodozo: export presented\n\ndeck.pdf\nnotes.html\n");
    EXPECT_EQ(git(e.deck.root, {"show", "HEAD:deck.pdf"}), "new pdf");
    EXPECT_FALSE(e.deck.exists(".dudodozo-journal"));
}

// A version-3 export on a git deck crashed at every step. Wherever the crash falls, recovery
// and the pending-history retry leave git's HEAD holding exactly what the deck holds; a crash
// after the history record became durable is finished from that record alone, without the
// caller's authorization.
TEST_F(PreparedPublicationGit, CrashOnAGitDeckLeavesHistoryMatchingTheDeck) {
    auto fixture = [&](Export& e) {
        git(e.deck.root, {"init", "-q", "-b", "main"});
        e.deck.write("deck.pptx", "old");
        git(e.deck.root, {"add", "deck.pptx"});
        git(e.deck.root, {"commit", "-q", "-m", "start"});
        return Files{e.candidate("deck.pptx", "new"), e.candidate("deck-handout.html", "h")};
    };
    auto run = [&](Export& e, const Files& files) {
        return !e.publish(files, kPrecondition, "dudodozo: export pptx").error;
    };
    std::uint64_t steps = 0;
    {
        Export e;
        auto files = fixture(e);
        auto counted = testing::countMutatingCalls([&] { return run(e, files); });
        ASSERT_TRUE(counted) << counted.error();
        steps = *counted;
    }
    int ownedByHistory = 0;
    for (std::uint64_t n = 1; n <= steps; ++n) {
        Export e;
        auto files = fixture(e);
        auto child = testing::runCrashingBefore(n, [&] { return run(e, files); });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << n;
        const bool journaled = e.deck.exists(".dudodozo-journal");
        auto recovery = FileStore::recoverTransaction(e.deck.path(), std::nullopt, std::nullopt);
        if (journaled && recovery.completed) ++ownedByHistory;
        if (!recovery.completed) {
            recovery = FileStore::recoverTransaction(e.deck.path(), kPrecondition, std::nullopt);
        }
        ASSERT_TRUE(recovery.completed) << n << ": " << recovery.error.value_or("");
        EXPECT_TRUE(FileStore::retryPendingHistory(e.deck.path(), true).empty()) << n;
        EXPECT_TRUE(FileStore::readingUnderStoreLock([&] {
                        return FileStore::pendingHistoryRecords(e.deck.path(), nullptr);
                    }).records.empty())
            << n;
        const std::string pptx = e.deck.read("deck.pptx");
        EXPECT_TRUE(pptx == "old" || pptx == "new") << n;
        EXPECT_EQ(git(e.deck.root, {"show", "HEAD:deck.pptx"}), pptx) << n;
        const bool handout = e.deck.exists("deck-handout.html");
        EXPECT_EQ(gitStatus(e.deck.root, {"cat-file", "-e", "HEAD:deck-handout.html"}) == 0,
                  handout)
            << n;
    }
    EXPECT_GT(ownedByHistory, 0);
}

// A present prior row for a backup in the deck folder, claimed for the file there now.
platform::Json claimedRow(const Deck& deck, const std::string& leaf, const std::string& text) {
    auto root = rootOf(deck.root);
    struct stat st = lstatOf(deck / leaf);
    return platform::Json{{"state", "present"},
                          {"name", leaf},
                          {"sha256", sha(text)},
                          {"backupRootDevice", std::to_string(root.device)},
                          {"backupRootInode", std::to_string(root.inode)},
                          {"backupParentDevice", std::to_string(root.device)},
                          {"backupParentInode", std::to_string(root.inode)},
                          {"backupDevice", std::to_string(st.st_dev)},
                          {"backupInode", std::to_string(st.st_ino)},
                          {"backupUID", std::to_string(st.st_uid)},
                          {"backupMode", std::to_string(st.st_mode & 07777)}};
}

void writeOwnerOnly(const Deck& deck, const std::string& leaf, const std::string& text) {
    deck.write(leaf, text);
    ::chmod((deck / leaf).c_str(), 0600);
}

TEST(PreparedBackups, RowsDecodeOnlyWithACompleteOwnerOnlyClaim) {
    Deck deck;
    writeOwnerOnly(deck, ".b", "prior");
    const platform::Json claimed = claimedRow(deck, ".b", "prior");
    auto with = [&](const std::string& key, const platform::Json& value) {
        auto row = claimed;
        row[key] = value;
        return row;
    };
    auto without = [&](const std::string& key) {
        auto row = claimed;
        row.erase(key);
        return row;
    };
    struct Case {
        std::string name;
        platform::Json row;
        bool valid;
    };
    const Case cases[] = {
        {"unclaimed", {{"state", "present"}, {"name", ".b"}, {"sha256", sha("prior")}}, true},
        {"claimed", claimed, true},
        {"mode 0644", with("backupMode", "420"), false},
        {"mode as a number", with("backupMode", 384), false},
        {"one claim key missing", without("backupInode"), false},
        {"an extra key", with("extra", "1"), false},
        {"another owner", with("backupUID", std::to_string(::getuid() + 1)), false},
        {"negative inode", with("backupInode", "-1"), false},
        // Device numbers are 64 bits here: a large one is not refused.
        {"large device", with("backupRootDevice", "2147483648"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileStore::validPreparedBackupRow(c.row), c.valid) << c.name;
    }
}

TEST(PreparedBackups, RetirementRemovesOnlyWhatTheRowStillDescribes) {
    Deck deck;
    const platform::Json unclaimed{{"state", "present"}, {"name", ".u"}, {"sha256", sha("u")}};
    writeOwnerOnly(deck, ".u", "u");
    writeOwnerOnly(deck, ".changed", "changed since");
    const platform::Json changed{
        {"state", "present"}, {"name", ".changed"}, {"sha256", sha("as journaled")}};
    writeOwnerOnly(deck, ".c", "c");
    const platform::Json claimed = claimedRow(deck, ".c", "c");
    writeOwnerOnly(deck, ".swapped", "s");
    const platform::Json swapped = claimedRow(deck, ".swapped", "s");
    // Another file now under the claimed name (the claimed one kept, so its inode stays taken).
    stdfs::rename(deck / ".swapped", deck / ".claimed-elsewhere");
    writeOwnerOnly(deck, ".swapped", "s");

    FileStore::retirePreparedBackups(deck.path(), {{(deck / ".u").string(), unclaimed},
                                                   {(deck / ".changed").string(), changed},
                                                   {(deck / ".c").string(), claimed},
                                                   {(deck / ".swapped").string(), swapped}});
    EXPECT_FALSE(deck.exists(".u"));
    EXPECT_TRUE(deck.exists(".changed"));
    EXPECT_FALSE(deck.exists(".c"));
    EXPECT_TRUE(deck.exists(".swapped"));
}

// Crashes a publication of two exports (one replacing "old", one new) at every mutating step,
// then recovers with recoverWith. The same precondition finishes the publication; another one
// rolls it back; a version-2 journal rolls forward.
void crashEverywhere(const std::optional<std::string>& precondition,
                     const std::optional<std::string>& recoverWith) {
    auto run = [&](Export& e, const Files& files) {
        return !e.publish(files, precondition, "dudodozo: export pptx").error;
    };
    auto fixture = [](Export& e) {
        e.deck.write("deck.pptx", "old");
        return Files{e.candidate("deck.pptx", "new"), e.candidate("deck-handout.html", "h")};
    };
    const std::string visible = "deck-previous-" + sha("old").substr(0, 12) + ".pptx";
    const bool rollsBack = precondition && recoverWith != precondition;
    std::uint64_t steps = 0;
    {
        Export e;
        auto files = fixture(e);
        auto counted = testing::countMutatingCalls([&] { return run(e, files); });
        ASSERT_TRUE(counted);
        steps = *counted;
    }
    for (std::uint64_t n = 1; n <= steps; ++n) {
        Export e;
        auto files = fixture(e);
        auto child = testing::runCrashingBefore(n, [&] { return run(e, files); });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << n;
        const bool journaled = e.deck.exists(".dudodozo-journal");
        if (journaled && precondition) {
            // An interrupted version-3 publication is finished or undone only on request.
            auto unauthorized =
                FileStore::recoverTransaction(e.deck.path(), std::nullopt, std::nullopt);
            EXPECT_FALSE(unauthorized.completed) << n;
            EXPECT_EQ(unauthorized.error, "prepared recovery authorization required") << n;
        }
        auto recovery = FileStore::recoverTransaction(e.deck.path(), recoverWith, std::nullopt);
        ASSERT_TRUE(recovery.completed) << n << ": " << recovery.error.value_or("");
        const std::string pptx = e.deck.read("deck.pptx");
        EXPECT_TRUE(pptx == "old" || pptx == "new") << n;
        if (e.deck.exists("deck-handout.html")) {
            EXPECT_EQ(e.deck.read("deck-handout.html"), "h") << n;
        }
        if (journaled && rollsBack) {
            EXPECT_EQ(pptx, "old") << n;
            EXPECT_FALSE(e.deck.exists("deck-handout.html")) << n;
        }
        // The replaced export is never lost: once the new one is in place, the visible previous
        // version holds the old bytes.
        if (precondition && pptx == "new") {
            EXPECT_EQ(e.deck.read(visible), "old") << n;
        }
        EXPECT_FALSE(e.deck.exists(".dudodozo-journal")) << n;
        // The next publication clears any journal stage the crash left.
        EXPECT_FALSE(e.publish({}).error) << n;
        for (const auto& entry : stdfs::directory_iterator(e.deck.root)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".dudodozo-export-claim-"))
                << n;
        }
        // The deck keeps working.
        EXPECT_FALSE(FileStore::apply(e.deck.path(), {{"notes.md", "n"}}, "m", true).error) << n;
    }
}

TEST(PreparedPublication, CrashAtEveryStepOfAVersionTwoPublication) {
    crashEverywhere(std::nullopt, std::nullopt);
}

TEST(PreparedPublication, CrashAtEveryStepOfAVersionThreePublication) {
    crashEverywhere(kPrecondition, kPrecondition);
}

TEST(PreparedPublication, CrashedVersionThreePublicationRollsBackForAnotherExport) {
    crashEverywhere(kPrecondition, std::string(64, 'd'));
}

}  // namespace
}  // namespace dudodozo

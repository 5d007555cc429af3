#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "store/StoreTestSupport.h"
#include "store/transaction/FileStoreRecoveryInternal.h"
#include "support/CrashHarness.h"

namespace dudodozo {
namespace {

using platform::Json;
using storetest::crashLeaving;
using storetest::Deck;
using storetest::exactOf;
using storetest::phaseOf;
using storetest::sha;
using M = FileStore::FileMutation;
using P = FileStore::WritePrecondition;
namespace stdfs = std::filesystem;

FileStore::RecoveryOutcome recover(const Deck& deck,
                                   std::optional<std::string> precondition = std::nullopt) {
    return FileStore::recoverTransaction(deck.path(), precondition, std::nullopt);
}

void writeJournal(const Deck& deck, const Json& journal) {
    deck.write(".dudodozo-journal", journal.dump());
}

TEST(FileStoreRecovery, NothingToRecover) {
    Deck deck;
    EXPECT_EQ(recover(deck), (FileStore::RecoveryOutcome{false, true, {}, std::nullopt}));
    EXPECT_FALSE(FileStore::recover(deck.path()));
    EXPECT_EQ(FileStore::mutationJournalStatus(deck.path(), std::nullopt),
              FileStore::AuthorityPresence::absent);
    auto other = FileStore::recoverTransaction(deck.path(), std::nullopt,
                                               FileStore::StableRootIdentity{1, 1});
    EXPECT_EQ(other.error, "mutation root authority changed");
}

TEST(FileStoreRecovery, MalformedJournalsStay) {
    struct Case {
        std::string text;
        std::string error;
        bool withPaths;
    };
    const std::vector<Case> cases = {
        {"not json", "invalid journal", false},
        {"[1]", "invalid journal", false},
        {R"({"files":[]})", "invalid journal path set", false},
        {R"({"files":["a","a"]})", "invalid journal path set", false},
        {R"({"files":["/etc/passwd"]})", "invalid journal path set", false},
        {R"({"files":["a"],"version":1})", "invalid journal version", true},
        {R"({"files":["a"],"version":6})", "invalid journal version", true},
        {R"({"files":["a"],"version":4,"prepared":{}})", "invalid prepared journal", true},
        {R"({"files":["a"],"expectedSHA256":{}})", "invalid prepared journal", true},
        {R"({"files":["a"],"version":5})", "invalid mutation journal", true},
        {R"({"files":["a"],"version":4,"writePreconditions":{"a":{"kind":"absent"}},"writeExpectedSHA256":{"a":")" +
             std::string(64, 'a') + R"("},"sourceTopologyRequired":false})",
         "invalid source topology requirement", true},
    };
    for (const Case& c : cases) {
        Deck deck;
        deck.write(".dudodozo-journal", c.text);
        auto outcome = recover(deck);
        EXPECT_EQ(outcome.error, c.error) << c.text;
        EXPECT_FALSE(outcome.completed) << c.text;
        EXPECT_EQ(outcome.paths.empty(), !c.withPaths) << c.text;
        EXPECT_EQ(deck.read(".dudodozo-journal"), c.text);
        // Every later write is refused while the journal stays.
        auto write = FileStore::apply(deck.path(), {{"x.md", "x"}}, "m", true);
        EXPECT_EQ(write.error, c.error);
    }
    Deck deck;
    stdfs::create_directories(deck / ".dudodozo-journal");
    EXPECT_EQ(FileStore::mutationJournalStatus(deck.path(), std::nullopt),
              FileStore::AuthorityPresence::unsafe);
}

TEST(FileStoreRecovery, PlainWriteJournalLandsItsStagedFiles) {
    Deck deck;
    deck.write("a.md", "old a");
    deck.write("a.md.tmp-write", "new a");
    deck.write("b.md.tmp-write", "new b");
    writeJournal(deck, Json{{"files", {"a.md", "b.md"}}, {"message", "m"}});
    EXPECT_EQ(FileStore::mutationJournalStatus(deck.path(), std::nullopt),
              FileStore::AuthorityPresence::present);
    auto outcome = recover(deck);
    EXPECT_TRUE(outcome.completed) << outcome.error.value_or("");
    EXPECT_EQ(outcome.paths, (std::vector<std::string>{"a.md", "b.md"}));
    EXPECT_EQ(deck.read("a.md"), "new a");
    EXPECT_EQ(deck.read("b.md"), "new b");
    EXPECT_FALSE(deck.exists(".dudodozo-journal"));

    Deck blocked;
    stdfs::create_directories(blocked / "a.md.tmp-write");
    writeJournal(blocked, Json{{"files", {"a.md"}}});
    EXPECT_EQ(recover(blocked).error, "transaction recovery blocked");
    EXPECT_TRUE(blocked.exists(".dudodozo-journal"));
}

TEST(FileStoreRecovery, LegacyJournalsNeverLandOutsideTheDecksContent) {
    // A journal planted in a deck needs no authorization: it must not reach git's folder or the
    // store's own entries.
    const std::vector<std::string> planted = {".git/config", "sub/.git/hooks/pre-commit",
                                              ".GIT/config", ".dudodozo-operations/x"};
    for (const std::string& target : planted) {
        for (const Json& form :
             {Json{{"files", {target}}}, Json{{"files", {target}},
                                              {"version", 2},
                                              {"prepared", {{target, "evil.candidate"}}},
                                              {"expectedSHA256", {{target, sha("evil")}}}}}) {
            Deck deck;
            deck.write(target, "original");
            deck.write(target + ".tmp-write", "evil");
            stdfs::path candidate = (deck / target).parent_path() / "evil.candidate";
            testing::writeText(candidate, "evil");
            writeJournal(deck, form);
            auto outcome = recover(deck);
            EXPECT_FALSE(outcome.completed) << target << " " << form.dump();
            EXPECT_EQ(outcome.error, "invalid journal path set") << target;
            EXPECT_EQ(deck.read(target), "original") << target;
        }
    }
    EXPECT_TRUE(FileStore::isLandableLegacyTarget("assets/gitlike/.gitkeep"));
    EXPECT_TRUE(FileStore::isLandableLegacyTarget("deck.html"));
}

TEST(FileStoreRecovery, GuardedWriteJournal) {
    Deck deck;
    deck.write("a.md", "old");
    deck.write("a.md.tmp-write", "new");
    const auto pre = exactOf(deck / "a.md", "old");
    Json journal{{"files", {"a.md"}},
                 {"version", 4},
                 {"writePreconditions", {{"a.md", FileStore::encodeWritePrecondition(pre)}}},
                 {"writeExpectedSHA256", {{"a.md", sha("new")}}}};
    writeJournal(deck, journal);
    auto outcome = recover(deck);
    EXPECT_TRUE(outcome.completed) << outcome.error.value_or("");
    EXPECT_EQ(deck.read("a.md"), "new");

    // The staged bytes are not what the journal promised: nothing lands.
    Deck other;
    other.write("a.md", "old");
    other.write("a.md.tmp-write", "tampered");
    journal["writePreconditions"]["a.md"] =
        FileStore::encodeWritePrecondition(exactOf(other / "a.md", "old"));
    writeJournal(other, journal);
    EXPECT_EQ(recover(other).error, "guarded transaction recovery blocked");
    EXPECT_EQ(other.read("a.md"), "old");
}

TEST(FileStoreRecovery, PreparedExportVersion2CompletesForward) {
    Deck deck;
    deck.write("deck-presented.html", "new presented");  // first candidate already moved
    deck.write(".x-handout.candidate", "new handout");
    deck.write("deck-handout.html", "old handout");
    writeJournal(deck, Json{{"files", {"deck-handout.html", "deck-presented.html"}},
                            {"version", 2},
                            {"message", "dudodozo: export presented"},
                            {"prepared",
                             {{"deck-handout.html", ".x-handout.candidate"},
                              {"deck-presented.html", ".x-presented.candidate"}}},
                            {"expectedSHA256",
                             {{"deck-handout.html", sha("new handout")},
                              {"deck-presented.html", sha("new presented")}}}});
    auto outcome = recover(deck);
    EXPECT_TRUE(outcome.completed) << outcome.error.value_or("");
    EXPECT_EQ(deck.read("deck-handout.html"), "new handout");
    EXPECT_FALSE(deck.exists(".x-handout.candidate"));
    EXPECT_FALSE(deck.exists(".dudodozo-journal"));

    Deck same;
    writeJournal(same, Json{{"files", {"a.html"}},
                            {"version", 2},
                            {"prepared", {{"a.html", "a.html"}}},
                            {"expectedSHA256", {{"a.html", sha("x")}}}});
    EXPECT_EQ(recover(same).error, "invalid prepared journal path set");
}

Json version3(const std::string& precondition) {
    return Json{{"files", {"new.pdf", "old.pdf"}},
                {"version", 3},
                {"message", "dudodozo: export presented"},
                {"recoveryPrecondition", precondition},
                {"prepared", {{"new.pdf", ".new.candidate"}, {"old.pdf", ".old.candidate"}}},
                {"expectedSHA256", {{"new.pdf", sha("new export")}, {"old.pdf", sha("old v2")}}},
                {"prior",
                 {{"new.pdf", {{"state", "absent"}}},
                  {"old.pdf",
                   {{"state", "present"}, {"name", ".old.backup"}, {"sha256", sha("old v1")}}}}}};
}

// The export moved both files: the new one created, the old one replaced (its prior kept).
void movedExport(const Deck& deck, const std::string& precondition) {
    deck.write("new.pdf", "new export");
    deck.write("old.pdf", "old v2");
    deck.write(".old.backup", "old v1");
    writeJournal(deck, version3(precondition));
}

TEST(FileStoreRecovery, PreparedExportVersion3NeedsItsPublisher) {
    const std::string mine(64, 'a'), theirs(64, 'b');
    Deck deck;
    movedExport(deck, mine);
    EXPECT_EQ(recover(deck).error, "prepared recovery authorization required");
    EXPECT_EQ(deck.read("old.pdf"), "old v2");

    // The publisher finishes it forward and retires the backup.
    auto forward = recover(deck, mine);
    EXPECT_TRUE(forward.completed) << forward.error.value_or("");
    EXPECT_EQ(deck.read("old.pdf"), "old v2");
    EXPECT_EQ(deck.read("new.pdf"), "new export");
    EXPECT_FALSE(deck.exists(".old.backup"));
    EXPECT_FALSE(deck.exists(".dudodozo-journal"));

    // Anybody else rolls the stale export back.
    Deck stale;
    movedExport(stale, mine);
    auto rolled = recover(stale, theirs);
    EXPECT_TRUE(rolled.completed) << rolled.error.value_or("");
    EXPECT_EQ(stale.read("old.pdf"), "old v1");
    EXPECT_FALSE(stale.exists("new.pdf"));
    EXPECT_FALSE(stale.exists(".old.backup"));
    EXPECT_FALSE(stale.exists(".dudodozo-journal"));

    Json noPrior = version3(mine);
    noPrior.erase("prior");
    Deck broken;
    writeJournal(broken, noPrior);
    EXPECT_EQ(recover(broken, mine).error, "invalid prepared recovery precondition");

    Deck unexplained;
    movedExport(unexplained, mine);
    unexplained.write("old.pdf", "neither");
    EXPECT_EQ(recover(unexplained, theirs).error, "stale prepared rollback blocked");
    EXPECT_EQ(unexplained.read("old.pdf"), "neither");
}

// A two-file write: a replacement of deck.html and a new file that must not exist.
void twoFileFixture(const Deck& deck) {
    deck.write("deck.html", "<html>old</html>");
}

bool twoFileWrite(const Deck& deck) {
    auto outcome = FileStore::mutate(
        {.deckPath = deck.path(),
         .mutations = {{"deck.html", M::write(platform::toBytes("<html>new</html>"))},
                       {"new.md", M::write(platform::toBytes("new"))}},
         .message = "two",
         .preconditions = {{"deck.html", exactOf(deck / "deck.html", "<html>old</html>")},
                           {"new.md", P::absent()}}});
    return outcome.source == FileStore::SourceState::saved;
}

TEST(FileStoreRecovery, PreparedTransactionIsLandedByTheNextWrite) {
    Deck deck;
    crashLeaving(deck, twoFileFixture, twoFileWrite, "prepared");
    EXPECT_EQ(deck.read("deck.html"), "<html>old</html>");
    auto next = FileStore::apply(deck.path(), {{"later.md", "later"}}, "later", true);
    EXPECT_FALSE(next.error) << next.error.value_or("");
    EXPECT_EQ(deck.read("deck.html"), "<html>new</html>");
    EXPECT_EQ(deck.read("new.md"), "new");
    EXPECT_EQ(deck.read("later.md"), "later");
}

TEST(FileStoreRecovery, OccupiedTargetCancelsAPreparedTransaction) {
    Deck deck;
    crashLeaving(deck, twoFileFixture, twoFileWrite, "prepared");
    deck.write("new.md", "someone else's");
    auto outcome = recover(deck);
    EXPECT_TRUE(outcome.completed) << outcome.error.value_or("");
    EXPECT_TRUE(outcome.paths.empty());
    EXPECT_EQ(deck.read("new.md"), "someone else's");
    EXPECT_EQ(deck.read("deck.html"), "<html>old</html>");
    EXPECT_FALSE(deck.exists(".dudodozo-journal"));
}

TEST(FileStoreRecovery, ReplacedPredecessorSupersedesAPreparedTransaction) {
    Deck deck;
    crashLeaving(deck, twoFileFixture, twoFileWrite, "prepared");
    stdfs::remove(deck / "deck.html");
    deck.write("deck.html", "<html>edited elsewhere</html>");
    auto outcome = recover(deck);
    EXPECT_TRUE(outcome.completed) << outcome.error.value_or("");
    EXPECT_EQ(deck.read("deck.html"), "<html>edited elsewhere</html>");
    EXPECT_FALSE(deck.exists("new.md"));
    EXPECT_FALSE(deck.exists(".dudodozo-journal"));
    for (const auto& entry : stdfs::directory_iterator(deck.root)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".candidate")) << entry.path();
    }
}

TEST(FileStoreRecovery, StagingAbortLeavesAForeignFile) {
    Deck deck;
    crashLeaving(deck, twoFileFixture, twoFileWrite, "staging");
    // Replace whatever candidate exists by another program's file of the same name.
    std::vector<stdfs::path> candidates;
    for (const auto& entry : stdfs::directory_iterator(deck.root)) {
        if (entry.path().filename().string().ends_with(".candidate"))
            candidates.push_back(entry.path());
    }
    for (const auto& candidate : candidates) {
        stdfs::remove(candidate);
        testing::writeText(candidate, "foreign");
    }
    auto outcome = recover(deck);
    EXPECT_TRUE(outcome.completed) << outcome.error.value_or("");
    EXPECT_FALSE(deck.exists(".dudodozo-journal"));
    for (const auto& candidate : candidates)
        EXPECT_EQ(testing::readText(candidate), "foreign");
    EXPECT_EQ(deck.read("deck.html"), "<html>old</html>");
}

// A crash after every candidate exists but before their identities reached the journal: the
// journal names each candidate, and recovery removes it by that name, but only while it is a
// plain file of this user's with one link.
TEST(FileStoreRecovery, StagingAbortRemovesUnjournaledCandidatesByName) {
    auto fixture = [](const Deck& deck) { deck.write("deck.html", "<html>old</html>"); };
    auto write = [](const Deck& deck) {
        auto outcome = FileStore::mutate(
            {.deckPath = deck.path(),
             .mutations = {{"deck.html", M::write(platform::toBytes("<html>new</html>"))},
                           {"a.md", M::write(platform::toBytes("a"))},
                           {"b.md", M::write(platform::toBytes("b"))}},
             .message = "three",
             .preconditions = {{"deck.html", exactOf(deck / "deck.html", "<html>old</html>")}}});
        return outcome.source == FileStore::SourceState::saved;
    };
    auto steps = testing::countMutatingCalls([&] {
        Deck scratch;
        fixture(scratch);
        return write(scratch);
    });
    ASSERT_TRUE(steps) << steps.error();
    auto candidatesIn = [](const Deck& deck) {
        std::vector<stdfs::path> found;
        for (const auto& entry : stdfs::directory_iterator(deck.root)) {
            if (entry.path().filename().string().ends_with(".candidate"))
                found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    // The last crash that still leaves the journal in "staging".
    std::uint64_t at = 0;
    for (std::uint64_t n = *steps; n > 0 && at == 0; --n) {
        Deck probe;
        fixture(probe);
        testing::runCrashingBefore(n, [&] { return write(probe); });
        if (phaseOf(probe) == "staging") at = n;
    }
    ASSERT_GT(at, 0u);
    Deck deck;
    fixture(deck);
    testing::runCrashingBefore(at, [&] { return write(deck); });
    auto candidates = candidatesIn(deck);
    ASSERT_EQ(candidates.size(), 3u);
    auto journal = platform::parseJson(deck.read(".dudodozo-journal"));
    for (const auto& [path, entry] : (*journal)["mutations"].items())
        EXPECT_FALSE(entry.contains("candidateIdentity")) << path;

    // One candidate gains a second link, one changes owner: neither is plainly this write's.
    ASSERT_EQ(::link(candidates[0].c_str(), (deck.root / "linked.bak").c_str()), 0);
    ASSERT_EQ(::chown(candidates[1].c_str(), 65534, 65534), 0);
    auto outcome = recover(deck);
    EXPECT_TRUE(outcome.completed) << outcome.error.value_or("");
    EXPECT_FALSE(deck.exists(".dudodozo-journal"));
    EXPECT_EQ(candidatesIn(deck), (std::vector<stdfs::path>{candidates[0], candidates[1]}));
    EXPECT_EQ(deck.read("deck.html"), "<html>old</html>");
    EXPECT_FALSE(deck.exists("a.md"));
}

TEST(FileStoreRecovery, JournalIsRemovedOnlyWhenExact) {
    Deck deck;
    crashLeaving(deck, twoFileFixture, twoFileWrite, "staging");
    auto authority = FileStore::MutationRootAuthority::bind(deck.path(), std::nullopt);
    auto bytes = platform::toBytes(deck.read(".dudodozo-journal"));
    auto journal = FileStore::decodeMutationJournalBytes(bytes, authority);
    ASSERT_TRUE(journal);
    deck.write(".dudodozo-journal", deck.read(".dudodozo-journal") + "\n");
    {
        std::lock_guard hold(FileStore::storeLock());
        EXPECT_FALSE(FileStore::removeExactMutationJournal(deck.path(), *journal));
    }
    EXPECT_TRUE(deck.exists(".dudodozo-journal"));
    deck.write(".dudodozo-journal", platform::toString(bytes));
    {
        std::lock_guard hold(FileStore::storeLock());
        EXPECT_TRUE(FileStore::removeExactMutationJournal(deck.path(), *journal));
    }
    EXPECT_FALSE(deck.exists(".dudodozo-journal"));
}

TEST(FileStoreRecovery, WebHistoryTransactionBlocksWrites) {
    Deck deck;
    deck.write(".dudodozo-history-transaction.json", "{}");
    EXPECT_EQ(recover(deck).error, "web whole-deck history awaits recovery");
    EXPECT_EQ(FileStore::apply(deck.path(), {{"a.md", "a"}}, "m", true).error,
              "web whole-deck history awaits recovery");
    stdfs::remove(deck / ".dudodozo-history-transaction.json");
    stdfs::create_directories(deck / ".dudodozo-history-exchange");
    EXPECT_TRUE(recover(deck).completed);
    // Only a turn folder (32 hexadecimal digits) holding the server's first record counts.
    deck.write(".dudodozo-history-exchange/x", "");
    EXPECT_TRUE(recover(deck).completed);
    deck.write(".dudodozo-history-exchange/" + std::string(32, 'f') + "/wal-000000.json", "{}");
    EXPECT_FALSE(recover(deck).completed);
}

TEST(FileStorePendingHistory, UnreadablePathsNeverMatchAnExpectedDeletion) {
    Deck deck;
    deck.write("a.md", "a");
    EXPECT_TRUE(FileStore::pathsMatch(deck.path(), {{"a.md", sha("a")}, {"gone.md", "missing"}}));
    EXPECT_FALSE(FileStore::pathsMatch(deck.path(), {{"a.md", "missing"}}));
    // Something is still there, but cannot be read: not a match for a deletion.
    stdfs::create_directories(deck / "dir.md");
    EXPECT_FALSE(FileStore::pathsMatch(deck.path(), {{"dir.md", "missing"}}));
    EXPECT_TRUE(
        FileStore::expectedHashes(deck.path(), {"dir.md", "a.md"}, nullptr, nullptr).empty());
    stdfs::create_symlink("a.md", deck / "link.md");
    EXPECT_FALSE(FileStore::pathsMatch(deck.path(), {{"link.md", "missing"}}));

    auto authority = FileStore::MutationRootAuthority::bind(deck.path(), std::nullopt);
    auto withAuthority =
        FileStore::expectedHashes(deck.path(), {"a.md", "gone.md"}, authority.get(), nullptr);
    EXPECT_EQ(withAuthority,
              (std::map<std::string, std::string>{{"a.md", sha("a")}, {"gone.md", "missing"}}));
    EXPECT_TRUE(
        FileStore::expectedHashes(deck.path(), {"link.md"}, authority.get(), nullptr).empty());
    EXPECT_EQ(FileStore::pendingHistoryCount(deck.path()), 0u);
    EXPECT_TRUE(FileStore::retryPendingHistory(deck.path(), false).empty());
}

TEST(FileStorePendingHistory, GitUseSetting) {
    auto enabled = [](const std::string& text) {
        return FileStore::gitUseEnabled(platform::asBytes(text));
    };
    EXPECT_EQ(enabled("{}"), true);
    EXPECT_EQ(enabled(R"({"git":{}})"), true);
    EXPECT_EQ(enabled(R"({"git":{"enabled":false}})"), false);
    EXPECT_EQ(enabled(R"({"git":{"enabled":1}})"), true);
    EXPECT_EQ(enabled(R"({"git":{"enabled":2}})"), std::nullopt);
    EXPECT_EQ(enabled(R"({"git":true})"), std::nullopt);
    EXPECT_EQ(enabled("nope"), std::nullopt);
    EXPECT_TRUE(FileStore::isPreparedExportHistoryMessage("dudodozo: export pptx"));
    EXPECT_TRUE(FileStore::isPreparedExportHistoryMessage(
        "dudodozo: export handout (stale export rolled back)"));
    EXPECT_FALSE(FileStore::isPreparedExportHistoryMessage("dudodozo: export pptx (other)"));
}

}  // namespace
}  // namespace dudodozo

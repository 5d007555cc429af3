// Crash safety of the store's transaction, tested by crashing for real: a child process runs
// FileStore::mutate and dies just before its nth mutating file-system call, for every n; the
// parent then runs the recovery every later write runs first, and checks that each target holds
// exactly its old or its new bytes, all of them from the same side, and that only the evidence
// recovery is specified to leave behind remains.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "store/StoreTestSupport.h"
#include "support/CrashHarness.h"

namespace dudodozo {
namespace {

using storetest::Deck;
using storetest::exactOf;
using testing::ChildEnding;
using M = FileStore::FileMutation;
using P = FileStore::WritePrecondition;
namespace stdfs = std::filesystem;

// What a path holds: its bytes, or nothing.
using Contents = std::map<std::string, std::optional<std::string>>;

struct Scenario {
    std::string name;
    Contents before;  // the fixture
    Contents after;   // what the transaction leaves
    // The mutations and preconditions, computed from the fixture on disk.
    std::function<std::pair<std::map<std::string, M>, std::map<std::string, P>>(const Deck&)> plan;
};

void build(const Deck& deck, const Contents& contents) {
    stdfs::remove(deck / "deck.html");
    for (const auto& [path, text] : contents) {
        if (text) deck.write(path, *text);
    }
}

Contents observe(const Deck& deck, const Contents& shape) {
    Contents seen;
    for (const auto& [path, text] : shape) {
        seen[path] = deck.exists(path) ? std::optional<std::string>(deck.read(path)) : std::nullopt;
    }
    return seen;
}

// True for a folder that holds nothing but empty folders.
bool onlyEmptyFolders(const stdfs::path& folder) {
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) return false;
    }
    return true;
}

// Entries recovery may leave: a journal stage file (nothing ever names it) and the empty
// tombstone folders of a transaction that crashed before its journal existed. No candidate
// stays: the journal names each one before it is created, and recovery removes it by that name
// even when its identity never reached the journal.
void expectOnlyOrphans(const Deck& deck, const std::string& where) {
    for (auto it = stdfs::recursive_directory_iterator(deck.root);
         it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".dudodozo-")) continue;
        if (it->is_directory() && name == ".dudodozo-tombstones" && onlyEmptyFolders(it->path())) {
            it.disable_recursion_pending();
            continue;
        }
        const bool orphan =
            name.starts_with(".dudodozo-mutation-wal-stage-") && it->is_regular_file();
        EXPECT_TRUE(orphan) << where << ": " << it->path();
    }
}

FileStore::Outcome runMutation(const Deck& deck, const Scenario& scenario) {
    auto [mutations, preconditions] = scenario.plan(deck);
    return FileStore::mutate({.deckPath = deck.path(),
                              .mutations = mutations,
                              .message = "crash test",
                              .preconditions = preconditions});
}

bool runPlan(const Deck& deck, const Scenario& scenario) {
    return runMutation(deck, scenario).source == FileStore::SourceState::saved;
}

std::vector<Scenario> scenarios() {
    const std::string round = ".dudodozo/sent/r-12345678-1234-1234-1234-123456789abc";
    std::vector<Scenario> out;
    out.push_back(
        {"replace, create folders, delete",
         {{"deck.html", "<html>old</html>"},
          {"old.txt", "to be deleted"},
          {"notes.md", "notes v1"},
          {"assets/pic.png", std::nullopt},
          {round + "/manifest.json", std::nullopt}},
         {{"deck.html", "<html>new</html>"},
          {"old.txt", std::nullopt},
          {"notes.md", "notes v2"},
          {"assets/pic.png", "png bytes"},
          {round + "/manifest.json", "{\"round\":1}"}},
         [round](const Deck& deck) {
             std::map<std::string, M> mutations{
                 {"deck.html", M::write(platform::toBytes("<html>new</html>"))},
                 {"old.txt", M::delete_()},
                 {"notes.md", M::write(platform::toBytes("notes v2"))},
                 {"assets/pic.png", M::write(platform::toBytes("png bytes"))},
                 {round + "/manifest.json", M::write(platform::toBytes("{\"round\":1}"))}};
             std::map<std::string, P> preconditions{
                 {"deck.html", exactOf(deck / "deck.html", "<html>old</html>")},
                 {"old.txt", exactOf(deck / "old.txt", "to be deleted")},
                 {"assets/pic.png", P::absent()},
                 {round + "/manifest.json", P::absent()}};
             return std::make_pair(mutations, preconditions);
         }});
    out.push_back({"one exact replacement",
                   {{"deck.html", "<html>old</html>"}},
                   {{"deck.html", "<html>new</html>"}},
                   [](const Deck& deck) {
                       std::map<std::string, M> mutations{
                           {"deck.html", M::write(platform::toBytes("<html>new</html>"))}};
                       std::map<std::string, P> preconditions{
                           {"deck.html", exactOf(deck / "deck.html", "<html>old</html>")}};
                       return std::make_pair(mutations, preconditions);
                   }});
    return out;
}

class FileStoreMutateCrash : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FileStoreMutateCrash, EveryStepRecoversToOldOrNew) {
    const Scenario scenario = scenarios()[GetParam()];
    std::uint64_t steps = 0;
    {
        Deck deck;
        build(deck, scenario.before);
        auto counted = testing::countMutatingCalls([&] { return runPlan(deck, scenario); });
        ASSERT_TRUE(counted) << counted.error();
        steps = *counted;
        ASSERT_EQ(observe(deck, scenario.after), scenario.after);
    }
    ASSERT_GT(steps, 10u);
    int landedNew = 0;
    for (std::uint64_t n = 1; n <= steps; ++n) {
        Deck deck;
        build(deck, scenario.before);
        const std::string where = scenario.name + ", crash before step " + std::to_string(n) +
                                  " of " + std::to_string(steps);
        auto child = testing::runCrashingBefore(n, [&] { return runPlan(deck, scenario); });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << where << ": " << child;

        auto recovered = FileStore::recoverTransaction(deck.path(), std::nullopt, std::nullopt);
        EXPECT_TRUE(recovered.completed) << where << ": " << recovered.error.value_or("");
        EXPECT_FALSE(deck.exists(".dudodozo-journal")) << where;
        const Contents seen = observe(deck, scenario.before);
        const bool isOld = seen == scenario.before;
        const bool isNew = seen == scenario.after;
        EXPECT_TRUE(isOld || isNew) << where;
        if (isNew) ++landedNew;
        expectOnlyOrphans(deck, where);

        // The deck takes the next write.
        auto next = FileStore::apply(deck.path(), {{"after.md", "next"}}, "next", true);
        EXPECT_FALSE(next.error) << where << ": " << next.error.value_or("");
    }
    // Crashes late enough are finished forward, early ones rolled back.
    EXPECT_GT(landedNew, 0);
    EXPECT_LT(landedNew, static_cast<int>(steps));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FileStoreMutateCrash, ::testing::Values(0, 1));

// An I/O error (a full or failing disk) at any step: the write answers a failure (or saved, once
// every target landed), the recovery that every later write runs first leaves each target old or
// new, and the next write lands.
class FileStoreMutateIoError : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FileStoreMutateIoError, EveryStepFailsTheWriteAndTheNextOneLands) {
    const Scenario scenario = scenarios()[GetParam()];
    std::uint64_t steps = 0;
    {
        Deck deck;
        build(deck, scenario.before);
        auto [counted, saved] =
            testing::countMutatingCallsHere([&] { return runPlan(deck, scenario); });
        ASSERT_TRUE(saved);
        steps = counted;
    }
    std::uint64_t answeredSaved = 0;
    for (std::uint64_t n = 1; n <= steps; ++n) {
        const int code = testing::injectedErrorAt(n);
        Deck deck;
        build(deck, scenario.before);
        const std::string where = scenario.name + ", error " + std::to_string(code) + " at step " +
                                  std::to_string(n) + " of " + std::to_string(steps);
        FileStore::Outcome outcome;
        auto run = testing::runFailingAt(n, code, [&] {
            outcome = runMutation(deck, scenario);
            return outcome.source == FileStore::SourceState::saved;
        });
        ASSERT_TRUE(run.injected) << where;
        // Once every target has landed, the write is saved: a failure while retiring its
        // journal is left to the recovery the next write runs first.
        if (run.succeeded) {
            EXPECT_EQ(observe(deck, scenario.before), scenario.after) << where;
            ++answeredSaved;
        }

        auto next = FileStore::apply(deck.path(), {{"after.md", "next"}}, "next", true);
        EXPECT_FALSE(next.error) << where << ": " << next.error.value_or("");
        EXPECT_EQ(deck.read("after.md"), "next") << where;
        const Contents seen = observe(deck, scenario.before);
        EXPECT_TRUE(seen == scenario.before || seen == scenario.after) << where;
        EXPECT_FALSE(deck.exists(".dudodozo-journal")) << where;
        expectOnlyOrphans(deck, where);
    }
    // Errors before the targets land fail the write.
    EXPECT_LT(answeredSaved, steps);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FileStoreMutateIoError, ::testing::Values(0, 1));

// The phase of the journal a crash left, or "" when there is none.
std::string journalPhase(const Deck& deck) {
    if (!deck.exists(".dudodozo-journal")) return "";
    auto parsed = platform::parseJson(deck.read(".dudodozo-journal"));
    return parsed ? parsed->value("phase", std::string("?")) : "?";
}

std::optional<std::uint64_t> firstCrashLeaving(const Scenario& scenario, std::uint64_t from,
                                               std::uint64_t to, const std::string& phase) {
    for (std::uint64_t n = from; n != to; n += (to > from ? 1 : -1)) {
        Deck deck;
        build(deck, scenario.before);
        testing::runCrashingBefore(n, [&] { return runPlan(deck, scenario); });
        if (journalPhase(deck) == phase) return n;
    }
    return std::nullopt;
}

// A crash of the recovery itself, at every one of its steps, is settled by the next recovery.
TEST(FileStoreRecoveryCrash, EveryRecoveryStepOfAnInterruptedTransaction) {
    const Scenario scenario = scenarios()[0];
    std::uint64_t steps = 0;
    {
        Deck deck;
        build(deck, scenario.before);
        steps = *testing::countMutatingCalls([&] { return runPlan(deck, scenario); });
    }
    // One crash that leaves staging to undo, one that leaves landing to finish.
    auto staging = firstCrashLeaving(scenario, steps / 3, steps, "staging");
    auto prepared = firstCrashLeaving(scenario, steps - 1, 0, "prepared");
    ASSERT_TRUE(staging && prepared);
    for (std::uint64_t n : {*staging, *prepared}) {
        auto crashed = [&](Deck& deck) {
            build(deck, scenario.before);
            return testing::runCrashingBefore(n, [&] { return runPlan(deck, scenario); });
        };
        auto recover = [&](const Deck& deck) {
            return FileStore::recoverTransaction(deck.path(), std::nullopt, std::nullopt).completed;
        };
        std::uint64_t recoverySteps = 0;
        {
            Deck deck;
            crashed(deck);
            auto counted = testing::countMutatingCalls([&] { return recover(deck); });
            ASSERT_TRUE(counted) << counted.error();
            recoverySteps = *counted;
        }
        ASSERT_GT(recoverySteps, 0u);
        for (std::uint64_t m = 1; m <= recoverySteps; ++m) {
            Deck deck;
            crashed(deck);
            const std::string where = "transaction crash at " + std::to_string(n) +
                                      ", recovery crash at " + std::to_string(m);
            auto child = testing::runCrashingBefore(m, [&] { return recover(deck); });
            ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << where << ": " << child;
            EXPECT_TRUE(recover(deck)) << where;
            const Contents seen = observe(deck, scenario.before);
            const Contents expected = n == *staging ? scenario.before : scenario.after;
            EXPECT_EQ(seen, expected) << where;
            EXPECT_FALSE(deck.exists(".dudodozo-journal")) << where;
            expectOnlyOrphans(deck, where);
        }
    }
}

// An I/O error at every step of a recovery: the recovery answers a failure or finishes, and the
// next one settles the deck on the side the interrupted transaction had reached.
TEST(FileStoreRecoveryIoError, EveryRecoveryStepOfAnInterruptedTransaction) {
    const Scenario scenario = scenarios()[0];
    std::uint64_t steps = 0;
    {
        Deck deck;
        build(deck, scenario.before);
        steps = *testing::countMutatingCalls([&] { return runPlan(deck, scenario); });
    }
    auto staging = firstCrashLeaving(scenario, steps / 3, steps, "staging");
    auto prepared = firstCrashLeaving(scenario, steps - 1, 0, "prepared");
    ASSERT_TRUE(staging && prepared);
    auto recover = [](const Deck& deck) {
        return FileStore::recoverTransaction(deck.path(), std::nullopt, std::nullopt).completed;
    };
    for (std::uint64_t n : {*staging, *prepared}) {
        auto crashed = [&](Deck& deck) {
            build(deck, scenario.before);
            return testing::runCrashingBefore(n, [&] { return runPlan(deck, scenario); });
        };
        const Contents expected = n == *staging ? scenario.before : scenario.after;
        std::uint64_t recoverySteps = 0;
        {
            Deck deck;
            crashed(deck);
            auto [counted, completed] =
                testing::countMutatingCallsHere([&] { return recover(deck); });
            ASSERT_TRUE(completed);
            recoverySteps = counted;
        }
        ASSERT_GT(recoverySteps, 0u);
        for (std::uint64_t m = 1; m <= recoverySteps; ++m) {
            const int code = testing::injectedErrorAt(m);
            Deck deck;
            crashed(deck);
            const std::string where = "transaction crash at " + std::to_string(n) +
                                      ", recovery error " + std::to_string(code) + " at " +
                                      std::to_string(m);
            auto run = testing::runFailingAt(m, code, [&] { return recover(deck); });
            ASSERT_TRUE(run.injected) << where;
            if (run.succeeded) {
                EXPECT_EQ(observe(deck, scenario.before), expected) << where;
            }
            EXPECT_TRUE(recover(deck)) << where;
            EXPECT_EQ(observe(deck, scenario.before), expected) << where;
            EXPECT_FALSE(deck.exists(".dudodozo-journal")) << where;
            expectOnlyOrphans(deck, where);
            auto next = FileStore::apply(deck.path(), {{"after.md", "next"}}, "next", true);
            EXPECT_FALSE(next.error) << where << ": " << next.error.value_or("");
        }
    }
}

}  // namespace
}  // namespace dudodozo

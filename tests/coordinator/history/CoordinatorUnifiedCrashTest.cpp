// A gestured edit, and the undo of one, crashed for real at every mutating step: every file of
// the deck holds exactly its old or its new bytes; while the interrupted operation's record is
// left the next write is refused without touching a file (finishing such records is not built
// yet); and when nothing is left, the undo history agrees with what the deck holds.
//
// The parent never loads JavaScriptCore: every write runs in a forked child, which starts the
// engine afresh.
#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "coordinator/unified/DeckUnifiedHistorySession.h"
#include "store/source/CoordinatorNativeFingerprint.h"
#include "support/CrashHarness.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;
using testing::ChildEnding;
using testing::readText;
using testing::slideSection;

const std::vector<std::string> kContent = {"deck.html", "deck-presented.html", "notes-en.js",
                                           "presenter-notes-EN.md"};

constexpr int kShards = 5;

enum class Scenario { edit, undo };

class UnifiedCrash : public testing::CoordinatorDeckTest,
                     public ::testing::WithParamInterface<std::tuple<Scenario, int>> {
  protected:
    Scenario scenario() const { return std::get<0>(GetParam()); }

    static std::string editBody(const std::string& session) {
        const std::string original = slideSection("s1", "s1", 1);
        return *platform::writeJson(Json{{"id", "s1"},
                                         {"html", slideSection("s1", "Changed", 1)},
                                         {"token", CoordinatorNativeFingerprint::token(original)},
                                         {"editSessionID", session}});
    }

    // The edit; for the undo scenario followed by its undo. True when each answered 200.
    std::function<bool()> operation(const stdfs::path& deck) {
        return [this, deck, undo = scenario() == Scenario::undo] {
            auto edit = writeBody(deck, "edit", editBody("session-1"));
            if (edit.status != 200) return false;
            if (!undo) return true;
            const Json& state = edit.body["recentHistoryState"];
            auto undone = write(deck, "recent-undo",
                                Json{{"revisionID", state["revisionID"]},
                                     {"topEntryID", state["undoTopEntryID"]},
                                     {"mutationID", "undo-1"}});
            return undone.status == 200;
        };
    }

    // The edit only (the prefix of the undo scenario that must not crash).
    std::function<bool()> editOnly(const stdfs::path& deck) {
        return
            [this, deck] { return writeBody(deck, "edit", editBody("session-1")).status == 200; };
    }

    std::function<bool()> nextWriteRefused(const stdfs::path& deck) {
        return [this, deck] {
            auto next = writeBody(deck, "edit", editBody("session-2"));
            return next.status == 503 &&
                   next.body.value("error", std::string()) == "content-recovery-unfinished";
        };
    }

    std::map<std::string, std::optional<std::string>> contents(const stdfs::path& deck) {
        std::map<std::string, std::optional<std::string>> out;
        for (const auto& name : kContent) {
            out[name] =
                stdfs::exists(deck / name) ? std::optional(readText(deck / name)) : std::nullopt;
        }
        return out;
    }
};

bool operationLeft(const stdfs::path& deck) {
    const auto log = FileStore::operationWALSnapshot(deck.string());
    return log.kind != FileStore::OperationWALSnapshot::Kind::records || !log.records.empty();
}

TEST_P(UnifiedCrash, EveryStepLeavesOldOrNewBytesAndAHistoryThatAgrees) {
    const bool undo = scenario() == Scenario::undo;
    const auto pristine = makeDeck(true, "pristine");
    auto fresh = [&](const std::string& name) {
        const auto deck = temp_ / name;
        stdfs::remove_all(deck);
        stdfs::copy(pristine, deck, stdfs::copy_options::recursive);
        return deck;
    };
    const auto original = contents(pristine);

    // The uncrashed run: its step count and the edited bytes. A first write creates the private
    // state folders every later write shares, so the steps are counted on the second.
    ASSERT_TRUE(testing::countMutatingCalls(operation(fresh("warm-up"))));
    const auto edited = fresh("edited");
    auto editSteps = testing::countMutatingCalls(editOnly(edited));
    ASSERT_TRUE(editSteps) << editSteps.error();
    const auto reference = fresh("reference");
    auto steps = testing::countMutatingCalls(operation(reference));
    ASSERT_TRUE(steps) << steps.error();
    // Old and new bytes of the crashed operation: an edit goes from the original to the edited
    // deck, its undo from there to what the uncrashed undo left (the original source with its
    // derived files).
    const auto before = undo ? contents(edited) : original;
    const auto after = undo ? contents(reference) : contents(edited);
    if (undo) {
        ASSERT_EQ(after.at("deck.html"), original.at("deck.html"));
    }
    ASSERT_NE(before.at("deck.html"), after.at("deck.html"));
    const std::uint64_t first = undo ? *editSteps + 1 : 1;

    int refused = 0, settled = 0;
    for (std::uint64_t n = first + std::get<1>(GetParam()); n <= *steps; n += kShards) {
        SCOPED_TRACE("crash before step " + std::to_string(n) + " of " + std::to_string(*steps));
        const auto deck = fresh("crashed-" + std::to_string(n));
        auto child = testing::runCrashingBefore(n, operation(deck));
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << child;
        if (operationLeft(deck)) {
            auto next = testing::runInChild(nextWriteRefused(deck));
            ASSERT_EQ(next.ending, ChildEnding::exitedNormally) << next;
            ++refused;
        } else {
            // Settle what the store itself left with a write that changes nothing on disk: a
            // stale undo (its journal, if any, is recovered before the refusal).
            (void)testing::runInChild([this, deck] {
                (void)write(
                    deck, "recent-undo",
                    Json{{"revisionID", "stale"}, {"topEntryID", "x"}, {"mutationID", "m"}});
                return true;
            });
            // The history agrees with the deck: its undo step exists exactly when the edit is on
            // disk.
            const bool editOnDisk =
                readText(deck / "deck.html") == contents(edited).at("deck.html");
            auto session = DeckUnifiedHistorySession::open(stdfs::canonical(deck).string(),
                                                           {"presenter-notes-EN.md"});
            ASSERT_TRUE(session) << session.error().description();
            auto capability = session->capability();
            ASSERT_TRUE(capability) << capability.error().description();
            EXPECT_EQ(capability->canUndo, editOnDisk);
            if (undo) {
                EXPECT_EQ(capability->canRedo, !editOnDisk);
            }
            ++settled;
        }
        for (const auto& name : kContent) {
            const auto now =
                stdfs::exists(deck / name) ? std::optional(readText(deck / name)) : std::nullopt;
            EXPECT_TRUE(now == before.at(name) || now == after.at(name)) << name;
        }
    }
    EXPECT_GT(refused + settled, 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, UnifiedCrash,
                         ::testing::Combine(::testing::Values(Scenario::edit, Scenario::undo),
                                            ::testing::Range(0, kShards)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Scenario::edit
                                                    ? "Edit"
                                                    : "Undo") +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace dudodozo

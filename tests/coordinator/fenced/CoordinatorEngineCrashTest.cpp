// The end-to-end write crashed for real at every mutating step: afterwards every file of the deck
// holds exactly its old or its new bytes, and while an interrupted operation's record is left
// the next write is refused (finishing such records is not built yet), without touching a file.
//
// The parent never loads JavaScriptCore: every write runs in a forked child, which starts the
// engine afresh.
#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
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

// The steps are crashed in seven interleaved shards, each its own test, so that CTest runs them
// side by side.
constexpr int kShards = 7;

class EngineCrash : public testing::CoordinatorDeckTest, public ::testing::WithParamInterface<int> {
  protected:
    // The edit of slide s1 from the fixture deck, with its token computed natively.
    std::string editBody() {
        const std::string original = slideSection("s1", "s1", 1);
        return *platform::writeJson(Json{{"id", "s1"},
                                         {"html", slideSection("s1", "Changed", 1)},
                                         {"token", CoordinatorNativeFingerprint::token(original)}});
    }

    // Runs the edit in the deck; true when it answered the status wanted.
    std::function<bool()> editAnswering(const stdfs::path& deck, int status,
                                        const std::string& error = "") {
        const std::string body = editBody();
        return [this, deck, body, status, error] {
            auto response = writeBody(deck, "edit", body);
            return response.status == status &&
                   (error.empty() || response.body.value("error", std::string()) == error);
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

// An operation's outcome is still open when its record, or a retirement in progress (which
// makes the log unreadable until recovery finishes it), is left.
bool operationLeft(const stdfs::path& deck) {
    const auto log = FileStore::operationWALSnapshot(deck.string());
    return log.kind != FileStore::OperationWALSnapshot::Kind::records || !log.records.empty();
}

TEST_P(EngineCrash, EveryStepLeavesOldOrNewBytesAndRefusesToWriteOverWhatIsLeft) {
    const auto pristine = makeDeck(false, "pristine");
    const auto before = contents(pristine);
    auto fresh = [&](const std::string& name) {
        const auto deck = temp_ / name;
        stdfs::remove_all(deck);
        stdfs::copy(pristine, deck, stdfs::copy_options::recursive);
        return deck;
    };

    // The uncrashed write: its step count and the new bytes. A first write creates the private
    // state folders every later write shares, so the steps are counted on the second.
    ASSERT_TRUE(testing::countMutatingCalls(editAnswering(fresh("warm-up"), 200)));
    const auto reference = fresh("reference");
    auto steps = testing::countMutatingCalls(editAnswering(reference, 200));
    ASSERT_TRUE(steps) << steps.error();
    const auto after = contents(reference);
    ASSERT_NE(after.at("deck.html"), before.at("deck.html"));
    ASSERT_TRUE(after.at("notes-en.js"));

    int landed = 0, refused = 0;
    for (std::uint64_t n = 1 + GetParam(); n <= *steps; n += kShards) {
        SCOPED_TRACE("crash before step " + std::to_string(n) + " of " + std::to_string(*steps));
        // A deck path of its own: the private state beside the deck is then new, as for the
        // reference.
        const auto deck = fresh("crashed-" + std::to_string(n));
        auto child = testing::runCrashingBefore(n, editAnswering(deck, 200));
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << child;
        // Nothing is lost: each file holds exactly its old or its new bytes. (The store's own
        // interrupted transaction is finished by the next write's recovery; until then its
        // journal decides which bytes a file holds, so the check runs after that write.)
        const bool left =
            operationLeft(deck) || stdfs::exists(deck / std::string(FileStore::journalName));
        if (left) {
            // The next write recovers the store's transaction, then refuses to land over the
            // operation whose outcome only its recovery can settle.
            auto next =
                testing::runInChild(editAnswering(deck, 503, "content-recovery-unfinished"));
            if (operationLeft(deck)) {
                ASSERT_EQ(next.ending, ChildEnding::exitedNormally) << next;
                ++refused;
            } else {
                // Only a journal was left and recovery settled it: the write went ahead.
                ASSERT_EQ(next.ending, ChildEnding::failed) << next;
                ++landed;
            }
        } else {
            // Nothing left to recover: the deck takes the next write.
            auto next = testing::runInChild(editAnswering(deck, 200));
            const auto now = contents(deck);
            ASSERT_TRUE(next.ending == ChildEnding::exitedNormally ||
                        now.at("deck.html") == after.at("deck.html"))
                << next;
            ++landed;
        }
        for (const auto& name : kContent) {
            const auto now =
                stdfs::exists(deck / name) ? std::optional(readText(deck / name)) : std::nullopt;
            EXPECT_TRUE(now == before.at(name) || now == after.at(name)) << name;
        }
        // The published and derived files agree whenever the derived phase landed.
        if (contents(deck).at("deck-presented.html") == after.at("deck-presented.html")) {
            EXPECT_EQ(contents(deck).at("deck.html"), after.at("deck.html"));
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(landed, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, EngineCrash, ::testing::Range(0, kShards));

}  // namespace
}  // namespace dudodozo

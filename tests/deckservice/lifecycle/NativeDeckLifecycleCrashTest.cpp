// A publication killed for real before each of its mutating steps in turn: afterwards the parent
// holds nothing of the new deck, or a private stage described by a journal, or the published
// folder; recovery settles each case.
#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/PublicationFixture.h"
#include "support/CrashHarness.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;
using testing::ChildEnding;
using testing::PublicationFixture;
using Reason = NativeDeckPublicationRecoveryIssue::Reason;

const std::map<std::string, std::string> kPublishedFiles{
    {".dudodozo.json", "{\"release\":\"" + std::string(64, 'a') + "\"}"},
    {"assets/cover.svg", "<svg/>"},
    {"deck-runtime.js", "runtime " + std::string(64, 'a')},
    {"deck.html", "<html>team-offsite</html>"},
    {"notes-en.js", "notes"},
};

std::function<bool()> publication(const PublicationFixture& fixture) {
    return [&fixture] { return publishPrivateStage(fixture.request("Team Offsite")).has_value(); };
}

TEST(PublicationCrash, EveryInterruptionIsSettledByRecovery) {
    std::uint64_t steps = 0;
    {
        PublicationFixture counting;
        auto counted = testing::countMutatingCalls(publication(counting));
        ASSERT_TRUE(counted) << counted.error();
        steps = *counted;
    }
    ASSERT_GT(steps, 20u);
    int nothing = 0, published = 0, historyKept = 0;
    for (std::uint64_t n = 1; n <= steps; ++n) {
        SCOPED_TRACE("crash before mutating call " + std::to_string(n) + " of " +
                     std::to_string(steps));
        PublicationFixture fixture;
        auto child = testing::runCrashingBefore(n, publication(fixture));
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << child;

        std::vector<NativeDeckPublicationRecoveryIssue> issues;
        auto request = fixture.recovery();
        request.onUnresolved = [&](const auto& issue) { issues.push_back(issue); };
        auto proofs = recoverPublications(request);
        ASSERT_TRUE(proofs) << proofs.error();

        const auto deck = fixture.decks() / "team-offsite";
        const auto names = fixture.parentNames();
        const NativeDeckRegistrySnapshot registry = fixture.registry();
        const NativeDeckRegistryEntry* entry = registry.entry("team-offsite");
        if (!issues.empty()) {
            // The first commit may still have been running: the stage and its journal stay for
            // the user, and nothing was published.
            ++historyKept;
            ASSERT_EQ(issues.size(), 1u);
            EXPECT_EQ(issues[0].reason, Reason::historyInterrupted);
            ASSERT_EQ(names.size(), 2u);
            EXPECT_TRUE(names[0].starts_with(".dudodozo-native-publication-"));
            EXPECT_TRUE(names[1].starts_with(".dudodozo-native-stage-"));
            EXPECT_EQ(entry, nullptr);
        } else if (std::filesystem::exists(deck)) {
            ++published;
            EXPECT_EQ(names, std::vector<std::string>{"team-offsite"});
            EXPECT_EQ(PublicationFixture::files(deck), kPublishedFiles);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->canonicalRoot, deck.string());
            EXPECT_EQ(PublicationFixture::gitLog(deck), "Create Team Offsite\n");
        } else {
            ++nothing;
            EXPECT_TRUE(names.empty()) << names.front();
            EXPECT_EQ(entry, nullptr);
        }
        // A second recovery finds nothing more to do.
        auto again = recoverPublications(request);
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->empty());
    }
    RecordProperty("steps", static_cast<int>(steps));
    RecordProperty("settled", std::to_string(nothing) + " nothing, " + std::to_string(published) +
                                  " published, " + std::to_string(historyKept) + " kept");
    EXPECT_GT(nothing, 0);
    EXPECT_GT(published, 0);
    EXPECT_GT(historyKept, 0);
}

// A publication whose ready journal was written before a crash is finished by recovery, and a
// recovery that is itself killed at any step is finished by the next one.
TEST(PublicationCrash, AnInterruptedRecoveryIsFinishedByTheNextOne) {
    auto plan = [](const PublicationFixture& fixture) {
        auto request = fixture.request("Plan");
        request.recordInitialGitHistory = false;
        return [request] { return publishPrivateStage(request).has_value(); };
    };
    std::expected<std::uint64_t, std::string> total;
    {
        PublicationFixture probe;
        total = testing::countMutatingCalls(plan(probe));
    }
    ASSERT_TRUE(total) << total.error();
    // The last crash point that still leaves a ready journal and an unrenamed stage.
    std::optional<std::uint64_t> readyStep;
    for (std::uint64_t n = *total; n >= 1 && !readyStep; --n) {
        PublicationFixture fixture;
        ASSERT_EQ(testing::runCrashingBefore(n, plan(fixture)).ending,
                  ChildEnding::crashedAtFailPoint);
        auto names = fixture.parentNames();
        bool staged = std::any_of(names.begin(), names.end(), [](const std::string& name) {
            return name.starts_with(".dudodozo-native-stage-");
        });
        if (staged) readyStep = n;
    }
    ASSERT_TRUE(readyStep);

    auto interrupted = [&](const PublicationFixture& fixture) {
        return testing::runCrashingBefore(*readyStep, plan(fixture));
    };
    std::uint64_t steps = 0;
    {
        PublicationFixture fixture;
        ASSERT_EQ(interrupted(fixture).ending, ChildEnding::crashedAtFailPoint);
        auto counted = testing::countMutatingCalls(
            [&] { return recoverPublications(fixture.recovery()).has_value(); });
        ASSERT_TRUE(counted) << counted.error();
        steps = *counted;
    }
    ASSERT_GT(steps, 3u);
    for (std::uint64_t n = 1; n <= steps; ++n) {
        SCOPED_TRACE("recovery crashed before mutating call " + std::to_string(n));
        PublicationFixture fixture;
        ASSERT_EQ(interrupted(fixture).ending, ChildEnding::crashedAtFailPoint);
        ASSERT_EQ(testing::runCrashingBefore(
                      n, [&] { return recoverPublications(fixture.recovery()).has_value(); })
                      .ending,
                  ChildEnding::crashedAtFailPoint);
        auto proofs = recoverPublications(fixture.recovery());
        ASSERT_TRUE(proofs) << proofs.error();
        EXPECT_EQ(fixture.parentNames(), std::vector<std::string>{"plan"});
        const NativeDeckRegistrySnapshot registry = fixture.registry();
        ASSERT_NE(registry.entry("plan"), nullptr);
        EXPECT_EQ(PublicationFixture::files(fixture.decks() / "plan").size(), 5u);
    }
}

}  // namespace
}  // namespace dudodozo

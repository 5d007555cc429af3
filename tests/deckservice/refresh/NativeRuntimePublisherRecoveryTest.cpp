// Recovery of an interrupted refresh: by real crashes at every mutating step, and by the states an
// interruption leaves that a crash alone does not reach (a member edited meanwhile, a foreign
// marker, a deck moved or replaced).
#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RefreshFixture.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "support/CrashHarness.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

using testing::ChildEnding;
using testing::FolderState;
using testing::folderState;
using testing::RefreshFixture;
using testing::writeFile;
namespace stdfs = std::filesystem;
using Kind = NativeRuntimeRefreshOutcome::Kind;

// Opens both roots, takes the deck's lock and runs the recovery a refresh runs first.
Refreshed<bool> recover(const RefreshFixture& f) {
    auto kit = openCanonicalRoot(f.kitPath(), "selected kit");
    if (!kit) return std::unexpected(kit.error());
    auto deck = openCanonicalRoot(f.deckPath(), "selected deck");
    if (!deck) return std::unexpected(deck.error());
    auto control = controlDirectory(f.statePath(), *deck);
    if (!control) return std::unexpected(control.error());
    auto lock = acquireExclusiveLock(*control + "/native-runtime-refresh.lock");
    if (!lock) return std::unexpected(lock.error());
    return recoverIfNeeded(*control, *kit, *deck);
}

std::vector<std::string> controlLeftovers(const RefreshFixture& f) {
    std::vector<std::string> out;
    for (const auto& name : testing::entryNames(f.control()))
        if (name != "native-runtime-refresh.lock" && !name.starts_with("kept-"))
            out.push_back(name);
    return out;
}

TEST(RefreshCrash, RecoveryAfterACrashAtAnyStepEndsAtTheOldOrTheNewDeck) {
    RefreshFixture f;
    const FolderState old = f.staleDeck();
    const FolderState expected = f.refreshedState();
    const stdfs::path pristine = f.temp / "pristine";
    stdfs::copy(f.deck(), pristine, stdfs::copy_options::recursive);
    const auto restart = [&] {
        stdfs::remove_all(f.deck());
        stdfs::remove_all(f.statePath());
        stdfs::copy(pristine, f.deck(), stdfs::copy_options::recursive);
    };
    const auto body = [&] { return f.refresh().isProved(); };
    auto steps = testing::countMutatingCalls(body);
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_GT(*steps, 20u);
    int sawOld = 0;
    int sawNew = 0;
    for (std::uint64_t n = 1; n <= *steps; ++n) {
        restart();
        auto child = testing::runCrashingBefore(n, body);
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << "step " << n << ": " << child;
        auto recovered = recover(f);
        ASSERT_TRUE(recovered) << "step " << n << ": " << recovered.error().detail;
        const FolderState now = folderState(f.deck());
        EXPECT_TRUE(now == old || now == expected) << "step " << n;
        sawOld += now == old;
        sawNew += now == expected;
        EXPECT_TRUE(controlLeftovers(f).empty()) << "step " << n;
        auto next = f.refresh();
        ASSERT_TRUE(next.isProved()) << "step " << n << ": " << next.detail;
        EXPECT_EQ(folderState(f.deck()), expected) << "step " << n;
    }
    // Both sides of the landing were reached.
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

// A transaction interrupted while landing, with the first `published` forward members in place.
struct Interrupted {
    Journal journal;
    std::string control;
};

Interrupted interruptLanding(RefreshFixture& f, std::size_t published) {
    auto kit = openCanonicalRoot(f.kitPath(), "selected kit").value();
    auto deck = openCanonicalRoot(f.deckPath(), "selected deck").value();
    const std::string control = controlDirectory(f.statePath(), deck).value();
    auto canon = captureCanonicalRuntime(kit.fd(), f.kit.releaseSHA256).value();
    auto cls = classify(deck.fd(), canon, false).value();
    auto journal = stage(control, kit, deck, canon, cls.retired, cls.seedLanguage,
                         cls.approvedPreimages, f.kit.releaseSHA256)
                       .value();
    journal = recordHistory(control, deck, journal, journal.rollback, "pre").value();
    EXPECT_TRUE(writeMarker(deck.fd(), journal.transaction));
    journal.phase = std::string(Phase::landing);
    EXPECT_TRUE(writeJournal(journal, control));
    for (std::size_t i = 0; i < published; ++i)
        EXPECT_TRUE(publish(journal.forward[i], control, deck.fd(), journal.transaction));
    return {journal, control};
}

TEST(RefreshRecovery, APartLandingRollsBackAndACompleteOneIsFinished) {
    RefreshFixture f;
    const FolderState old = f.staleDeck();
    const FolderState expected = f.refreshedState();

    auto partial = interruptLanding(f, 2);
    ASSERT_TRUE(recover(f).value());
    EXPECT_EQ(folderState(f.deck()), old);
    EXPECT_TRUE(controlLeftovers(f).empty());
    EXPECT_EQ(f.refresh().kind, Kind::refreshed);
    EXPECT_EQ(folderState(f.deck()), expected);

    stdfs::remove_all(f.temp.path());
    stdfs::create_directories(f.temp.path());
    f.staleDeck();
    auto complete = interruptLanding(f, 6);
    ASSERT_EQ(complete.journal.forward.size(), 6u);
    auto outcome = f.refresh();
    ASSERT_EQ(outcome.kind, Kind::refreshed) << outcome.detail;
    EXPECT_EQ(folderState(f.deck()), expected);
    // The recovered deck then proves current: its paths are the classification's, without the
    // member the recovered transaction retired.
    EXPECT_EQ(outcome.proof.exactPaths,
              (std::vector<std::string>{"deck-runtime.js", "extra/new.js", "styles/deck.css",
                                        ".deck-kit.json", ".dudodozo.json"}));
}

TEST(RefreshRecovery, AMemberEditedDuringTheLandingIsLandedAndItsBytesKept) {
    RefreshFixture f;
    f.staleDeck();
    const FolderState expected = f.refreshedState();
    auto interrupted = interruptLanding(f, 1);
    // extra/new.js, not landed yet, now holds the user's bytes.
    writeFile(f.deck() / "extra" / "new.js", "// mine\n");
    auto outcome = f.refresh();
    ASSERT_EQ(outcome.kind, Kind::refreshed) << outcome.detail;
    EXPECT_EQ(folderState(f.deck()), expected);
    const stdfs::path kept =
        stdfs::path(interrupted.control) / ("kept-" + interrupted.journal.transaction);
    EXPECT_EQ(testing::readText(kept / "extra" / "new.js"), "// mine\n");
    EXPECT_EQ(testing::modeOf(kept / "extra" / "new.js"), 0600);
    // Kept folders survive later refreshes.
    stdfs::remove(f.deck() / ".dudodozo.json");
    testing::installRuntime(f.kit, f.deckPath());
    EXPECT_TRUE(f.refresh().isProved());
    EXPECT_TRUE(stdfs::exists(kept / "extra" / "new.js"));
}

TEST(RefreshRecovery, ALanguageTableChangedDuringTheLandingBlocksUntilItIsBack) {
    RefreshFixture f;
    f.staleDeck();
    stdfs::remove(f.deck() / "deck-langs.json");
    auto interrupted = interruptLanding(f, 0);
    ASSERT_EQ(interrupted.journal.forward[0].path, "deck-langs.json");
    writeFile(f.deck() / "deck-langs.json", "{\"mine\": {}}");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(f.refresh().detail,
                  "the deck's language list changed while its runtime was updating");
    }
    stdfs::remove(f.deck() / "deck-langs.json");
    EXPECT_EQ(f.refresh().kind, Kind::refreshed);
}

TEST(RefreshRecovery, MarkersAndDecksThatDoNotBelongToThePendingJournalBlock) {
    RefreshFixture f;
    f.staleDeck();
    auto interrupted = interruptLanding(f, 1);
    const std::string marker = (f.deck() / ".dudodozo-runtime-syncing").string();
    const std::string own = testing::readText(marker);
    writeFile(marker, markerBytes("tx-other"));
    EXPECT_EQ(f.refresh().detail, "runtime marker does not belong to the pending journal");
    writeFile(marker, own, 0755);
    EXPECT_EQ(f.refresh().detail, "runtime marker does not belong to the pending journal");
    writeFile(marker, own, 0644);

    // A copy of the deck at the same path is another deck.
    stdfs::rename(f.deck(), f.temp / "original");
    stdfs::copy(f.temp / "original", f.deck(), stdfs::copy_options::recursive);
    EXPECT_EQ(f.refresh().detail, "runtime journal deck root identity changed");
    stdfs::remove_all(f.deck());

    // The deck itself, moved elsewhere with its marker, is still recovered.
    stdfs::rename(f.temp / "original", f.temp / "moved");
    auto moved =
        NativeRuntimePublisher::refresh({.kitRoot = f.kitPath(),
                                         .deckRoot = (f.temp / "moved").string(),
                                         .expectedReleaseManifestSHA256 = f.kit.releaseSHA256,
                                         .stateRoot = f.statePath(),
                                         .preparePreview = {}});
    EXPECT_EQ(moved.kind, Kind::refreshed) << moved.detail;
    EXPECT_FALSE(stdfs::exists(interrupted.control + "/journal.json"));
}

TEST(RefreshRecovery, OrphanStageFoldersGoAndAnythingElseNamedLikeOneBlocks) {
    RefreshFixture f;
    f.staleDeck();
    const std::string control = f.control();
    writeFile(control + "/tx-orphan/targets/a.js", "x");
    writeFile(control + "/kept-tx-old/a.js", "kept");
    ASSERT_TRUE(recover(f));
    EXPECT_FALSE(stdfs::exists(control + "/tx-orphan"));
    EXPECT_TRUE(stdfs::exists(control + "/kept-tx-old/a.js"));
    writeFile(control + "/tx-file", "x");
    EXPECT_EQ(f.refresh().detail, "native runtime state contains unsafe orphan topology");
}

}  // namespace
}  // namespace dudodozo::NativeRuntimePublisher

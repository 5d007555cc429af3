#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/PublicationFixture.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;
using Failure = NativeDeckLifecycleFailure;
using Reason = NativeDeckPublicationRecoveryIssue::Reason;
using testing::PublicationFixture;

// A publication stopped just after its ready journal, built step by step as publication does.
struct Pending {
    Journal journal;
    std::string journalPath;
    std::filesystem::path stage;
    std::filesystem::path destination;
};

class Recovery : public ::testing::Test {
  protected:
    Pending ready(const std::string& slug, std::string leaf = "") {
        if (leaf.empty()) leaf = slug;
        auto parent = testing::openTestParent(fixture_.decks());
        Pending pending;
        std::string transaction = *newTransaction();
        pending.stage = fixture_.decks() / stageLeaf(transaction);
        pending.destination = fixture_.decks() / leaf;
        testing::makeFolder(pending.stage, 0700);
        testing::writeFile(pending.stage / "deck.html", "<html>" + slug);
        testing::writeFile(pending.stage / "notes-en.js", "notes");
        auto id = testing::identityOf(pending.stage);
        const std::vector<std::string> exact{"deck.html", "notes-en.js"};
        auto tree =
            synchronizeExactStage(parent.fd(), stageLeaf(transaction), id.device, id.inode, exact);
        EXPECT_TRUE(tree) << tree.error();
        Journal& j = pending.journal;
        j.transaction = transaction;
        j.parent = parent.identity;
        j.registryPath = fixture_.registry().registryPath;
        j.slug = slug;
        j.stageLeaf = stageLeaf(transaction);
        j.destinationLeaf = leaf;
        j.deckDevice = id.device;
        j.deckInode = id.inode;
        j.exactPaths = exact;
        j.durableTree = *tree;
        j.phase = "ready";
        pending.journalPath = childPath(parent.identity.path, journalLeaf(transaction));
        EXPECT_TRUE(writeJournal(j, pending.journalPath, parent.fd()));
        return pending;
    }

    void rewriteJournal(const Pending& pending) {
        auto parent = testing::openTestParent(fixture_.decks());
        ASSERT_TRUE(writeJournal(pending.journal, pending.journalPath, parent.fd()));
    }

    NativeDeckLifecycleResult<std::vector<NativeDeckPublicationProof>> recover(
        std::vector<NativeDeckPublicationRecoveryIssue>* issues = nullptr) {
        auto request = fixture_.recovery();
        if (issues)
            request.onUnresolved = [issues](const auto& issue) { issues->push_back(issue); };
        return recoverPublications(request);
    }

    PublicationFixture fixture_;
};

TEST_F(Recovery, ConvergesAReadyPublicationWhoseStageIsIntact) {
    Pending pending = ready("plan");
    auto proofs = recover();
    ASSERT_TRUE(proofs) << proofs.error();
    ASSERT_EQ(proofs->size(), 1u);
    EXPECT_EQ((*proofs)[0].deckRoot, pending.destination.string());
    EXPECT_EQ(fixture_.parentNames(), std::vector<std::string>{"plan"});
    EXPECT_EQ(fixture_.registry().entry("plan")->rootInode, pending.journal.deckInode);
}

TEST_F(Recovery, FinishesAfterAnInterruptionAtAnyLaterStep) {
    // Renamed before the journal said so.
    Pending renamedEarly = ready("early");
    std::filesystem::rename(renamedEarly.stage, renamedEarly.destination);
    // Registered before the journal was retired.
    Pending registered = ready("late");
    std::filesystem::rename(registered.stage, registered.destination);
    registered.journal.phase = "renamed";
    rewriteJournal(registered);
    ASSERT_TRUE(NativeDeckRegistry(fixture_.registryPath())
                    .registerDeck("late", registered.destination.string(), fixture_.registry()));
    auto proofs = recover();
    ASSERT_TRUE(proofs) << proofs.error();
    EXPECT_EQ(proofs->size(), 2u);
    EXPECT_EQ(fixture_.parentNames(), (std::vector<std::string>{"early", "late"}));
    EXPECT_NE(fixture_.registry().entry("early"), nullptr);
}

TEST_F(Recovery, AbandonsPreparationsAndRemovesEmptyOrphanStages) {
    Pending pending = ready("plan");
    pending.journal.phase = "preparing";
    pending.journal.exactPaths.clear();
    pending.journal.durableTree.clear();
    rewriteJournal(pending);
    testing::makeFolder(
        fixture_.decks() /
            ".dudodozo-native-stage-native-deck-0f8fad5b-d9cb-469f-a165-70867728950e",
        0700);
    testing::makeFolder(
        fixture_.decks() /
            ".dudodozo-native-stage-native-deck-0F8FAD5B-D9CB-469F-A165-70867728950E",
        0700);
    // A candidate a crash left between its creation and its rename.
    testing::writeFile(fixture_.decks() / ("." + journalLeaf(pending.journal.transaction) +
                                           ".candidate-1f8fad5b-d9cb-469f-a165-70867728950e"),
                       "{", 0600);
    auto proofs = recover();
    ASSERT_TRUE(proofs) << proofs.error();
    EXPECT_TRUE(proofs->empty());
    EXPECT_EQ(fixture_.parentNames(),
              std::vector<std::string>{
                  ".dudodozo-native-stage-native-deck-0F8FAD5B-D9CB-469F-A165-70867728950E"});

    testing::writeFile(
        fixture_.decks() /
            ".dudodozo-native-stage-native-deck-2f8fad5b-d9cb-469f-a165-70867728950e/x",
        "", 0644);
    testing::setMode(fixture_.decks() /
                         ".dudodozo-native-stage-native-deck-2f8fad5b-d9cb-469f-a165-70867728950e",
                     0700);
    EXPECT_EQ(recover().error(),
              Failure::recovery("an unjournaled private stage contains unexpected entries"));
}

TEST_F(Recovery, ReportsTheFirstPublicationThatNeedsTheUserAndLeavesTheRest) {
    Pending occupied = ready("alpha");
    Pending later = ready("beta");
    // Make "alpha" the first journal in name order.
    if (journalLeaf(later.journal.transaction) < journalLeaf(occupied.journal.transaction))
        std::swap(occupied, later);
    testing::makeFolder(occupied.destination, 0755);
    std::vector<NativeDeckPublicationRecoveryIssue> issues;
    auto proofs = recover(&issues);
    ASSERT_TRUE(proofs) << proofs.error();
    EXPECT_TRUE(proofs->empty());
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].reason, Reason::destinationOccupied);
    EXPECT_EQ(issues[0].expectedPath, occupied.destination.string());
    EXPECT_FALSE(issues[0].forgetOffer);
    // Neither converged nor treated as an orphan.
    EXPECT_TRUE(std::filesystem::exists(later.stage));
    EXPECT_TRUE(std::filesystem::exists(occupied.stage));
    auto inspected = inspectPublicationIssues(fixture_.decksPath(), fixture_.registryPath(),
                                              occupied.journal.parent.authority());
    ASSERT_TRUE(inspected);
    EXPECT_EQ(*inspected, issues);

    // Once the other item moves away, the next scan finishes both.
    std::filesystem::remove(occupied.destination);
    auto finished = recover();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->size(), 2u);
}

TEST_F(Recovery, AnInterruptedFirstCommitIsReportedNotAbandoned) {
    Pending pending = ready("plan");
    pending.journal.phase = "preparing";
    pending.journal.exactPaths.clear();
    pending.journal.durableTree.clear();
    pending.journal.historyMayBeRunning = true;
    rewriteJournal(pending);
    std::vector<NativeDeckPublicationRecoveryIssue> issues;
    ASSERT_TRUE(recover(&issues));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].reason, Reason::historyInterrupted);
    EXPECT_TRUE(std::filesystem::exists(pending.stage));
}

TEST_F(Recovery, ChangedContentCanBeForgottenWithoutDeletingTheDeck) {
    Pending pending = ready("plan");
    std::filesystem::rename(pending.stage, pending.destination);
    pending.journal.phase = "renamed";
    rewriteJournal(pending);
    testing::writeFile(pending.destination / "added.txt", "mine");
    std::vector<NativeDeckPublicationRecoveryIssue> issues;
    ASSERT_TRUE(recover(&issues));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].reason, Reason::contentChanged);
    ASSERT_TRUE(issues[0].forgetOffer);
    const NativeDeckPublicationForgetOffer offer = *issues[0].forgetOffer;

    // The offer holds only while nothing it showed changed.
    testing::makeFolder(fixture_.root() / "Other", 0755);
    ASSERT_TRUE(
        NativeDeckRegistry(fixture_.registryPath())
            .registerDeck("other", (fixture_.root() / "Other").string(), fixture_.registry()));
    EXPECT_EQ(forgetChangedPublication(offer).error(),
              Failure::recovery("The pending setup changed after it was shown. Use Review Pending "
                                "Setup again before choosing Forget Pending Setup. No deck files "
                                "were deleted."));
    auto fresh =
        inspectPublicationIssues(fixture_.decksPath(), fixture_.registryPath(), offer.parent);
    ASSERT_TRUE(fresh && fresh->size() == 1 && (*fresh)[0].forgetOffer);
    ASSERT_TRUE(forgetChangedPublication(*(*fresh)[0].forgetOffer));
    EXPECT_EQ(fixture_.parentNames(), std::vector<std::string>{"plan"});
    EXPECT_EQ(testing::readText(pending.destination / "added.txt"), "mine");
    EXPECT_EQ(fixture_.registry().entry("plan"), nullptr);
}

TEST_F(Recovery, WidenedPermissionsAndMovedDecksAreReported) {
    Pending widened = ready("wide");
    std::filesystem::rename(widened.stage, widened.destination);
    testing::setMode(widened.destination, 0755);
    std::vector<NativeDeckPublicationRecoveryIssue> issues;
    ASSERT_TRUE(recover(&issues));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].reason, Reason::contentChanged);
    std::filesystem::rename(widened.destination, fixture_.root() / "moved");
    issues.clear();
    ASSERT_TRUE(recover(&issues));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].reason, Reason::moved);
}

TEST_F(Recovery, RefusesARegistryOrParentThatNoLongerMatches) {
    Pending pending = ready("plan");
    testing::makeFolder(fixture_.root() / "Elsewhere", 0755);
    ASSERT_TRUE(
        NativeDeckRegistry(fixture_.registryPath())
            .registerDeck("plan", (fixture_.root() / "Elsewhere").string(), fixture_.registry()));
    auto refused = recover();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              Failure::registry("The pending deck\u2019s saved registration no longer matches. "
                                "Restart corvantis after restoring its original folder."));
    EXPECT_TRUE(std::filesystem::exists(pending.stage));

    auto request = fixture_.recovery();
    auto authority = pending.journal.parent.authority();
    authority.inode += 1;
    request.expectedParentAuthority = authority;
    EXPECT_EQ(recoverPublications(request).error(),
              Failure::recovery("the remembered deck publication parent changed identity"));
}

TEST_F(Recovery, ConvergenceWithdrawsOrKeepsAPublicationWhoseDestinationIsTaken) {
    Pending pending = ready("plan");
    testing::makeFolder(pending.destination, 0755);
    auto parent = testing::openTestParent(fixture_.decks());
    // Recovery keeps everything and says where the other item is.
    Journal loaded = pending.journal;
    auto kept =
        converge(pending.journalPath, fixture_.registryPath(), loaded, parent, nullptr, nullptr);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().kind, Failure::Kind::publication);
    EXPECT_TRUE(kept.error().text.starts_with("Another item is already at \u201C" +
                                              pending.destination.string()));
    EXPECT_TRUE(std::filesystem::exists(pending.stage));
    // A publication withdraws: its stage and journal go.
    auto withdrawn =
        converge(pending.journalPath, fixture_.registryPath(), loaded, parent, nullptr, [&] {
            return abandonOccupiedPreparation(pending.journalPath, pending.journal, parent,
                                              pending.journal.exactPaths,
                                              pending.journal.durableTree);
        });
    ASSERT_FALSE(withdrawn);
    EXPECT_EQ(withdrawn.error(), Failure::destinationOccupied(pending.destination.string()));
    EXPECT_EQ(fixture_.parentNames(), std::vector<std::string>{"plan"});
}

}  // namespace
}  // namespace dudodozo

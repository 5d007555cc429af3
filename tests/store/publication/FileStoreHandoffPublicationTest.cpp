#include <gtest/gtest.h>

#include "store/GitFixture.h"
#include "store/HandoffTestSupport.h"
#include "support/CrashHarness.h"

namespace dudodozo {
namespace {

using namespace storetest;
using platform::toBytes;
using testing::ChildEnding;
using M = FileStore::FileMutation;
using P = FileStore::WritePrecondition;
using SnapshotKind = FileStore::OperationWALSnapshot::Kind;

// A deck with a published operation record, landing its source phase.
struct Operation {
    Deck deck;
    std::string receipt = newReceipt();
    WALAuthority authority = publish(deck, receipt);

    FileStore::Outcome land(Phase phase, const std::string& path, const std::string& text,
                            std::optional<CertificateAuthority> predecessor = std::nullopt) {
        auto root = rootOf(deck.root);
        std::map<std::string, P> preconditions;
        if (deck.exists(path)) preconditions[path] = exactOf(deck / path, deck.read(path));
        return FileStore::mutate({.deckPath = deck.path(),
                                  .mutations = {{path, M::write(toBytes(text))}},
                                  .message = "m",
                                  .preconditions = preconditions,
                                  .expectedRoot = root,
                                  .transactionID = receipt,
                                  .operationHandoff = FileStore::OperationHandoffRequest{
                                      authority, phase, predecessor}});
    }
};

TEST(HandoffPublication, SourceAndDerivedPhasesLeaveCertificatesThatRetireWithTheRecord) {
    Operation op;
    auto source = op.land(Phase::source, "deck.html", "<html>v2</html>");
    ASSERT_FALSE(source.error) << *source.error;
    EXPECT_EQ(op.deck.read("deck.html"), "<html>v2</html>");
    EXPECT_FALSE(op.deck.exists(".dudodozo-journal"));

    auto snapshot = FileStore::operationWALSnapshot(op.deck.path());
    ASSERT_EQ(snapshot.kind, SnapshotKind::records);
    ASSERT_EQ(snapshot.records.size(), 1u);
    ASSERT_EQ(snapshot.records[0].certificates.size(), 1u);
    const auto& certificate = snapshot.records[0].certificates[0];
    EXPECT_EQ(certificate.authority.phase, Phase::source);
    EXPECT_EQ(certificate.aggregate, Aggregate::landed);
    ASSERT_EQ(certificate.targets.size(), 1u);
    EXPECT_EQ(certificate.targets[0].path, "deck.html");
    EXPECT_EQ(certificate.targets[0].candidateIdentity->sha256, sha("<html>v2</html>"));

    auto derived = op.land(Phase::derived, "deck-presented.html", "p", certificate.authority);
    ASSERT_FALSE(derived.error) << *derived.error;
    snapshot = FileStore::operationWALSnapshot(op.deck.path());
    ASSERT_EQ(snapshot.kind, SnapshotKind::records);
    ASSERT_EQ(snapshot.records[0].certificates.size(), 2u);
    // A second source phase for the same operation is not authorised.
    EXPECT_TRUE(op.land(Phase::source, "deck.html", "again").error);

    std::vector<CertificateAuthority> both;
    for (const auto& c : snapshot.records[0].certificates)
        both.push_back(c.authority);
    EXPECT_TRUE(FileStore::retireOperationWAL(op.deck.path(), op.authority, both));
    EXPECT_FALSE(op.deck.exists(".dudodozo-operations"));
}

TEST(HandoffPublication, ForeignLeafStopsTheHandoff) {
    Operation op;
    // Another transaction's certificate under this phase's name.
    auto other = publish(op.deck, newReceipt());
    auto planted = plantCertificate(op.deck, other, Phase::residual);
    stdfs::rename(op.deck / ".dudodozo-operations" / planted.leafName,
                  op.deck / ".dudodozo-operations" / (op.receipt + ".handoff-residual"));
    auto outcome = op.land(Phase::residual, "notes.md", "n");
    EXPECT_TRUE(outcome.error);
    // The foreign leaf is never replaced.
    EXPECT_EQ(sha(op.deck.read(".dudodozo-operations/" + op.receipt + ".handoff-residual")),
              planted.sha256);
    EXPECT_FALSE(op.deck.exists("notes.md"));
}

TEST(HandoffPublication, CrashAnywhereSettlesToOneCertifiedOutcome) {
    std::uint64_t steps = 0;
    {
        Operation op;
        auto counted = testing::countMutatingCalls(
            [&] { return !op.land(Phase::source, "deck.html", "<html>new</html>").error; });
        ASSERT_TRUE(counted);
        steps = *counted;
    }
    for (std::uint64_t n = 1; n <= steps; ++n) {
        Operation op;
        auto child = testing::runCrashingBefore(
            n, [&] { return !op.land(Phase::source, "deck.html", "<html>new</html>").error; });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << n;
        auto recovery = FileStore::recoverTransaction(op.deck.path(), std::nullopt, std::nullopt);
        ASSERT_TRUE(recovery.completed) << n << ": " << recovery.error.value_or("");
        const std::string text = op.deck.read("deck.html");
        ASSERT_TRUE(text == "<html>deck</html>" || text == "<html>new</html>") << n;
        auto snapshot = FileStore::operationWALSnapshot(op.deck.path());
        ASSERT_EQ(snapshot.kind, SnapshotKind::records) << n;
        ASSERT_EQ(snapshot.records.size(), 1u) << n;
        const auto& certificates = snapshot.records[0].certificates;
        // A certificate exists exactly when the new bytes landed, and it names them.
        if (text == "<html>new</html>") {
            ASSERT_EQ(certificates.size(), 1u) << n;
            EXPECT_EQ(certificates[0].targets[0].candidateIdentity->sha256, sha(text)) << n;
        } else {
            EXPECT_TRUE(certificates.empty()) << n;
        }
        EXPECT_FALSE(op.deck.exists(".dudodozo-journal")) << n;
    }
}

// A derived phase that writes one file and deletes another, on a deck whose git keeps history,
// crashed at every mutating step. After recovery the phase landed entirely or not at all, its
// certificate exists exactly when it landed, the landed paths reach git (at once or through the
// pending record's retry), and the operation retires with exactly its certificates.
class HandoffHistoryCrash : public testing::GitTest {
  protected:
    struct Fixture {
        Operation op;
        CertificateAuthority source;
    };
    void prepare(Fixture& f) {
        f.op.deck.write("old.md", "old");
        git(f.op.deck.root, {"init", "-q", "-b", "main"});
        git(f.op.deck.root, {"add", "deck.html", "old.md"});
        git(f.op.deck.root, {"commit", "-q", "-m", "start"});
        auto landed = f.op.land(Phase::source, "deck.html", "<html>v2</html>");
        ASSERT_FALSE(landed.error) << *landed.error;
        auto snapshot = FileStore::operationWALSnapshot(f.op.deck.path());
        ASSERT_EQ(snapshot.kind, SnapshotKind::records);
        ASSERT_EQ(snapshot.records.at(0).certificates.size(), 1u);
        f.source = snapshot.records[0].certificates[0].authority;
    }
    static bool derive(Fixture& f) {
        auto root = rootOf(f.op.deck.root);
        return !FileStore::mutate(
                    {.deckPath = f.op.deck.path(),
                     .mutations = {{"deck-presented.html", M::write(toBytes("presented"))},
                                   {"old.md", M::delete_()}},
                     .message = "dudodozo: derived",
                     .preconditions = {{"deck-presented.html", P::absent()},
                                       {"old.md", exactOf(f.op.deck / "old.md", "old")}},
                     .expectedRoot = root,
                     .transactionID = f.op.receipt,
                     .operationHandoff =
                         FileStore::OperationHandoffRequest{f.op.authority, Phase::derived,
                                                            f.source}})
                    .error;
    }
};

TEST_F(HandoffHistoryCrash, DerivedPhaseSettlesWithItsHistory) {
    std::uint64_t steps = 0;
    {
        Fixture f;
        prepare(f);
        auto counted = testing::countMutatingCalls([&] { return derive(f); });
        ASSERT_TRUE(counted) << counted.error();
        steps = *counted;
    }
    for (std::uint64_t n = 1; n <= steps; ++n) {
        Fixture f;
        prepare(f);
        Deck& deck = f.op.deck;
        auto child = testing::runCrashingBefore(n, [&] { return derive(f); });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << n;
        auto recovery = FileStore::recoverTransaction(deck.path(), std::nullopt, std::nullopt);
        ASSERT_TRUE(recovery.completed) << n << ": " << recovery.error.value_or("");
        EXPECT_FALSE(deck.exists(".dudodozo-journal")) << n;
        const bool landed = deck.exists("deck-presented.html");
        EXPECT_EQ(deck.exists("old.md"), !landed) << n;
        EXPECT_EQ(landed ? deck.read("deck-presented.html") : deck.read("old.md"),
                  landed ? "presented" : "old")
            << n;

        auto snapshot = FileStore::operationWALSnapshot(deck.path());
        ASSERT_EQ(snapshot.kind, SnapshotKind::records) << n;
        ASSERT_EQ(snapshot.records.size(), 1u) << n;
        std::vector<CertificateAuthority> certificates;
        for (const auto& c : snapshot.records[0].certificates)
            certificates.push_back(c.authority);
        ASSERT_EQ(certificates.size(), landed ? 2u : 1u) << n;

        EXPECT_TRUE(FileStore::retryPendingHistory(deck.path(), true).empty()) << n;
        // A crash while a pending record was staged may leave its stage leaf, which no reader
        // takes for a record.
        EXPECT_TRUE(FileStore::readingUnderStoreLock([&] {
                        return FileStore::pendingHistoryRecords(deck.path(), nullptr);
                    }).records.empty())
            << n;
        const int presentedInHead =
            gitStatus(deck.root, {"cat-file", "-e", "HEAD:deck-presented.html"});
        const int oldInHead = gitStatus(deck.root, {"cat-file", "-e", "HEAD:old.md"});
        EXPECT_EQ(presentedInHead == 0, landed) << n;
        EXPECT_EQ(oldInHead == 0, !landed) << n;
        if (landed) {
            EXPECT_EQ(git(deck.root, {"show", "HEAD:deck-presented.html"}), "presented") << n;
        }

        EXPECT_TRUE(FileStore::retireOperationWAL(deck.path(), f.op.authority, certificates)) << n;
        EXPECT_FALSE(deck.exists(".dudodozo-operations")) << n;
    }
}

}  // namespace
}  // namespace dudodozo

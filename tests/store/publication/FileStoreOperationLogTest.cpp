#include <gtest/gtest.h>

#include "store/HandoffTestSupport.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/publication/FileStoreOperationLogInternal.h"
#include "support/CrashHarness.h"

namespace dudodozo {
namespace {

using namespace storetest;
using platform::Bytes;
using platform::toBytes;
using testing::ChildEnding;
using Kind = FileStore::OperationWALPublication::Kind;
using SnapshotKind = FileStore::OperationWALSnapshot::Kind;
using Presence = FileStore::AuthorityPresence;

stdfs::path operations(const Deck& deck) {
    return deck / ".dudodozo-operations";
}

std::vector<std::string> namesIn(const stdfs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

Kind publishKind(const Deck& deck, const std::string& receipt, const Bytes& data,
                 bool feedbackBatch = false) {
    auto root = rootOf(deck.root);
    return FileStore::publishOperationWAL(deck.path(), receipt, data, root.device, root.inode,
                                          feedbackBatch)
        .kind;
}

TEST(OperationLog, PublishSnapshotRetire) {
    Deck deck;
    EXPECT_EQ(FileStore::operationWALReadStatus(deck.path()), Presence::absent);
    const std::string receipt = newReceipt();
    auto authority = publish(deck, receipt, "the record");
    EXPECT_EQ(authority.sha256, sha("the record"));
    EXPECT_EQ(modeOf(operations(deck)), 0700u);
    EXPECT_EQ(modeOf(operations(deck) / receipt), 0600u);
    EXPECT_EQ(namesIn(operations(deck)), std::vector<std::string>{receipt});
    EXPECT_EQ(FileStore::operationWALReadStatus(deck.path()), Presence::present);

    auto snapshot = FileStore::operationWALSnapshot(deck.path());
    ASSERT_EQ(snapshot.kind, SnapshotKind::records);
    ASSERT_EQ(snapshot.records.size(), 1u);
    EXPECT_EQ(snapshot.records[0].authority, authority);
    EXPECT_EQ(platform::toString(snapshot.records[0].data), "the record");

    EXPECT_TRUE(FileStore::retireOperationWAL(deck.path(), authority, {}));
    EXPECT_FALSE(deck.exists(".dudodozo-operations"));
    EXPECT_EQ(FileStore::operationWALReadStatus(deck.path()), Presence::absent);
    // Retiring again finds nothing to retire.
    EXPECT_TRUE(FileStore::retireOperationWAL(deck.path(), authority, {}));
}

TEST(OperationLog, SizeLimitsAndEmptyRecords) {
    Deck deck;
    Bytes limit(FileStore::maximumOperationWALBytes, 'x');
    EXPECT_EQ(publishKind(deck, newReceipt(), limit), Kind::published);
    limit.push_back('x');
    EXPECT_EQ(publishKind(deck, newReceipt(), limit), Kind::refused);
    EXPECT_EQ(publishKind(deck, newReceipt(), limit, true), Kind::published);

    auto empty = publish(deck, newReceipt(), "");
    EXPECT_EQ(empty.sha256, sha(""));
}

TEST(OperationLog, RefusesRepeatedAndMisreadableIdentifiers) {
    Deck deck;
    const std::string receipt = newReceipt();
    publish(deck, receipt, "first");
    EXPECT_EQ(publishKind(deck, receipt, toBytes("second")), Kind::refused);
    EXPECT_EQ(deck.read(".dudodozo-operations/" + receipt), "first");

    Deck fresh;
    for (const std::string bad : {".hidden", "a/b", "", "R.handoff-source", "R.handoff-retiring"}) {
        EXPECT_EQ(publishKind(fresh, bad, toBytes("x")), Kind::refused) << bad;
    }
    EXPECT_FALSE(fresh.exists(".dudodozo-operations"));
    // A plain receipt identifier that is not a UUID is still a valid name.
    EXPECT_EQ(publishKind(fresh, "R.handoff", toBytes("x")), Kind::published);
    EXPECT_EQ(FileStore::operationWALSnapshot(fresh.path()).kind, SnapshotKind::records);
}

TEST(OperationLog, ReplacedDeckFolderIsRefused) {
    Deck deck;
    auto authority = publish(deck, newReceipt());
    auto old = rootOf(deck.root);
    stdfs::rename(deck.root, deck.tmp.path() / "moved");
    stdfs::create_directories(deck.root);
    EXPECT_FALSE(FileStore::retireOperationWAL(deck.path(), authority, {}));
    EXPECT_EQ(FileStore::publishOperationWAL(deck.path(), newReceipt(), toBytes("x"), old.device,
                                             old.inode)
                  .kind,
              Kind::refused);
    EXPECT_FALSE(deck.exists(".dudodozo-operations"));
}

TEST(OperationLog, SnapshotRetiresAbandonedStagesOnlyWhenItMay) {
    Deck deck;
    auto authority = publish(deck, newReceipt());
    const std::string stage = ".stage-" + newReceipt();
    deck.write(".dudodozo-operations/" + stage, "half");

    DeckVolumeSupport::setReadOnly(deck.path(), true);
    auto kept = FileStore::operationWALSnapshot(deck.path());
    EXPECT_EQ(kept.kind, SnapshotKind::records);
    EXPECT_EQ(kept.records.size(), 1u);
    EXPECT_TRUE(deck.exists(".dudodozo-operations/" + stage));
    DeckVolumeSupport::setReadOnly(deck.path(), false);

    auto cleaned = FileStore::operationWALSnapshot(deck.path());
    EXPECT_EQ(cleaned.kind, SnapshotKind::records);
    EXPECT_EQ(cleaned.records.size(), 1u);
    EXPECT_FALSE(deck.exists(".dudodozo-operations/" + stage));
    EXPECT_EQ(cleaned.records[0].authority, authority);
}

TEST(OperationLog, UnexpectedEntriesMakeTheSnapshotUnsafe) {
    const std::vector<std::string> foreign = {
        ".stage-" + std::string("0123ABCD-4567-89AB-CDEF-0123456789AB"), ".stage-notauuid",
        ".DS_Store"};
    for (const auto& name : foreign) {
        Deck deck;
        publish(deck, newReceipt());
        deck.write(".dudodozo-operations/" + name, "x");
        EXPECT_EQ(FileStore::operationWALSnapshot(deck.path()).kind, SnapshotKind::unsafe) << name;
        EXPECT_TRUE(deck.exists(".dudodozo-operations/" + name));
    }
    Deck marker;
    auto authority = publish(marker, newReceipt());
    marker.write(".dudodozo-operations/" + authority.receiptID + ".handoff-retiring", "{}");
    EXPECT_EQ(FileStore::operationWALSnapshot(marker.path()).kind, SnapshotKind::unsafe);

    Deck orphan;
    auto other = publish(orphan, newReceipt());
    auto certificate = plantCertificate(orphan, other, Phase::residual);
    stdfs::remove(operations(orphan) / other.receiptID);
    EXPECT_EQ(FileStore::operationWALSnapshot(orphan.path()).kind, SnapshotKind::unsafe);
}

TEST(OperationLog, CertificateSetsInTheSnapshot) {
    struct Case {
        std::vector<Phase> phases;
        bool safe;
    };
    const Case cases[] = {
        {{Phase::source}, true},
        {{Phase::residual}, true},
        {{Phase::source, Phase::derived}, true},
        {{Phase::derived}, false},
        {{Phase::source, Phase::residual}, false},
    };
    for (const auto& c : cases) {
        Deck deck;
        auto authority = publish(deck, newReceipt());
        std::optional<CertificateAuthority> source;
        for (Phase phase : c.phases) {
            auto planted = plantCertificate(
                deck, authority, phase, {landedWrite("deck.html", "x")}, Aggregate::landed,
                phase == Phase::derived
                    ? source.value_or(CertificateAuthority{
                          authority, Phase::source, authority.receiptID,
                          authority.receiptID + ".handoff-source", 1, 1, std::string(64, 'a')})
                    : std::optional<CertificateAuthority>());
            if (phase == Phase::source) source = planted;
        }
        auto snapshot = FileStore::operationWALSnapshot(deck.path());
        EXPECT_EQ(snapshot.kind == SnapshotKind::records, c.safe) << c.phases.size();
        if (c.safe) {
            ASSERT_EQ(snapshot.records.size(), 1u);
            ASSERT_EQ(snapshot.records[0].certificates.size(), c.phases.size());
            for (std::size_t i = 0; i < c.phases.size(); ++i) {
                EXPECT_EQ(snapshot.records[0].certificates[i].authority.phase, c.phases[i]);
            }
        }
    }
}

TEST(OperationLog, MissingFolderAnswers) {
    Deck deck;
    WALAuthority recipe{
        newReceipt(),        rootOf(deck.root).device, rootOf(deck.root).inode, 1, 2, 3, 4,
        std::string(64, 'a')};
    CertificateAuthority source{
        recipe, Phase::source,       recipe.receiptID, recipe.receiptID + ".handoff-source", 5,
        6,      std::string(64, 'b')};
    EXPECT_EQ(FileStore::operationWALReadStatus(deck.path()), Presence::absent);
    auto snapshot = FileStore::operationWALSnapshot(deck.path());
    EXPECT_EQ(snapshot.kind, SnapshotKind::records);
    EXPECT_TRUE(snapshot.records.empty());
    EXPECT_TRUE(FileStore::retireOperationWAL(deck.path(), recipe, {}));
    EXPECT_TRUE(FileStore::retireOperationWALFromTerminalReceipt(deck.path(), recipe, {source}));
    EXPECT_FALSE(FileStore::retireOperationWALFromTerminalReceipt(deck.path(), recipe, {}));
    EXPECT_FALSE(FileStore::retireOperationWAL(deck.path(), recipe, {source}));
}

struct RetirementFixture {
    Deck deck;
    WALAuthority authority = publish(deck, newReceipt());
    CertificateAuthority source = plantCertificate(deck, authority, Phase::source);
    CertificateAuthority derived =
        plantCertificate(deck, authority, Phase::derived, {landedWrite("deck-handout.html", "h")},
                         Aggregate::landed, source);
    std::vector<CertificateAuthority> both{source, derived};
};

TEST(OperationLog, RetirementWithCertificates) {
    RetirementFixture f;
    // A certificate of the same operation that is not expected stops the retirement.
    EXPECT_FALSE(FileStore::retireOperationWAL(f.deck.path(), f.authority, {f.source}));
    EXPECT_EQ(namesIn(operations(f.deck)).size(), 3u);
    EXPECT_TRUE(FileStore::retireOperationWAL(f.deck.path(), f.authority, f.both));
    EXPECT_FALSE(f.deck.exists(".dudodozo-operations"));
    EXPECT_TRUE(
        FileStore::retireOperationWALFromTerminalReceipt(f.deck.path(), f.authority, f.both));
    EXPECT_FALSE(FileStore::retireOperationWAL(f.deck.path(), f.authority, f.both));
}

TEST(OperationLog, InterruptedRetirementIsCompletedFromTheReceipt) {
    RetirementFixture f;
    // Stop the retirement right after its marker is in place and one certificate is gone.
    auto steps = testing::countMutatingCalls(
        [&] { return FileStore::retireOperationWAL(f.deck.path(), f.authority, f.both); });
    ASSERT_TRUE(steps);
    // Find the crash that leaves the marker in place with the derived certificate (first in leaf
    // order) already gone.
    std::uint64_t stop = 0;
    for (std::uint64_t n = 1; n <= *steps && stop == 0; ++n) {
        RetirementFixture h;
        auto child = testing::runCrashingBefore(
            n, [&] { return FileStore::retireOperationWAL(h.deck.path(), h.authority, h.both); });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint);
        auto names = namesIn(operations(h.deck));
        bool marker = std::count(names.begin(), names.end(),
                                 h.authority.receiptID + ".handoff-retiring") == 1;
        bool derivedGone = std::count(names.begin(), names.end(), h.derived.leafName) == 0;
        bool sourceThere = std::count(names.begin(), names.end(), h.source.leafName) == 1;
        if (marker && derivedGone && sourceThere) {
            EXPECT_FALSE(FileStore::retireOperationWAL(h.deck.path(), h.authority, h.both));
            EXPECT_EQ(FileStore::operationWALSnapshot(h.deck.path()).kind, SnapshotKind::unsafe);
            EXPECT_TRUE(FileStore::retireOperationWALFromTerminalReceipt(h.deck.path(), h.authority,
                                                                         h.both));
            EXPECT_FALSE(h.deck.exists(".dudodozo-operations"));
            stop = n;
        }
    }
    EXPECT_NE(stop, 0u);
}

TEST(OperationLog, CrashDuringPublicationLeavesNothingOrTheWholeRecord) {
    const std::string data = "operation record bytes";
    std::string receipt = newReceipt();
    std::uint64_t steps = 0;
    {
        Deck deck;
        auto counted = testing::countMutatingCalls([&] {
            auto root = rootOf(deck.root);
            return FileStore::publishOperationWAL(deck.path(), receipt, toBytes(data), root.device,
                                                  root.inode)
                       .kind == Kind::published;
        });
        ASSERT_TRUE(counted);
        steps = *counted;
    }
    for (std::uint64_t n = 1; n <= steps; ++n) {
        Deck deck;
        auto child = testing::runCrashingBefore(n, [&] {
            auto root = rootOf(deck.root);
            return FileStore::publishOperationWAL(deck.path(), receipt, toBytes(data), root.device,
                                                  root.inode)
                       .kind == Kind::published;
        });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << n;
        auto snapshot = FileStore::operationWALSnapshot(deck.path());
        ASSERT_EQ(snapshot.kind, SnapshotKind::records) << n;
        if (!snapshot.records.empty()) {
            ASSERT_EQ(snapshot.records.size(), 1u);
            EXPECT_EQ(platform::toString(snapshot.records[0].data), data) << n;
            EXPECT_EQ(snapshot.records[0].authority.receiptID, receipt);
        }
        // Only the record itself may remain: the snapshot retired any stage.
        for (const auto& name : namesIn(operations(deck)))
            EXPECT_EQ(name, receipt) << n;
        // The deck keeps working.
        EXPECT_EQ(publishKind(deck, newReceipt(), toBytes("next")), Kind::published) << n;
    }
}

TEST(OperationLog, CrashDuringRetirementIsCompletedByTheTolerantRetirement) {
    std::uint64_t steps = 0;
    {
        RetirementFixture f;
        auto counted = testing::countMutatingCalls(
            [&] { return FileStore::retireOperationWAL(f.deck.path(), f.authority, f.both); });
        ASSERT_TRUE(counted);
        steps = *counted;
    }
    for (std::uint64_t n = 1; n <= steps; ++n) {
        RetirementFixture f;
        auto child = testing::runCrashingBefore(
            n, [&] { return FileStore::retireOperationWAL(f.deck.path(), f.authority, f.both); });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << n;
        EXPECT_TRUE(
            FileStore::retireOperationWALFromTerminalReceipt(f.deck.path(), f.authority, f.both))
            << n;
        auto snapshot = FileStore::operationWALSnapshot(f.deck.path());
        ASSERT_EQ(snapshot.kind, SnapshotKind::records) << n;
        EXPECT_TRUE(snapshot.records.empty()) << n;
        EXPECT_TRUE(namesIn(operations(f.deck)).empty()) << n;
    }
}

TEST(RetirementMarker, CertificateSets) {
    RetirementFixture f;
    auto residual = f.source;
    residual.phase = Phase::residual;
    residual.leafName = f.authority.receiptID + ".handoff-residual";
    auto foreign = f.source;
    foreign.transactionID = newReceipt();
    using List = std::vector<CertificateAuthority>;
    EXPECT_TRUE(FileStore::validOperationHandoffCertificateSet({}, f.authority));
    EXPECT_TRUE(FileStore::validOperationHandoffCertificateSet(f.both, f.authority));
    EXPECT_TRUE(FileStore::validOperationHandoffCertificateSet(List{residual}, f.authority));
    EXPECT_FALSE(FileStore::validOperationHandoffCertificateSet(List{f.derived}, f.authority));
    EXPECT_FALSE(
        FileStore::validOperationHandoffCertificateSet(List{f.source, residual}, f.authority));
    EXPECT_FALSE(
        FileStore::validOperationHandoffCertificateSet(List{f.source, f.source}, f.authority));
    EXPECT_FALSE(FileStore::validOperationHandoffCertificateSet(List{foreign}, f.authority));
    // A set refused before any name is created.
    EXPECT_FALSE(FileStore::retireOperationWAL(f.deck.path(), f.authority, List{f.derived}));
    EXPECT_EQ(namesIn(operations(f.deck)).size(), 3u);
}

TEST(RetirementMarker, MatchesOnlyItsOwnRecipeCertificatesAndNode) {
    RetirementFixture f;
    auto root = FileStore::MutationRootAuthority::bind(f.deck.path(), std::nullopt);
    ASSERT_TRUE(root);
    std::lock_guard hold(FileStore::storeLock());
    auto directory = FileStore::openOperationWALDirectory(*root, false, std::nullopt);
    ASSERT_TRUE(directory);
    auto identity = FileStore::ensureOperationHandoffRetirementMarker(
        f.deck.path(), *root, *directory, f.authority, f.both);
    ASSERT_TRUE(identity);
    const std::string leaf = f.authority.receiptID + ".handoff-retiring";
    auto record = FileStore::operationWALRegularRecord(directory->descriptor.get(), leaf,
                                                       16 * platform::kMiB);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->identity, *identity);
    std::vector<CertificateAuthority> reversed{f.derived, f.source};
    EXPECT_TRUE(
        FileStore::operationHandoffRetirementMarkerMatches(*record, f.authority, reversed, leaf));
    EXPECT_FALSE(
        FileStore::operationHandoffRetirementMarkerMatches(*record, f.authority, {f.source}, leaf));
    auto copied = *record;
    copied.identity.inode += 1;
    EXPECT_FALSE(
        FileStore::operationHandoffRetirementMarkerMatches(copied, f.authority, f.both, leaf));
    for (const auto& edit : std::vector<std::function<void(platform::Json&)>>{
             [](auto& j) { j["extra"] = 1; }, [](auto& j) { j["version"] = 2; },
             [](auto& j) { j["kind"] = "dudodozo-operation-handoff"; }}) {
        auto json = platform::Json::parse(platform::toString(record->data));
        edit(json);
        auto edited = *record;
        edited.data = toBytes(json.dump());
        EXPECT_FALSE(
            FileStore::operationHandoffRetirementMarkerMatches(edited, f.authority, f.both, leaf));
    }
    // Ensuring again accepts the marker in place; for another set it refuses.
    EXPECT_EQ(FileStore::ensureOperationHandoffRetirementMarker(f.deck.path(), *root, *directory,
                                                                f.authority, reversed),
              identity);
    EXPECT_FALSE(FileStore::ensureOperationHandoffRetirementMarker(f.deck.path(), *root, *directory,
                                                                   f.authority, {f.source}));
    // While the marker exists no phase of the operation is authorised.
    FileStore::OperationHandoffRequest request{f.authority, Phase::residual, std::nullopt};
    EXPECT_FALSE(FileStore::operationHandoffIsAuthorized(request, f.deck.path(), *root));
}

}  // namespace
}  // namespace dudodozo

#include <gtest/gtest.h>

#include "store/HandoffTestSupport.h"

namespace dudodozo {
namespace {

using namespace storetest;
using platform::Json;
namespace Records = FileStore;

// A deck with one published operation and its source certificate.
struct CertificateFixture {
    Deck deck;
    std::string receipt = newReceipt();
    WALAuthority operation = publish(deck, receipt);

    // Re-reads the planted certificate's bytes and decodes them after edit.
    std::optional<FileStore::OperationHandoffCertificateRecord> decodeEdited(
        const CertificateAuthority& authority, const std::function<void(Json&)>& edit) {
        auto path = deck / ".dudodozo-operations" / authority.leafName;
        Json json = Json::parse(testing::readText(path));
        edit(json);
        std::string text = platform::writeJson(json, {.escapeSlashes = false}).value();
        FileStore::StableRegularIdentity identity{authority.leafDevice, authority.leafInode,
                                                  sha(text)};
        return FileStore::decodeOperationHandoffCertificate(platform::toBytes(text), identity,
                                                            operation, authority.leafName);
    }
};

TEST(HandoffCertificates, LeafNames) {
    const std::string r = "0123abcd-4567-89ab-cdef-0123456789ab";
    EXPECT_EQ(Records::parseOperationHandoffCertificateLeaf(r + ".handoff-derived"),
              std::pair(r, Records::OperationHandoffPhase::derived));
    EXPECT_FALSE(Records::parseOperationHandoffCertificateLeaf(r + ".handoff-retiring"));
    EXPECT_FALSE(Records::parseOperationHandoffCertificateLeaf(".x.handoff-source"));
    EXPECT_FALSE(Records::parseOperationHandoffCertificateLeaf(".handoff-source"));
    EXPECT_EQ(Records::parseOperationHandoffCertificateLeaf("R.handoff-source")->first, "R");
}

TEST(HandoffCertificates, AggregateRule) {
    auto with = [](std::initializer_list<Disposition> dispositions) {
        std::vector<Target> targets;
        for (auto d : dispositions) {
            Target t = landedWrite("p" + std::to_string(targets.size()), "x");
            t.disposition = d;
            targets.push_back(t);
        }
        return targets;
    };
    using D = Disposition;
    struct Case {
        Aggregate aggregate;
        std::vector<Target> targets;
        bool matches;
    };
    const Case cases[] = {
        {Aggregate::landed, {}, true},
        {Aggregate::landed, with({D::landed, D::landed}), true},
        {Aggregate::landed, with({D::landed, D::overtakenAfterMovement}), false},
        {Aggregate::contentChanged, with({D::landed, D::landed}), false},
        {Aggregate::contentChanged, with({D::landed, D::overtakenAfterMovement}), true},
        {Aggregate::contentChanged, with({D::overtakenAfterMovement, D::notMoved}), false},
        {Aggregate::superseded, {}, false},
        {Aggregate::superseded, with({D::supersededBeforeMovement, D::notMoved}), false},
        {Aggregate::superseded, with({D::supersededBeforeMovement, D::landed}), true},
        {Aggregate::superseded, with({D::supersededAfterMovement}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Records::operationHandoffAggregateMatchesTargets(c.aggregate, c.targets),
                  c.matches);
    }
}

TEST(HandoffCertificates, CertificateDecodesOnlyExactlyAsWritten) {
    CertificateFixture f;
    auto source = plantCertificate(f.deck, f.operation, Phase::source);
    auto unchanged = f.decodeEdited(source, [](Json&) {});
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->authority.leafName, source.leafName);

    struct Edit {
        const char* name;
        std::function<void(Json&)> edit;
    };
    const Edit refusals[] = {
        {"version 2", [](Json& j) { j["version"] = 2; }},
        {"version as text", [](Json& j) { j["version"] = "1"; }},
        {"kind", [](Json& j) { j["kind"] = "dudodozo-operation-handofF"; }},
        {"extra key", [](Json& j) { j["extra"] = true; }},
        {"upper-case transaction",
         [](Json& j) {
             std::string t = j["transactionID"];
             for (char& c : t)
                 c = static_cast<char>(std::toupper(c));
             j["transactionID"] = t;
         }},
        {"other leaf", [](Json& j) { j["certificateLeaf"] = "x.handoff-source"; }},
        {"other node", [](Json& j) { j["certificateNode"]["inode"] = "1"; }},
        {"source with predecessor",
         [](Json& j) { j["predecessorSourceCertificate"] = Json::object(); }},
        {"aggregate mismatch", [](Json& j) { j["aggregate"] = "content-changed"; }},
        {"write with tombstone",
         [](Json& j) {
             j["targets"]["deck.html"]["predecessorTombstoneIdentity"] =
                 j["targets"]["deck.html"]["candidateIdentity"];
         }},
        {"unsafe target",
         [](Json& j) {
             j["targets"][".dudodozo-operations/x"] = j["targets"]["deck.html"];
             j["targets"].erase("deck.html");
         }},
        {"dot-dot target",
         [](Json& j) {
             j["targets"]["a/../b"] = j["targets"]["deck.html"];
             j["targets"].erase("deck.html");
         }},
        {"permissions 512",
         [](Json& j) { j["targets"]["deck.html"]["candidateIdentity"]["permissions"] = "512"; }},
        {"upper-case digest",
         [](Json& j) {
             j["targets"]["deck.html"]["candidateIdentity"]["sha256"] = std::string(64, 'A');
         }},
    };
    for (const auto& r : refusals)
        EXPECT_FALSE(f.decodeEdited(source, r.edit)) << r.name;

    EXPECT_TRUE(f.decodeEdited(source, [](Json& j) {
        j["targets"]["deck.html"]["candidateIdentity"]["permissions"] = "511";
    }));
    EXPECT_TRUE(f.decodeEdited(source, [](Json& j) {
        j["targets"] = Json::object();
        j["aggregate"] = "landed";
    }));
    EXPECT_FALSE(f.decodeEdited(source, [](Json& j) {
        j["targets"] = Json::object();
        j["aggregate"] = "superseded";
    }));
}

TEST(HandoffCertificates, DeleteRowsMustExpectMissing) {
    CertificateFixture f;
    Target removed;
    removed.path = "old.html";
    removed.action = FileStore::FileMutationAction::delete_;
    removed.disposition = Disposition::landed;
    removed.predecessorTombstoneIdentity =
        FileStore::OperationHandoffFileIdentity{1, 2, sha("o"), 420};
    removed.expectedMissing = true;
    auto residual = plantCertificate(f.deck, f.operation, Phase::residual, {removed});
    EXPECT_TRUE(f.decodeEdited(residual, [](Json&) {}));
    EXPECT_FALSE(f.decodeEdited(
        residual, [](Json& j) { j["targets"]["old.html"]["expectedMissing"] = false; }));
}

TEST(HandoffCertificates, DerivedNeedsItsSourcePredecessor) {
    CertificateFixture f;
    auto source = plantCertificate(f.deck, f.operation, Phase::source);
    auto derived =
        plantCertificate(f.deck, f.operation, Phase::derived,
                         {landedWrite("deck-presented.html", "p")}, Aggregate::landed, source);
    auto decoded = f.decodeEdited(derived, [](Json&) {});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->predecessorSourceCertificate, source);
    EXPECT_FALSE(f.decodeEdited(derived, [](Json& j) { j.erase("predecessorSourceCertificate"); }));
    // A request for a derived phase without predecessor produces no bytes.
    FileStore::OperationHandoffRequest bare{f.operation, Phase::derived, std::nullopt};
    EXPECT_FALSE(FileStore::operationHandoffCertificateData(
        bare, f.receipt, derived.leafName, {1, 2}, Aggregate::landed, {landedWrite("a", "b")}));
}

TEST(HandoffCertificates, CertificateBytesNeedOrderedUniqueTargets) {
    CertificateFixture f;
    FileStore::OperationHandoffRequest request{f.operation, Phase::source, std::nullopt};
    std::string leaf = FileStore::operationHandoffCertificateLeaf(f.receipt, Phase::source);
    auto data = [&](std::vector<Target> targets, std::string transaction) {
        return FileStore::operationHandoffCertificateData(request, transaction, leaf, {1, 2},
                                                          Aggregate::landed, targets);
    };
    EXPECT_TRUE(data({landedWrite("a", "1"), landedWrite("b", "2")}, f.receipt));
    EXPECT_FALSE(data({landedWrite("b", "1"), landedWrite("a", "2")}, f.receipt));
    EXPECT_FALSE(data({landedWrite("a", "1"), landedWrite("a", "2")}, f.receipt));
    EXPECT_FALSE(data({}, f.receipt));
    EXPECT_FALSE(data({landedWrite("a", "1")}, newReceipt()));
    // Written compactly, keys sorted, "/" not escaped.
    auto bytes = data({landedWrite("assets/a.png", "1")}, f.receipt);
    ASSERT_TRUE(bytes);
    std::string text = platform::toString(*bytes);
    EXPECT_NE(text.find("\"assets/a.png\""), std::string::npos);
    EXPECT_TRUE(text.starts_with("{\"aggregate\":\"landed\",\"certificateLeaf\":"));
}

TEST(HandoffCertificates, RequestStructure) {
    CertificateFixture f;
    FileStore::StableRootIdentity root{f.operation.rootDevice, f.operation.rootInode};
    FileStore::OperationHandoffRequest source{f.operation, Phase::source, std::nullopt};
    EXPECT_TRUE(Records::operationHandoffRequestIsStructurallyValid(std::nullopt, "x", root));
    EXPECT_TRUE(Records::operationHandoffRequestIsStructurallyValid(source, f.receipt, root));
    EXPECT_FALSE(Records::operationHandoffRequestIsStructurallyValid(source, newReceipt(), root));
    EXPECT_FALSE(Records::operationHandoffRequestIsStructurallyValid(
        source, f.receipt, {root.device, root.inode + 1}));
    FileStore::OperationHandoffRequest derived{f.operation, Phase::derived, std::nullopt};
    EXPECT_FALSE(Records::operationHandoffRequestIsStructurallyValid(derived, f.receipt, root));
}

TEST(HandoffCertificates, ReservedLeafInventory) {
    const std::string r = newReceipt();
    WALAuthority operation{r, 1, 2, 3, 4, 5, 6, std::string(64, 'a')};
    FileStore::OperationHandoffRequest source{operation, Phase::source, std::nullopt};
    FileStore::OperationHandoffRequest derived{operation, Phase::derived, std::nullopt};
    const std::string s = r + ".handoff-source";
    const std::string d = r + ".handoff-derived";
    const std::string m = r + ".handoff-retiring";
    using Names = std::vector<std::string>;
    EXPECT_TRUE(Records::operationHandoffReservedLeafInventoryIsExact({r, "other"}, source, false));
    EXPECT_FALSE(Records::operationHandoffReservedLeafInventoryIsExact(Names{r, s}, source, false));
    EXPECT_TRUE(Records::operationHandoffReservedLeafInventoryIsExact(Names{r, s}, source, true));
    EXPECT_TRUE(Records::operationHandoffReservedLeafInventoryIsExact(Names{s}, derived, false));
    EXPECT_FALSE(
        Records::operationHandoffReservedLeafInventoryIsExact(Names{s, d}, derived, false));
    EXPECT_TRUE(Records::operationHandoffReservedLeafInventoryIsExact(Names{s, d}, derived, true));
    EXPECT_FALSE(Records::operationHandoffReservedLeafInventoryIsExact(Names{m}, source, true));
    EXPECT_FALSE(Records::operationHandoffReservedLeafInventoryIsExact(Names{r + ".handoff-x"},
                                                                       source, true));
}

TEST(HandoffCertificates, AuthorizationBeforeAMutation) {
    CertificateFixture f;
    auto authority = FileStore::MutationRootAuthority::bind(f.deck.path(), std::nullopt);
    ASSERT_TRUE(authority);
    FileStore::OperationHandoffRequest source{f.operation, Phase::source, std::nullopt};
    EXPECT_TRUE(FileStore::operationHandoffIsAuthorized(std::nullopt, f.deck.path(), *authority));
    EXPECT_TRUE(FileStore::operationHandoffIsAuthorized(source, f.deck.path(), *authority));

    auto sourceCertificate = plantCertificate(f.deck, f.operation, Phase::source);
    EXPECT_FALSE(FileStore::operationHandoffIsAuthorized(source, f.deck.path(), *authority));
    FileStore::OperationHandoffRequest derived{f.operation, Phase::derived, sourceCertificate};
    EXPECT_TRUE(FileStore::operationHandoffIsAuthorized(derived, f.deck.path(), *authority));

    // A record that is not the one the request names refuses.
    auto other = f.operation;
    other.sha256 = std::string(64, '0');
    FileStore::OperationHandoffRequest wrong{other, Phase::residual, std::nullopt};
    EXPECT_FALSE(FileStore::operationHandoffIsAuthorized(wrong, f.deck.path(), *authority));
}

}  // namespace
}  // namespace dudodozo

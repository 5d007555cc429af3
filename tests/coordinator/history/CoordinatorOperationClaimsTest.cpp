#include "coordinator/history/CoordinatorOperationClaims.h"

#include <gtest/gtest.h>

#include <limits>

namespace dudodozo {
namespace {

using platform::Json;
using Phase = FileStore::OperationHandoffPhase;
using CoordinatorCore::bindOperationReceiptAuthority;
using CoordinatorCore::decodeOperationHandoffClaim;
using CoordinatorCore::encodeOperationHandoffClaim;

FileStore::OperationWALAuthority operation() {
    return {"r-1", 1, 2, 3, 4, 5, 6, std::string(64, 'a')};
}

FileStore::OperationHandoffCertificateRecord certificate(Phase phase, std::uint64_t inode = 9) {
    FileStore::OperationHandoffCertificateRecord record;
    record.authority = {
        operation(),         phase, "r-1", "r-1.handoff-" + std::string(toString(phase)), 0, inode,
        std::string(64, 'b')};
    return record;
}

TEST(OperationHandoffClaim, EncodingRefusesAnythingButAPrefixInPhaseOrder) {
    const auto source = certificate(Phase::source), derived = certificate(Phase::derived);
    using Phases = std::vector<Phase>;
    struct Case {
        std::vector<FileStore::OperationHandoffCertificateRecord> certificates;
        Phases expected;
        std::optional<std::string> terminal;
        bool encodes;
    } cases[] = {
        {{source, derived}, {Phase::source, Phase::derived}, std::nullopt, true},
        {{source}, {Phase::source, Phase::derived}, std::nullopt, true},
        {{source}, {Phase::source}, std::nullopt, true},
        {{derived, source}, {Phase::source, Phase::derived}, std::nullopt, false},
        {{source, source}, {Phase::source, Phase::derived}, std::nullopt, false},
        {{derived}, {Phase::source, Phase::derived}, std::nullopt, false},
        {{source, derived}, {Phase::source}, std::nullopt, false},
        {{}, {Phase::source}, std::nullopt, false},
        {{source}, {Phase::derived}, std::nullopt, false},
        {{source}, {Phase::source, Phase::residual}, std::nullopt, false},
        {{source}, {Phase::source}, std::string("landed"), false},
        {{}, {Phase::source}, std::string("pre-certificate-superseded"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeOperationHandoffClaim(c.certificates, c.expected, c.terminal).has_value(),
                  c.encodes)
            << &c - cases;
    }
    auto empty = encodeOperationHandoffClaim({}, {Phase::source}, "pre-certificate-superseded");
    EXPECT_EQ(*empty,
              (Json{{"phases", Json::array()},
                    {"expectedPhases", {"source"}},
                    {"certificates", Json::array()},
                    {"terminal",
                     {{"phase", "prepared"}, {"disposition", "pre-certificate-superseded"}}}}));
}

TEST(OperationHandoffClaim, BindingAddsBothPrivateKeysAndReadsBack) {
    const Json body = {{"ok", true}};
    auto bound = bindOperationReceiptAuthority(
        body, operation(),
        {certificate(Phase::source),
         certificate(Phase::derived, std::numeric_limits<std::uint64_t>::max())},
        {Phase::source, Phase::derived});
    ASSERT_TRUE(bound);
    EXPECT_EQ((*bound)["_operationWALAuthority"]["rootInode"], "2");
    const Json& claim = (*bound)["_operationHandoffClaim"];
    EXPECT_EQ(claim["certificates"][0]["leafDevice"], "0");
    EXPECT_EQ(claim["certificates"][1]["leafInode"], "18446744073709551615");
    EXPECT_FALSE(claim.contains("terminal"));
    EXPECT_TRUE(CoordinatorCore::receiptClaimsOperationWAL(*bound, operation()));
    auto other = operation();
    other.leafInode = 7;
    EXPECT_FALSE(CoordinatorCore::receiptClaimsOperationWAL(*bound, other));

    auto decoded = decodeOperationHandoffClaim(claim, operation());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->phases, (std::vector<Phase>{Phase::source, Phase::derived}));
    EXPECT_EQ(decoded->certificates[1].leafInode, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(decoded->certificates[0].operation, operation());
    Json tampered = claim;
    tampered["certificates"][0]["leafDevice"] = "01";
    EXPECT_FALSE(decodeOperationHandoffClaim(tampered, operation()));
}

TEST(ContentHandoffCandidatePreconditions, OnlyACertificateOfTheOperationsPlannedFiles) {
    auto record = certificate(Phase::source);
    FileStore::OperationHandoffTargetRecord write;
    write.path = "deck.html";
    write.candidateIdentity = FileStore::OperationHandoffFileIdentity{1, 2, "d1", std::nullopt};
    FileStore::OperationHandoffTargetRecord removal;
    removal.path = "review.md";
    removal.action = FileStore::FileMutationAction::delete_;
    removal.expectedMissing = true;
    record.targets = {write, removal};
    auto promised = CoordinatorCore::contentHandoffCandidatePreconditions(
        record, "r-1", {{"deck.html", "d1"}, {"review.md", "missing"}}, Phase::source);
    ASSERT_TRUE(promised);
    EXPECT_EQ(promised->at("deck.html"), FileStore::WritePrecondition::exact(1, 2, "d1"));
    EXPECT_EQ(promised->at("review.md"), FileStore::WritePrecondition::absent());
    for (auto [receipt, digest, phase] :
         {std::tuple{"r-2", "d1", Phase::source}, std::tuple{"r-1", "d2", Phase::source},
          std::tuple{"r-1", "d1", Phase::derived}}) {
        EXPECT_FALSE(CoordinatorCore::contentHandoffCandidatePreconditions(
            record, receipt, {{"deck.html", digest}, {"review.md", "missing"}}, phase));
    }
    EXPECT_FALSE(CoordinatorCore::contentHandoffCandidatePreconditions(
        record, "r-1", {{"deck.html", "d1"}}, Phase::source));
}

}  // namespace
}  // namespace dudodozo

#include "store/deck/DeckWebTurnAdmission.h"

#include <gtest/gtest.h>

#include <functional>

namespace dudodozo {
namespace {

using Admission = DeckWebTurnAdmission;
using Failure = Admission::Failure;
using Kind = Admission::Mutation::Kind;
using platform::Json;

const std::string kDeck = Admission::rootDigest("/decks/talk");
const std::string kEpoch = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

Admission::Envelope emptyEnvelope() {
    return {std::string(Admission::schema), "66306", "1234", kDeck, kEpoch, "1", "0", {}};
}

Admission::Binding binding(const std::string& session) {
    return {session, "turn-1", kDeck, std::string(64, 'a'), {{"chart.png", std::string(64, 'b')}}};
}

// An envelope with one entry per session, issued through the ledger itself.
Admission::Envelope withSessions(std::initializer_list<std::string> sessions) {
    Admission::Envelope envelope = emptyEnvelope();
    for (const auto& session : sessions) {
        auto next = Admission::applying(Admission::Mutation::issue(binding(session), std::nullopt),
                                        envelope);
        EXPECT_TRUE(next);
        envelope = *next;
    }
    return envelope;
}

TEST(DeckWebTurnAdmission, ValueRules) {
    EXPECT_TRUE(Admission::identifier(std::string(96, 'a')));
    EXPECT_FALSE(Admission::identifier(std::string(97, 'a')));
    for (const char* bad : {"", "Upper", "-lead", "a_b", "a b"}) {
        EXPECT_FALSE(Admission::identifier(bad)) << bad;
    }
    EXPECT_TRUE(Admission::uuid(kEpoch));
    EXPECT_FALSE(Admission::uuid("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"));
    EXPECT_FALSE(Admission::uuid("0f1e2d3c4b5a-4978-8695-a4b3c2d1e0f9-"));
    EXPECT_TRUE(Admission::digest(std::string(64, 'f')));
    EXPECT_FALSE(Admission::digest(std::string(63, 'f') + "F"));

    struct IntegerCase {
        std::string text;
        std::uint64_t maximum;
        bool zero;
        std::optional<std::uint64_t> value;
    };
    const IntegerCase cases[] = {
        {"0", 10, true, 0},
        {"0", 10, false, std::nullopt},
        {"12", 10, false, std::nullopt},
        {"10", 10, false, 10},
        {"0012", 100, false, std::nullopt},
        {"+3", 100, false, std::nullopt},
        {"-0", 100, true, std::nullopt},
        {"", 100, true, std::nullopt},
        {"18446744073709551615", UINT64_MAX, false, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = Admission::integer(c.text, c.maximum, c.zero);
        EXPECT_EQ(value ? std::optional(*value) : std::nullopt, c.value) << c.text;
    }
}

TEST(DeckWebTurnAdmission, BindingRules) {
    EXPECT_TRUE(Admission::validate(binding("s")));
    Admission::Binding none = binding("s");
    none.assetSHA256.clear();
    EXPECT_TRUE(Admission::validate(none));
    const std::vector<std::function<void(Admission::Binding&)>> breakers = {
        [](auto& b) {
            for (int i = 0; i < 21; ++i)
                b.assetSHA256["p" + std::to_string(i) + ".png"] = b.deckID;
        },
        [](auto& b) {
            b.assetSHA256 = {{"Photo.png", b.deckID}};
        },
        [](auto& b) {
            b.assetSHA256 = {{"a.webp", b.deckID}};
        },
        [](auto& b) {
            b.assetSHA256 = {{"-a.png", b.deckID}};
        },
        [](auto& b) {
            b.assetSHA256 = {{"a.png", std::string(63, 'a') + "A"}};
        },
        [](auto& b) { b.proposalSHA256 = std::string(63, 'a') + "A"; },
        [](auto& b) { b.turnID = "Turn"; },
    };
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        Admission::Binding b = binding("s");
        breakers[i](b);
        EXPECT_EQ(Admission::validate(b).error(), Failure::invalid) << "breaker " << i;
    }
}

TEST(DeckWebTurnAdmission, EnvelopeRules) {
    EXPECT_TRUE(Admission::validate(emptyEnvelope()));
    EXPECT_TRUE(Admission::validate(withSessions({"a", "b"})));
    const std::vector<std::pair<std::string, std::function<void(Admission::Envelope&)>>> breakers =
        {
            {"version equals high water", [](auto& e) { e.highWater = e.version; }},
            {"version with a plus sign", [](auto& e) { e.version = "+3"; }},
            {"empty root device", [](auto& e) { e.rootDevice = ""; }},
            {"upper-case epoch",
             [](auto& e) { e.rootEpoch = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"; }},
            {"another schema", [](auto& e) { e.schema = "dudodozo.web-turn-admission.v2"; }},
            {"generation with a leading zero",
             [](auto& e) { e.sessions.at("a").ticket.generation = "01"; }},
            {"key differs from the session id",
             [](auto& e) {
                 auto entry = e.sessions.at("a");
                 e.sessions.erase("a");
                 e.sessions["c"] = entry;
             }},
            {"same generation twice",
             [](auto& e) {
                 e.sessions.at("b").ticket.generation = e.sessions.at("a").ticket.generation;
             }},
            {"same attempt twice",
             [](auto& e) {
                 e.sessions.at("b").ticket.attemptID = e.sessions.at("a").ticket.attemptID;
             }},
            {"generation above high water",
             [](auto& e) { e.sessions.at("b").ticket.generation = "3"; }},
            {"ticket of another epoch",
             [](auto& e) {
                 e.sessions.at("a").ticket.rootEpoch = "00000000-0000-4000-8000-000000000000";
             }},
        };
    for (const auto& [name, breaker] : breakers) {
        Admission::Envelope e = withSessions({"a", "b"});
        breaker(e);
        EXPECT_EQ(Admission::validate(e).error(), Failure::invalid) << name;
    }
}

TEST(DeckWebTurnAdmission, RowRoundTripAndStrictDecode) {
    const Admission::Envelope envelope = withSessions({"a"});
    auto row = Admission::row(envelope);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->contains("updatedAt"));
    EXPECT_TRUE(Admission::isAuthority(*row));
    EXPECT_EQ(Admission::decode(*row), envelope);

    Json withTime = *row;
    withTime["updatedAt"] = 1.5;
    EXPECT_EQ(Admission::decode(withTime), envelope);

    const std::vector<std::pair<std::string, std::function<void(Json&)>>> breakers = {
        {"row key outside the four", [](Json& r) { r["ok"] = true; }},
        {"another receipt id", [](Json& r) { r["receiptID"] = "other"; }},
        {"server writer", [](Json& r) { r["writer"] = "server"; }},
        {"extra envelope key", [](Json& r) { r["_webLLMAdmission"]["extra"] = "x"; }},
        {"extra key deep in a binding",
         [](Json& r) { r["_webLLMAdmission"]["sessions"]["a"]["ticket"]["binding"]["x"] = 1; }},
        {"number instead of a string", [](Json& r) { r["_webLLMAdmission"]["version"] = 2; }},
        {"unknown state",
         [](Json& r) { r["_webLLMAdmission"]["sessions"]["a"]["state"] = "done"; }},
        {"ledger not an object", [](Json& r) { r["_webLLMAdmission"] = "x"; }},
    };
    for (const auto& [name, breaker] : breakers) {
        Json broken = *row;
        breaker(broken);
        EXPECT_EQ(Admission::decode(broken).error(), Failure::invalid) << name;
    }
    EXPECT_FALSE(Admission::isAuthority(Json{{"receiptID", "x"}}));
    EXPECT_TRUE(Admission::isAuthority(Json{{"_webLLMAdmission", nullptr}}));
}

TEST(DeckWebTurnAdmission, EncodingIsCanonical) {
    Admission::Envelope envelope = emptyEnvelope();
    EXPECT_EQ(Admission::encoded(envelope),
              "{\"deckID\":\"" + kDeck +
                  "\",\"highWater\":\"0\",\"rootDevice\":\"66306\",\"rootEpoch\":\"" + kEpoch +
                  "\",\"rootInode\":\"1234\",\"schema\":\"dudodozo.web-turn-admission.v1\","
                  "\"sessions\":{},\"version\":\"1\"}");
}

TEST(DeckWebTurnAdmission, TicketLifecycle) {
    Admission::Envelope e = emptyEnvelope();
    auto issued = Admission::applying(Admission::Mutation::issue(binding("s"), std::nullopt), e);
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->version, "2");
    EXPECT_EQ(issued->highWater, "1");
    const Admission::Ticket ticket = issued->sessions.at("s").ticket;
    EXPECT_EQ(ticket.generation, "1");
    EXPECT_TRUE(Admission::uuid(ticket.attemptID));
    EXPECT_EQ(ticket.rootDevice, e.rootDevice);
    EXPECT_EQ(e, emptyEnvelope());  // the input is never changed

    auto apply = [](Kind kind, const Admission::Ticket& t, const Admission::Envelope& from) {
        return Admission::applying(Admission::Mutation::with(kind, t), from);
    };
    auto started = apply(Kind::start, ticket, *issued);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->sessions.at("s").state, Admission::State::started);
    EXPECT_EQ(apply(Kind::start, ticket, *started).error(), Failure::conflict);
    EXPECT_EQ(apply(Kind::retireAcknowledged, ticket, *started).error(), Failure::conflict);
    auto applied = apply(Kind::recordApplied, ticket, *started);
    ASSERT_TRUE(applied);
    auto reaffirmed = apply(Kind::reaffirmApplied, ticket, *applied);
    ASSERT_TRUE(reaffirmed);
    EXPECT_EQ(reaffirmed->sessions, applied->sessions);
    EXPECT_EQ(reaffirmed->version, "5");

    // A ticket that differs in any field does not match.
    Admission::Ticket other = ticket;
    other.binding.turnID = "turn-2";
    EXPECT_EQ(apply(Kind::reaffirmApplied, other, *applied).error(), Failure::conflict);

    // Reissue needs the previous ticket, and gets a larger generation.
    EXPECT_EQ(Admission::applying(Admission::Mutation::issue(binding("s"), std::nullopt), *applied)
                  .error(),
              Failure::conflict);
    auto reissued = Admission::applying(Admission::Mutation::issue(binding("s"), ticket), *applied);
    ASSERT_TRUE(reissued);
    EXPECT_EQ(reissued->sessions.at("s").ticket.generation, "2");

    auto retired = apply(Kind::retireAcknowledged, ticket, *applied);
    ASSERT_TRUE(retired);
    EXPECT_TRUE(retired->sessions.empty());
    auto again = apply(Kind::reaffirmAcknowledgedRetirement, ticket, *retired);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->highWater, retired->highWater);
    EXPECT_EQ(again->version, std::to_string(std::stoull(retired->version) + 1));
    Admission::Ticket future = ticket;
    future.generation = "2";
    EXPECT_EQ(apply(Kind::reaffirmAcknowledgedRetirement, future, *retired).error(),
              Failure::conflict);

    // Revocation before the start.
    auto revoked = apply(Kind::revokeIssued, ticket, *issued);
    ASSERT_TRUE(revoked);
    EXPECT_TRUE(apply(Kind::reaffirmNotStarted, ticket, *revoked));
    EXPECT_EQ(apply(Kind::recordApplied, ticket, *revoked).error(), Failure::conflict);
}

TEST(DeckWebTurnAdmission, CapacityAndCounterLimits) {
    Admission::Envelope full = emptyEnvelope();
    for (int i = 0; i < 64; ++i) {
        auto next = Admission::applying(
            Admission::Mutation::issue(binding("s" + std::to_string(i)), std::nullopt), full);
        ASSERT_TRUE(next) << i;
        full = *next;
    }
    EXPECT_EQ(
        Admission::applying(Admission::Mutation::issue(binding("s64"), std::nullopt), full).error(),
        Failure::capacity);

    Admission::Envelope high = emptyEnvelope();
    high.highWater = std::to_string(Admission::maximumCounter);
    high.version = std::to_string(Admission::maximumCounter + 1);
    EXPECT_EQ(
        Admission::applying(Admission::Mutation::issue(binding("s"), std::nullopt), high).error(),
        Failure::counterExhausted);

    Admission::Envelope last = withSessions({"s"});
    const auto ticket = last.sessions.at("s").ticket;
    last.version = "18446744073709551615";
    EXPECT_EQ(
        Admission::applying(Admission::Mutation::with(Kind::revokeIssued, ticket), last).error(),
        Failure::counterExhausted);
}

}  // namespace
}  // namespace dudodozo

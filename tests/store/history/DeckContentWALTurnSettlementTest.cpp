#include "store/history/DeckContentWALTurnSettlement.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/Crypto.h"

namespace dudodozo {
namespace {

using F = DeckContentOperationWALV3Failure;
using platform::Json;
using S = DeckContentWALTurnSettlement;

std::string sha(const std::string& text) {
    return platform::sha256Hex(text);
}
std::string canonical(const Json& j) {
    return *platform::writeCanonicalJson(j);
}

const std::string kTx = "0f8fad5b-d9cb-469f-a165-70867728950e";

DeckContentWALTurnBinding binding() {
    DeckContentWALTurnBinding b;
    b.sessionID = "s1";
    b.turnID = "t1";
    b.deckID = sha("deck");
    b.proposalSHA256 = sha("p");
    return b;
}

S edit() {
    S s;
    s.kind = "edit";
    s.binding = binding();
    s.binding.assetSHA256 = {{"a.png", sha("a")}};
    s.binding.nativeAttempt = DeckContentWALTurnBinding::NativeAttempt{"5", "6", kTx, "2", kTx};
    s.transactionID = kTx;
    s.root = {5, 6};
    s.settlementID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    s.sourceManifestID = sha("src");
    s.targetManifestID = sha("dst");
    s.settlementSHA256 = sha("settle");
    s.targetSHA256 = {{"deck.html", sha("x")}, {"old.png", "missing"}};
    s.message = "Apply web turn";
    s.commit = std::string(40, 'a');
    return s;
}

// A draft whose digests are recomputed from the record itself.
S draft(std::function<void(S&)> change = {}) {
    S s;
    s.kind = "draft";
    s.binding = binding();
    s.transactionID = "native-deck-" + kTx;
    s.settlementID = s.transactionID;
    s.root = {5, 6};
    s.targetSHA256 = {{"deck.html", sha("x")}, {".dudodozo.json", sha("stamp")}};
    s.message = "New deck";
    s.commit = std::string(64, 'b');
    if (change) change(s);
    s.sourceManifestID = sha("{}");
    s.targetManifestID = sha(canonical(s.toJSON().at("targetSHA256")));
    Json whole = s.toJSON();
    whole.erase("settlementSHA256");
    s.settlementSHA256 = sha(canonical(whole));
    return s;
}

TEST(TurnSettlement, EditsAndDraftsRoundTrip) {
    for (const S& s : {edit(), draft()}) {
        auto dictionary = s.dictionary();
        ASSERT_TRUE(dictionary) << description(dictionary.error());
        auto decoded = S::decode(*dictionary);
        ASSERT_TRUE(decoded) << s.kind;
        EXPECT_EQ(*decoded, s);
        EXPECT_EQ(*decoded->encoded(), *s.encoded());
    }
}

TEST(TurnSettlement, RefusesRecordsThatBreakTheirKindsRules) {
    struct Case {
        const char* what;
        S settlement;
        F failure;
    } cases[] = {
        {"draft without prefix", draft([](S& s) {
             s.transactionID = kTx;
             s.settlementID = kTx;
         }),
         F::invalidHistorySettlement},
        {"draft settlement differs",
         draft([](S& s) { s.settlementID = "native-deck-7c9e6679-7425-40de-944b-e07fc1f90ae7"; }),
         F::invalidHistorySettlement},
        {"edit with prefix",
         [] {
             S s = edit();
             s.transactionID = "native-deck-" + kTx;
             return s;
         }(),
         F::invalidHistorySettlement},
        {"draft with native attempt", draft([](S& s) {
             s.binding.nativeAttempt =
                 DeckContentWALTurnBinding::NativeAttempt{"5", "6", kTx, "1", kTx};
         }),
         F::invalidHistorySettlement},
        {"draft with assets", draft([](S& s) {
             s.binding.assetSHA256 = {{"a.png", sha("a")}};
         }),
         F::invalidHistorySettlement},
        {"draft changed after its digest",
         [] {
             S s = draft();
             s.message = "Other";
             return s;
         }(),
         F::invalidHistorySettlement},
        {"draft source manifest",
         [] {
             S s = draft();
             s.sourceManifestID = sha("x");
             return s;
         }(),
         F::invalidHistorySettlement},
        {"stamp in an edit",
         [] {
             S s = edit();
             s.targetSHA256[".dudodozo.json"] = sha("x");
             return s;
         }(),
         F::invalidHistorySettlement},
        {"no targets",
         [] {
             S s = edit();
             s.targetSHA256.clear();
             return s;
         }(),
         F::invalidHistorySettlement},
        {"1025 targets",
         [] {
             S s = edit();
             for (int i = 0; i < 1025; ++i)
                 s.targetSHA256["f" + std::to_string(i)] = "missing";
             return s;
         }(),
         F::invalidHistorySettlement},
        {"39-character commit",
         [] {
             S s = edit();
             s.commit = std::string(39, 'a');
             return s;
         }(),
         F::invalidHistorySettlement},
        {"commit in capitals",
         [] {
             S s = edit();
             s.commit = std::string(40, 'A');
             return s;
         }(),
         F::invalidHistorySettlement},
        {"equal manifests",
         [] {
             S s = edit();
             s.targetManifestID = s.sourceManifestID;
             return s;
         }(),
         F::invalidHistorySettlement},
        {"attempt on another root",
         [] {
             S s = edit();
             s.root = {5, 7};
             return s;
         }(),
         F::invalidRootIdentity},
    };
    for (const auto& c : cases) {
        auto result = c.settlement.validate();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.failure) << c.what;
    }
    S many = edit();
    for (int i = 0; i < 1022; ++i)
        many.targetSHA256["f" + std::to_string(i)] = "missing";
    EXPECT_TRUE(many.validate());
}

TEST(TurnSettlement, DecodingIsClosed) {
    const Json good = *edit().dictionary();
    // The refusal of the record, or -1 for an error of the JSON layer, or -2 for success.
    auto outcome = [](const Json& j) {
        auto d = S::decode(j);
        if (d) return -2;
        return d.error().refusal ? static_cast<int>(*d.error().refusal) : -1;
    };
    Json twelfth = good;
    twelfth["extra"] = 1;
    EXPECT_EQ(outcome(twelfth), static_cast<int>(F::unknownKey));
    Json root = good;
    root["root"]["third"] = 1;
    EXPECT_EQ(outcome(root), static_cast<int>(F::unknownKey));
    Json bindingKey = good;
    bindingKey["binding"]["x"] = "y";
    EXPECT_EQ(outcome(bindingKey), static_cast<int>(F::unknownKey));
    Json mistyped = good;
    mistyped["message"] = 5;
    EXPECT_EQ(outcome(mistyped), -1);
    EXPECT_EQ(outcome(good), -2);
}

}  // namespace
}  // namespace dudodozo

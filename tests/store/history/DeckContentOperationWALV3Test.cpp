#include "store/history/DeckContentOperationWALV3.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/Crypto.h"
#include "platform/Json.h"

namespace dudodozo {
namespace {

using F = DeckContentOperationWALV3Failure;
using platform::Json;
using Record = DeckContentOperationWALV3;

std::string sha(const std::string& text) {
    return platform::sha256Hex(text);
}

const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUUID2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

DeckContentWALMutation write(const std::string& path, const std::string& bytes,
                             DeckContentWALPredecessor predecessor, std::uint16_t mode = 0644) {
    return DeckContentWALMutation{
        path, std::move(predecessor),
        DeckContentWALMutationAction::write(
            *DeckContentWALWriteTarget::make(platform::toBytes(bytes), std::nullopt, mode))};
}

// A valid record: the deck source rewritten, a notes file created, and the presented deck derived.
Record validRecord() {
    Record r;
    r.receiptID = kUUID;
    r.root = {10, 20};
    r.selectedSource = {"deck.html", 10, 20, 10, 30, sha("old"), 0644, sha("new")};
    r.sourceMutations = {
        write("deck.html", "new", DeckContentWALPredecessor::exactly({10, 30, sha("old"), 0644})),
        write("notes/en.md", "notes", DeckContentWALPredecessor::absent(10, 40)),
    };
    r.derivedMutations = {
        write("deck-presented.html", "presented", DeckContentWALPredecessor::absent(10, 20)),
    };
    r.historySettlement = {kUUID2, sha("a"), sha("b")};
    r.message = "Edit slide s1";
    r.commit = true;
    return r;
}

DeckContentWALTurnBinding validBinding() {
    DeckContentWALTurnBinding b;
    b.sessionID = "session-1";
    b.turnID = "turn-1";
    b.deckID = sha("deck");
    b.proposalSHA256 = sha("proposal");
    b.assetSHA256 = {{"photo-1.png", sha("png")}};
    b.nativeAttempt = DeckContentWALTurnBinding::NativeAttempt{"10", "20", kUUID, "1", kUUID2};
    return b;
}

TEST(ContentWAL, AValidRecordRoundTripsThroughItsCanonicalBytes) {
    Record r = validRecord();
    r.turnBinding = validBinding();
    auto bytes = r.encoded();
    ASSERT_TRUE(bytes) << description(bytes.error());
    EXPECT_EQ(bytes->front(), '{');
    EXPECT_NE(bytes->find("\"relativePath\":\"notes/en.md\""), std::string::npos);  // "/" unescaped
    EXPECT_EQ(bytes->find(' '), bytes->find("Edit slide") + 4);  // no white space but the message's
    auto decoded = Record::decode(platform::asBytes(*bytes));
    ASSERT_TRUE(decoded) << description(decoded.error());
    EXPECT_EQ(*decoded, r);
    EXPECT_EQ(*decoded->encoded(), *bytes);

    Record plain = validRecord();
    auto text = *plain.encoded();
    EXPECT_EQ(text.find("derivedFailure"), std::string::npos);
    EXPECT_EQ(text.find("turnBinding"), std::string::npos);
}

TEST(ContentWAL, EachRuleRefusesWithItsOwnFailure) {
    struct Case {
        const char* what;
        std::function<void(Record&)> change;
        F failure;
    } cases[] = {
        {"version 2", [](Record& r) { r.version = 2; }, F::invalidVersion},
        {"receipt in capitals",
         [](Record& r) { r.receiptID = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
         F::invalidReceiptID},
        {"zero root", [](Record& r) { r.root.device = 0; }, F::invalidRootIdentity},
        {"authority of another root", [](Record& r) { r.selectedSource.rootInode = 21; },
         F::invalidSourceAuthority},
        {"no source mutation", [](Record& r) { r.sourceMutations.clear(); }, F::oversizedRecord},
        {"repeated path", [](Record& r) { r.sourceMutations.push_back(r.sourceMutations[1]); },
         F::duplicateMutation},
        {"unsorted", [](Record& r) { std::swap(r.sourceMutations[0], r.sourceMutations[1]); },
         F::invalidMutation},
        {"source-target among sources",
         [](Record& r) {
             r.sourceMutations[1].predecessor =
                 DeckContentWALPredecessor::sourceTarget(sha("x"), 0644);
         },
         F::ambiguousOverlap},
        {"exact digest in capitals",
         [](Record& r) {
             r.sourceMutations[1].predecessor =
                 DeckContentWALPredecessor::exactly({1, 2, std::string(64, 'A'), 0644});
         },
         F::invalidPredecessor},
        {"absent without parent",
         [](Record& r) {
             r.sourceMutations[1].predecessor = DeckContentWALPredecessor::absent(0, 1);
         },
         F::invalidPredecessor},
        {"write digest in capitals",
         [](Record& r) {
             auto& t = *r.sourceMutations[1].action.target;
             std::transform(t.sha256.begin(), t.sha256.end(), t.sha256.begin(), ::toupper);
         },
         F::invalidDigest},
        {"selected source not rewritten but saved digest differs",
         [](Record& r) { r.sourceMutations.erase(r.sourceMutations.begin()); },
         F::invalidSourceAuthority},
        {"derived write over a deleted source path",
         [](Record& r) {
             r.sourceMutations.push_back({"z.html", DeckContentWALPredecessor::absent(1, 2),
                                          DeckContentWALMutationAction::remove()});
             r.derivedMutations = {{"z.html",
                                    DeckContentWALPredecessor::sourceTarget(sha("x"), 0644),
                                    DeckContentWALMutationAction::remove()}};
         },
         F::ambiguousOverlap},
        {"source-target with other permissions",
         [](Record& r) {
             r.derivedMutations = {{"notes/en.md",
                                    DeckContentWALPredecessor::sourceTarget(sha("notes"), 0600),
                                    DeckContentWALMutationAction::remove()}};
         },
         F::ambiguousOverlap},
        {"source-target without a source write",
         [](Record& r) {
             r.derivedMutations = {{"other.js",
                                    DeckContentWALPredecessor::sourceTarget(sha("x"), 0644),
                                    DeckContentWALMutationAction::remove()}};
         },
         F::ambiguousOverlap},
        {"two writes of 9 MiB",
         [](Record& r) {
             const std::string big(9 * 1024 * 1024, 'x');
             r.derivedMutations = {write("a.bin", big, DeckContentWALPredecessor::absent(1, 2)),
                                   write("b.bin", big, DeckContentWALPredecessor::absent(1, 2))};
         },
         F::oversizedRecord},
        {"equal manifests", [](Record& r) { r.historySettlement.targetManifestID = sha("a"); },
         F::invalidHistorySettlement},
        {"empty message", [](Record& r) { r.message.clear(); }, F::invalidMessage},
        {"4097-byte message", [](Record& r) { r.message.assign(4097, 'm'); }, F::invalidMessage},
        {"NUL in message", [](Record& r) { r.message = std::string("a\0b", 3); },
         F::invalidMessage},
        {"derived failure after derived outputs were saved",
         [](Record& r) {
             r.phase = DeckContentWALPhase::derivedSaved;
             r.derivedFailure = DeckContentWALDerivedFailure{
                 DeckContentWALDerivedFailureCode::derivationFailed, "x"};
         },
         F::invalidDerivedFailure},
        {"turn without commit",
         [](Record& r) {
             r.turnBinding = validBinding();
             r.commit = false;
         },
         F::invalidHistorySettlement},
        {"turn on another root",
         [](Record& r) {
             r.turnBinding = validBinding();
             r.turnBinding->nativeAttempt->rootDevice = "11";
         },
         F::invalidRootIdentity},
        {"generation beyond 2^53 - 1",
         [](Record& r) {
             r.turnBinding = validBinding();
             r.turnBinding->nativeAttempt->generation = "9007199254740992";
         },
         F::invalidHistorySettlement},
        {"asset with a capital",
         [](Record& r) {
             r.turnBinding = validBinding();
             r.turnBinding->assetSHA256 = {{"Photo.png", sha("x")}};
         },
         F::invalidHistorySettlement},
        {"feedback file at 0644",
         [](Record& r) {
             r.sourceMutations.insert(r.sourceMutations.begin(),
                                      write(".dudodozo/feedback-editable.json", "{}",
                                            DeckContentWALPredecessor::absent(1, 2), 0644));
         },
         F::invalidPermissions},
    };
    for (const auto& c : cases) {
        Record r = validRecord();
        c.change(r);
        auto result = r.validate();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.failure) << c.what << ": " << description(result.error());
        EXPECT_FALSE(r.encoded()) << c.what;
    }
    Record derivedFailure = validRecord();
    derivedFailure.derivedFailure =
        DeckContentWALDerivedFailure{DeckContentWALDerivedFailureCode::derivationFailed, "x"};
    EXPECT_TRUE(derivedFailure.validate());
    Record feedback = validRecord();
    feedback.sourceMutations.insert(feedback.sourceMutations.begin(),
                                    write(".dudodozo/feedback-editable.json", "{}",
                                          DeckContentWALPredecessor::absent(1, 2), 0600));
    EXPECT_TRUE(feedback.validate());
}

TEST(ContentWAL, SafeRelativePaths) {
    for (const char* path :
         {"deck.html", "a/.git/b", ".dudodozo/feedback-editable.json", "x/.dudodozo"}) {
        EXPECT_TRUE(Record::validRelativePath(path)) << path;
    }
    for (const char* path : {"", "/a", "a/", "a//b", "./a", "a/../b", "a\\b", ".git/config", ".GIT",
                             ".dudodozo-journal", ".Dudodozo/x", ".dudodozo/feedback.json"}) {
        EXPECT_FALSE(Record::validRelativePath(path)) << path;
    }
    EXPECT_TRUE(Record::validRelativePath(std::string(1024, 'a')));
    EXPECT_FALSE(Record::validRelativePath(std::string(1025, 'a')));
}

TEST(ContentWAL, WriteTargetsAndValueForms) {
    EXPECT_TRUE(
        DeckContentWALWriteTarget::make(platform::Bytes(16 * platform::kMiB), std::nullopt, 0644));
    EXPECT_EQ(
        DeckContentWALWriteTarget::make(platform::Bytes(16777217), std::nullopt, 0644).error(),
        F::oversizedRecord);
    EXPECT_EQ(DeckContentWALWriteTarget::make({}, sha("x"), 0644).error(), F::invalidDigest);
    EXPECT_EQ(DeckContentWALWriteTarget::make({}, std::nullopt, 512).error(),
              F::invalidPermissions);

    using namespace DeckContentWALForms;
    EXPECT_TRUE(canonicalDecimal("9007199254740991", 9007199254740991ULL));
    for (const char* bad : {"0", "01", "+1", "", "9007199254740992", "1a"}) {
        EXPECT_FALSE(canonicalDecimal(bad, 9007199254740991ULL)) << bad;
    }
    EXPECT_TRUE(canonicalDecimal("18446744073709551615", UINT64_MAX));
    EXPECT_FALSE(canonicalDecimal("18446744073709551616", UINT64_MAX));
    EXPECT_TRUE(assetName("a" + std::string(90, 'b') + ".jpeg"));
    EXPECT_FALSE(assetName("a" + std::string(91, 'b') + ".jpeg"));
    EXPECT_FALSE(assetName("photo.webp"));
    EXPECT_TRUE(turnIdentifier(std::string(96, 'a')));
    EXPECT_FALSE(turnIdentifier(std::string(97, 'a')));
    EXPECT_FALSE(turnIdentifier("-a"));

    DeckContentWALTurnBinding many = validBinding();
    for (int i = 0; i < 21; ++i)
        many.assetSHA256["a" + std::to_string(i) + ".png"] = sha("x");
    EXPECT_EQ(many.validate().error(), F::invalidHistorySettlement);

    auto capacity = Record::capacity(validRecord().sourceMutations, validRecord().derivedMutations);
    EXPECT_TRUE(capacity.admitted());
    EXPECT_EQ(capacity.detail(),
              "Complete native plan requires 17 target bytes (limit 16777216), 3 mutations (limit "
              "1024), longest path 19 bytes (limit 1024). Reduce or compress assets in a new "
              "proposal; this turn is not split or partially applied.");
}

TEST(ContentWAL, ClosedDecodingRefusesEveryOtherShape) {
    Record r = validRecord();
    r.turnBinding = validBinding();
    const Json good = *platform::parseJson(*r.encoded());
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        F failure;
    } cases[] = {
        {"extra key", [](Json& j) { j["extra"] = 1; }, F::unknownKey},
        {"missing message", [](Json& j) { j.erase("message"); }, F::unknownKey},
        {"null turn binding", [](Json& j) { j["turnBinding"] = nullptr; }, F::unknownKey},
        {"null derived failure", [](Json& j) { j["derivedFailure"] = nullptr; }, F::unknownKey},
        {"root with a third member", [](Json& j) { j["root"]["x"] = 1; }, F::unknownKey},
        {"phase outside its words", [](Json& j) { j["phase"] = "landed"; }, F::malformedJSON},
        {"version as text", [](Json& j) { j["version"] = "3"; }, F::malformedJSON},
        {"version 2", [](Json& j) { j["version"] = 2; }, F::invalidVersion},
        {"predecessor kind",
         [](Json& j) { j["sourceMutations"][1]["predecessor"]["kind"] = "gone"; },
         F::invalidPredecessor},
        {"action kind", [](Json& j) { j["sourceMutations"][1]["action"]["kind"] = "move"; },
         F::invalidMutation},
        {"delete with bytes",
         [](Json& j) {
             j["sourceMutations"][1]["action"] = {{"kind", "delete"}, {"bytes", ""}};
         },
         F::unknownKey},
        {"bytes that are not Base64",
         [](Json& j) { j["sourceMutations"][1]["action"]["bytes"] = "!!"; }, F::malformedJSON},
        {"exact predecessor with zero inode",
         [](Json& j) { j["sourceMutations"][0]["predecessor"]["inode"] = 0; },
         F::invalidPredecessor},
        {"negative device", [](Json& j) { j["root"]["device"] = -1; }, F::malformedJSON},
        {"attempt member not text",
         [](Json& j) { j["turnBinding"]["nativeAttempt"]["generation"] = 1; }, F::unknownKey},
        {"binding with an extra key", [](Json& j) { j["turnBinding"]["x"] = "y"; }, F::unknownKey},
    };
    for (const auto& c : cases) {
        Json j = good;
        c.change(j);
        auto decoded =
            Record::decode(platform::asBytes(*platform::writeJson(j, {.escapeSlashes = false})));
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_EQ(decoded.error(), c.failure) << c.what << ": " << description(decoded.error());
    }
    EXPECT_EQ(Record::decode(platform::asBytes("[]")).error(), F::malformedJSON);
    EXPECT_EQ(Record::decode(platform::Bytes(Record::maximumEncodedBytes + 1, ' ')).error(),
              F::oversizedRecord);
}

TEST(ContentWAL, EncodedSizeLimitIsExact) {
    // A record of 16 MiB of content, padded with deletes and a message to exactly the limit.
    Record r = validRecord();
    r.derivedMutations.insert(r.derivedMutations.begin(),
                              write("big.bin", std::string(16 * platform::kMiB - 17, 'q'),
                                    DeckContentWALPredecessor::absent(1, 2)));
    ASSERT_TRUE(r.encoded());
    auto pad = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d/", i);
        return DeckContentWALMutation{"pad/" + std::string(name) + std::string(990, 'p'),
                                      DeckContentWALPredecessor::absent(1, 2),
                                      DeckContentWALMutationAction::remove()};
    };
    const std::size_t without = r.encoded()->size();
    r.derivedMutations.push_back(pad(0));
    const std::size_t perDelete = r.encoded()->size() - without;
    const std::size_t room = Record::maximumEncodedBytes - without;
    const int deletes = static_cast<int>((room - 2000) / perDelete);
    for (int i = 1; i < deletes; ++i)
        r.derivedMutations.push_back(pad(i));
    const std::size_t before = r.encoded()->size();
    ASSERT_LT(before, Record::maximumEncodedBytes);
    r.message += std::string(Record::maximumEncodedBytes - before, 'm');
    auto exact = r.encoded();
    ASSERT_TRUE(exact) << description(exact.error());
    EXPECT_EQ(exact->size(), Record::maximumEncodedBytes);
    EXPECT_TRUE(Record::decode(platform::asBytes(*exact)));
    r.message += "m";
    EXPECT_EQ(r.encoded().error(), F::oversizedRecord);
}

}  // namespace
}  // namespace dudodozo

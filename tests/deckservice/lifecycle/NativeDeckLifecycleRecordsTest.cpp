#include "deckservice/lifecycle/NativeDeckLifecycleRecords.h"

#include <gtest/gtest.h>

#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;

const std::string kTransaction = "native-deck-0f8fad5b-d9cb-469f-a165-70867728950e";

NativeDeckPublicationReservation reservation() {
    return {"/home/u/.dudodozo-registry.json", "team-offsite", kTransaction, "Team Offsite"};
}

TEST(NativeDeckParentAuthority, WellFormedPaths) {
    struct Case {
        std::string path;
        std::uint64_t device, inode;
        bool wellFormed;
    };
    const Case cases[] = {
        {"/", 1, 2, true},
        {"/", 1, 0, false},
        {"/", 0, 2, false},
        {"/a/b", 1, 2, true},
        {"/a/b/", 1, 2, false},
        {"/a//b", 1, 2, false},
        {"/a/./b", 1, 2, false},
        {"/a/../b", 1, 2, false},
        {"a/b", 1, 2, false},
        {"", 1, 2, false},
        {std::string("/a\0b", 4), 1, 2, false},
        {"/" + std::string(4095, 'x'), 1, 2, true},
        {"/" + std::string(4096, 'x'), 1, 2, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ((NativeDeckParentAuthority{c.path, c.device, c.inode}.isWellFormed()),
                  c.wellFormed)
            << c.path;
}

TEST(NativeDeckPublicationReservation, Validity) {
    EXPECT_TRUE(reservation().isValid());
    auto with = [](auto change) {
        NativeDeckPublicationReservation r = reservation();
        change(r);
        return r.isValid();
    };
    EXPECT_FALSE(with([](auto& r) { r.slug = "Team-offsite"; }));
    EXPECT_FALSE(with([](auto& r) { r.slug = "team-"; }));
    EXPECT_FALSE(with([](auto& r) { r.slug = std::string(41, 'a'); }));
    EXPECT_FALSE(with([](auto& r) { r.slug = ""; }));
    EXPECT_FALSE(
        with([](auto& r) { r.transaction = "native-deck-0F8FAD5B-D9CB-469F-A165-70867728950E"; }));
    EXPECT_FALSE(with([](auto& r) { r.transaction = "0f8fad5b-d9cb-469f-a165-70867728950e"; }));
    EXPECT_FALSE(with([](auto& r) { r.destinationLeaf = ".deck"; }));
    EXPECT_FALSE(with([](auto& r) { r.destinationLeaf = "a/b"; }));
    EXPECT_FALSE(with([](auto& r) { r.destinationLeaf = std::string(256, 'a'); }));
    EXPECT_FALSE(with([](auto& r) { r.destinationLeaf = ""; }));
    EXPECT_TRUE(with([](auto& r) { r.destinationLeaf = "Caf\xC3\xA9 deck 2"; }));
    EXPECT_TRUE(with([](auto& r) { r.registryPath = "/home/registry.json"; }));
    EXPECT_FALSE(with([](auto& r) { r.registryPath = "/registry.json"; }));
    EXPECT_FALSE(with([](auto& r) { r.registryPath = "/home//registry.json"; }));
    EXPECT_FALSE(with([](auto& r) { r.registryPath = "home/u/registry.json"; }));
}

TEST(PublicationJournalByteContract, Bounds) {
    namespace Contract = PublicationJournalByteContract;
    EXPECT_FALSE(Contract::acceptsStoredByteCount(0));
    EXPECT_TRUE(Contract::acceptsStoredByteCount(16'777'216));
    EXPECT_FALSE(Contract::acceptsStoredByteCount(16'777'217));
    EXPECT_FALSE(Contract::frameJSON(platform::Bytes{}));
    platform::Bytes largest(16'777'215, 'x');
    auto framed = Contract::frameJSON(largest);
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->size(), 16'777'216u);
    EXPECT_EQ(framed->back(), '\n');
    EXPECT_FALSE(Contract::frameJSON(platform::Bytes(16'777'216, 'x')));
}

Journal readyJournal() {
    Journal journal;
    journal.transaction = kTransaction;
    journal.parent = {"/home/u/Decks", 0xFFFF'FFFF'FFFF'FFFFull, 42};
    journal.registryPath = "/home/u/.dudodozo-registry.json";
    journal.slug = "team-offsite";
    journal.stageLeaf = stageLeaf(kTransaction);
    journal.destinationLeaf = "team-offsite";
    journal.deckDevice = 0xFFFF'FFFF'FFFF'FFFEull;
    journal.deckInode = 7;
    journal.exactPaths = {"deck.html"};
    journal.durableTree = {{"deck.html", "file", 0644, 3, std::string(64, 'a')},
                           {"assets", "directory", 0755, {}, {}}};
    journal.history = NativeDeckInitialHistory::git;
    journal.phase = "ready";
    return journal;
}

TEST(NativeDeckLifecycleJournal, EncodesAndDecodesExactly) {
    Journal journal = readyJournal();
    auto bytes = encodedJournal(journal);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->back(), '\n');
    std::string text(bytes->begin(), bytes->end());
    EXPECT_EQ(text.find("historyMayBeRunning"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    // Device numbers keep all 64 bits.
    EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
    auto decoded = Journal::fromJSON(*platform::parseJson(platform::ByteView(*bytes)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, journal);

    journal.historyMayBeRunning = false;
    journal.webLLMBinding = platform::Bytes{'{', '}'};
    journal.webLLMMessage = "first";
    auto again =
        Journal::fromJSON(*platform::parseJson(platform::ByteView(*encodedJournal(journal))));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, journal);
}

TEST(NativeDeckLifecycleJournal, RefusesRecordsOfTheWrongShape) {
    platform::Json good = readyJournal().toJSON();
    ASSERT_TRUE(Journal::fromJSON(good));
    auto without = [&](const char* key) {
        platform::Json json = good;
        json.erase(key);
        return Journal::fromJSON(json).has_value();
    };
    EXPECT_FALSE(without("schema"));
    EXPECT_FALSE(without("durableTree"));
    EXPECT_FALSE(without("phase"));
    EXPECT_TRUE(without("historyDiagnostic"));
    auto with = [&](const char* key, platform::Json value) {
        platform::Json json = good;
        json[key] = std::move(value);
        return Journal::fromJSON(json).has_value();
    };
    EXPECT_FALSE(with("history", "someday"));
    EXPECT_FALSE(with("deckInode", -1));
    EXPECT_FALSE(with("deckInode", 1.5));
    EXPECT_FALSE(with("historyMayBeRunning", "yes"));
    EXPECT_FALSE(with("webLLMBinding", "not base64!"));
    EXPECT_TRUE(with("unknownKey", 3));
}

TEST(NativeDeckLifecycleRecords, AdmissionsAndNotices) {
    auto unknown = NativeDeckRecoveryParentAdmission::make({"/d", 1, 2}, std::nullopt);
    EXPECT_TRUE(unknown.hasUnknownMissingReservations);
    EXPECT_TRUE(unknown.knownMissingReservations.empty());
    auto known = NativeDeckRecoveryParentAdmission::make(
        {"/d", 1, 2}, std::vector<NativeDeckPublicationReservation>{reservation()});
    EXPECT_FALSE(known.hasUnknownMissingReservations);
    EXPECT_EQ(known.knownMissingReservations.size(), 1u);

    NativeDeckPublicationProof proof;
    for (auto history : {NativeDeckInitialHistory::git, NativeDeckInitialHistory::disabled}) {
        proof.history = history;
        EXPECT_EQ(proof.initialHistoryNotice(), std::nullopt);
    }
    proof.history = NativeDeckInitialHistory::unrecorded;
    EXPECT_TRUE(proof.initialHistoryNotice()->starts_with("The new deck was saved"));

    EXPECT_EQ(parseInitialHistory("git"), NativeDeckInitialHistory::git);
    EXPECT_EQ(parseInitialHistory("Git"), std::nullopt);
    EXPECT_EQ(parseParentBlockCause("identityChanged"),
              NativeDeckParentBlockCause::identityChanged);
    EXPECT_EQ(parseRecoveryIssueReason("contentChanged"),
              NativeDeckPublicationRecoveryIssue::Reason::contentChanged);
    EXPECT_EQ(parseRecoveryIssueReason("moved "), std::nullopt);
}

}  // namespace
}  // namespace dudodozo

// The durable record of a fenced content operation: written before anything moves, read back by
// the same rules.
#include "coordinator/history/CoordinatorDurableOperation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "coordinator/fenced/CoordinatorConstants.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using CoordinatorCore::decodeDurableOperation;
using CoordinatorCore::DerivedFailure;
using CoordinatorCore::sha256;
using platform::Json;
using testing::writeText;

class DurableOperation : public testing::CoordinatorDeckTest {
  protected:
    // The claim of the fixture deck's source as read.
    DeckSourceClaim sourceClaim(const stdfs::path& deck) {
        auto snapshot = DeckSourceSnapshot::capture(stdfs::canonical(deck).string());
        EXPECT_TRUE(snapshot);
        return snapshot->claim();
    }
    // The one record of the deck's operation log, parsed.
    Json onlyRecord(const stdfs::path& deck) {
        auto snapshot = FileStore::operationWALSnapshot(deck.string());
        EXPECT_EQ(snapshot.records.size(), 1u);
        return Json::parse(platform::toString(snapshot.records.at(0).data));
    }
};

TEST_F(DurableOperation, TheWriterPublishesAVersionTwoRecordThatReadsBack) {
    auto deck = makeDeck(false);
    const auto claim = sourceClaim(deck);
    const std::string newDeck = "<p>new</p>";
    auto prepared = engine().prepareOperation(
        deck.string(), "r-1", {{"deck.html", newDeck}}, {"presenter-notes-EN.md"},
        {{"deck-presented.html", "<p>p</p>"}}, claim, sha256(newDeck), "dudodozo: edit", true,
        DerivedFailure{"c", "m"});
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->predecessorClaims.at("deck-presented.html"),
              FileStore::WritePrecondition::absent());
    EXPECT_EQ(prepared->predecessorClaims.at("deck.html"),
              FileStore::WritePrecondition::exact(claim.device, claim.inode, claim.sha256));
    const Json record = onlyRecord(deck);
    EXPECT_EQ(record["version"], 2);
    EXPECT_EQ(record["phase"], "prepared");
    EXPECT_EQ(record["deletedPaths"], Json::array({"presenter-notes-EN.md"}));
    EXPECT_EQ(record["predecessorClaims"]["deck-presented.html"], (Json{{"kind", "absent"}}));
    auto decoded = decodeDurableOperation(record, "r-1");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sourceFiles.at("deck.html"), newDeck);
    EXPECT_EQ(decoded->sourceAuthority->predecessor.sha256, claim.sha256);
    EXPECT_EQ(decoded->sourceAuthority->predecessor.permissions, std::nullopt);
    EXPECT_EQ(decoded->derivedFailure, (DerivedFailure{"c", "m"}));
    EXPECT_EQ(decoded->predecessorClaims, prepared->predecessorClaims);
}

TEST_F(DurableOperation, TheWriterRefusesBeforePublishingAnything) {
    auto deck = makeDeck(false);
    auto claim = sourceClaim(deck);
    auto changed = claim;
    changed.sha256 = std::string(64, '0');
    struct Case {
        const char* name;
        DeckSourceClaim claim;
        std::string saved;
        std::set<std::string> deleted;
    } cases[] = {
        {"a source changed on disk", changed, sha256("x"), {}},
        {"an invalid source name",
         [&] {
             auto c = claim;
             c.relativePath = "deck-presented.html";
             return c;
         }(),
         sha256("x"),
         {}},
        {"a saved digest that is no digest", claim, "abc", {}},
        {"a deletion of a missing file", claim, sha256("x"), {"review.md"}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(engine().prepareOperation(deck.string(), "r-1", {{"deck.html", "x"}},
                                               c.deleted, {}, c.claim, c.saved, "m", true,
                                               std::nullopt))
            << c.name;
        EXPECT_FALSE(stdfs::exists(deck / ".dudodozo-operations") &&
                     !testing::entryNames(deck / ".dudodozo-operations").empty())
            << c.name;
    }
}

TEST(DurableOperationReader, RefusesEveryInconsistentRecord) {
    const std::string source = "<p>x</p>", predecessor(64, 'a');
    const Json good = {
        {"version", 2},
        {"receiptID", "r-1"},
        {"phase", "prepared"},
        {"sourcePaths", {"deck.html"}},
        {"sourceSHA256", {{"deck.html", sha256(source)}}},
        {"sourceFiles", {{"deck.html", source}}},
        {"derivedPaths", Json::array()},
        {"derivedSHA256", Json::object()},
        {"derivedFiles", Json::object()},
        {"message", "dudodozo: edit"},
        {"commit", false},
        {"sourceAuthority",
         {{"path", "deck.html"},
          {"rootDevice", "1"},
          {"rootInode", "2"},
          {"predecessorDevice", "3"},
          {"predecessorInode", "4"},
          {"predecessorSHA256", predecessor},
          {"savedSHA256", sha256(source)}}},
        {"predecessorClaims",
         {{"deck.html",
           {{"kind", "exact"}, {"device", "3"}, {"inode", "4"}, {"sha256", predecessor}}}}}};
    ASSERT_TRUE(decodeDurableOperation(good, "r-1"));
    EXPECT_FALSE(decodeDurableOperation(good, "r-2"));

    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool accepted;
    } cases[] = {
        {"version 3", [](Json& r) { r["version"] = 3; }, false},
        {"an unknown phase", [](Json& r) { r["phase"] = "landed"; }, false},
        {"a repeated source path", [](Json& r) { r["sourcePaths"].push_back("deck.html"); }, false},
        {"a file outside the paths", [&](Json& r) { r["sourceFiles"]["x.md"] = "y"; }, false},
        {"a digest that does not match",
         [](Json& r) { r["sourceSHA256"]["deck.html"] = std::string(64, 'b'); }, false},
        {"version 2 without its source authority", [](Json& r) { r.erase("sourceAuthority"); },
         false},
        {"version 1 with a source authority", [](Json& r) { r["version"] = 1; }, false},
        {"version 1 without either",
         [](Json& r) {
             r["version"] = 1;
             r.erase("sourceAuthority");
             r.erase("predecessorClaims");
         },
         true},
        {"version 2 without claims", [](Json& r) { r.erase("predecessorClaims"); }, true},
        {"a saved digest the written source does not have",
         [](Json& r) { r["sourceAuthority"]["savedSHA256"] = std::string(64, 'c'); }, false},
        {"a claim with permissions",
         [](Json& r) { r["predecessorClaims"]["deck.html"]["permissions"] = "420"; }, false},
        {"a claim of the source that is not its predecessor",
         [](Json& r) { r["predecessorClaims"]["deck.html"]["inode"] = "5"; }, false},
        {"an empty derived failure message",
         [](Json& r) {
             r["derivedFailure"] = {{"code", "c"}, {"message", ""}};
         },
         false},
        {"a derived failure with more members",
         [](Json& r) {
             r["derivedFailure"] = {{"code", "c"}, {"message", "m"}, {"x", 1}};
         },
         true},
        {"a commit that is no boolean", [](Json& r) { r["commit"] = "no"; }, true},
        {"a deletion without its claim", [](Json& r) { r["deletedPaths"] = {"review.md"}; }, false},
        {"a deletion with an exact claim",
         [&](Json& r) {
             r["deletedPaths"] = {"review.md"};
             r["predecessorClaims"]["review.md"] = {
                 {"kind", "exact"}, {"device", "3"}, {"inode", "9"}, {"sha256", predecessor}};
         },
         true},
        {"a deletion of an absent file",
         [](Json& r) {
             r["deletedPaths"] = {"review.md"};
             r["predecessorClaims"]["review.md"] = {{"kind", "absent"}};
         },
         false},
    };
    for (const auto& c : cases) {
        Json record = good;
        c.change(record);
        auto decoded = decodeDurableOperation(record, "r-1");
        EXPECT_EQ(decoded.has_value(), c.accepted) << c.name;
        if (decoded && std::string(c.name) == "a commit that is no boolean") {
            EXPECT_TRUE(decoded->commit);
        }
    }
}

}  // namespace
}  // namespace dudodozo

// The terminal receipt of a unified-history operation that another writer overtook.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "store/deck/DeckReceiptStore.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;

class UnifiedHistorySupersession : public testing::CoordinatorDeckTest {
  protected:
    // A published operation record of the deck and a unified operation naming it.
    std::pair<FileStore::OperationWALAuthority, DeckContentOperationWALV3> published(
        const stdfs::path& deck) {
        struct stat st {};
        ::stat(deck.c_str(), &st);
        auto publication = FileStore::publishOperationWAL(
            deck.string(), "r-1", platform::toBytes("{}"), st.st_dev, st.st_ino);
        EXPECT_EQ(publication.kind, FileStore::OperationWALPublication::Kind::published);
        DeckContentOperationWALV3 operation;
        operation.receiptID = "r-1";
        operation.root = {st.st_dev, st.st_ino};
        return {publication.authority, operation};
    }
};

TEST_F(UnifiedHistorySupersession, PublishesRetiresAndFinalizesTheTerminalReceipt) {
    auto deck = makeDeck(false);
    auto [authority, operation] = published(deck);
    const std::string detail = std::string(600, 'x') + "end";
    ASSERT_TRUE(engine().finishUnifiedHistorySupersession(deck.string(), operation, authority, {},
                                                          "pre-certificate-superseded", detail));
    EXPECT_TRUE(FileStore::operationWALSnapshot(deck.string()).records.empty());
    auto rows = DeckReceiptStore::make(stdfs::canonical(deck).string())->snapshot()->rows;
    ASSERT_EQ(rows.size(), 1u);
    const Json& receipt = rows[0];
    EXPECT_FALSE(receipt.contains("_operationWALAuthority"));
    EXPECT_FALSE(receipt.contains("_operationHandoffClaim"));
    EXPECT_EQ(receipt["error"], "content-superseded");
    EXPECT_EQ(receipt["sourceRecovery"], "superseded");
    EXPECT_EQ(receipt["derivedFailure"]["message"].get<std::string>().size(), 400u);
    EXPECT_EQ(receipt["historyFailure"], receipt["derivedFailure"]);
    EXPECT_TRUE(DeckReceiptStore::isTerminalContentSupersededReceipt(receipt, "r-1"));
}

TEST_F(UnifiedHistorySupersession, AnOperationOfAnotherRootWritesNothing) {
    auto deck = makeDeck(false);
    auto [authority, operation] = published(deck);
    operation.root.inode += 1;
    EXPECT_FALSE(engine().finishUnifiedHistorySupersession(
        deck.string(), operation, authority, {}, "pre-certificate-superseded", "overtaken"));
    EXPECT_EQ(FileStore::operationWALSnapshot(deck.string()).records.size(), 1u);
    EXPECT_FALSE(stdfs::exists(deck / ".dudodozo-receipts"));
    // Without a terminal disposition and without certificates there is no claim to bind.
    operation.root.inode -= 1;
    EXPECT_FALSE(engine().finishUnifiedHistorySupersession(deck.string(), operation, authority, {},
                                                           std::nullopt, "overtaken"));
    EXPECT_FALSE(stdfs::exists(deck / ".dudodozo-receipts"));
}

}  // namespace
}  // namespace dudodozo

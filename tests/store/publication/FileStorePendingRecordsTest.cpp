#include <gtest/gtest.h>

#include "store/HandoffTestSupport.h"
#include "store/publication/FileStorePendingRecordsInternal.h"

namespace dudodozo {
namespace {

using namespace storetest;
using Record = FileStore::PendingHistory;
using Status = FileStore::PendingHistoryStatus;

Record record(const std::string& id, const std::string& message = "dudodozo: edit") {
    Record r;
    r.id = id;
    r.message = message;
    r.paths = {"deck.html", "deck-presented.html"};
    std::sort(r.paths.begin(), r.paths.end());
    r.expectedSHA256 = {{"deck-presented.html", "missing"}, {"deck.html", sha("x")}};
    r.movementComplete = true;
    r.createdAt = "2026-01-02T03:04:05Z";
    r.state = "pending";
    return r;
}

const char* kPending = ".dudodozo-history-pending";

// The record routines run inside store operations, under the store lock: each case holds it.
class PendingRecords : public ::testing::Test {
  protected:
    std::lock_guard<platform::RecursiveMutex> hold_{FileStore::storeLock()};
};

TEST_F(PendingRecords, WriteReadAndReplace) {
    Deck deck;
    const std::string id = newReceipt();
    ASSERT_TRUE(FileStore::writePendingHistory(deck.path(), record(id), nullptr));
    EXPECT_EQ(modeOf(deck / kPending), 0700u);
    EXPECT_EQ(modeOf(deck / kPending / (id + ".json")), 0600u);
    auto failed = record(id);
    failed.state = "failed";
    failed.failureCode = "git-failed";
    ASSERT_TRUE(FileStore::writePendingHistory(deck.path(), failed, nullptr));
    auto inventory = FileStore::pendingHistoryRecords(deck.path(), nullptr);
    ASSERT_FALSE(inventory.unsafe);
    ASSERT_EQ(inventory.records.size(), 1u);
    EXPECT_EQ(inventory.records[0], failed);
    EXPECT_EQ(FileStore::pendingHistoryStatus(deck.path(), id), Status::present);
    EXPECT_TRUE(FileStore::hasPendingHistory(deck.path(), id));
    auto root = rootOf(deck.root);
    EXPECT_EQ(FileStore::pendingHistoryStatus(deck.path(), id, root.device, root.inode + 1),
              Status::unreadable);

    FileStore::removePendingHistory(deck.path(), id, nullptr);
    EXPECT_FALSE(deck.exists(kPending));
    EXPECT_EQ(FileStore::pendingHistoryStatus(deck.path(), id), Status::absent);
}

TEST_F(PendingRecords, InvalidProjectionsAreNotWritten) {
    Deck deck;
    auto incomplete = record(newReceipt());
    incomplete.movementComplete = false;
    auto unsorted = record(newReceipt(), "dudodozo: export pptx");
    unsorted.excludedPaths = std::vector<std::string>{"deck.html", "deck-presented.html"};
    auto foreign = record(newReceipt(), "dudodozo: export pptx");
    foreign.excludedPaths = std::vector<std::string>{"other.html"};
    auto wrongMessage = record(newReceipt(), "dudodozo: edit");
    wrongMessage.excludedPaths = std::vector<std::string>{"deck.html"};
    for (const auto& r : {incomplete, unsorted, foreign, wrongMessage}) {
        EXPECT_FALSE(FileStore::writePendingHistory(deck.path(), r, nullptr));
    }
    EXPECT_FALSE(deck.exists(kPending));
    auto exported = record(newReceipt(), "dudodozo: export pptx (stale export rolled back)");
    exported.excludedPaths = std::vector<std::string>{"deck.html"};
    EXPECT_TRUE(FileStore::writePendingHistory(deck.path(), exported, nullptr));
    EXPECT_FALSE(FileStore::isPreparedExportHistoryMessage(
        "dudodozo: export pptx (recovered transaction) (stale export rolled back)"));
}

TEST_F(PendingRecords, InventoryKeepsMalformedLeavesAndRefusesUnsafeOnes) {
    Deck deck;
    const std::string good = newReceipt();
    ASSERT_TRUE(FileStore::writePendingHistory(deck.path(), record(good), nullptr));
    auto mismatched = record(newReceipt());
    const std::string leaf = newReceipt() + ".json";
    deck.write(std::string(kPending) + "/" + leaf,
               platform::toString(*FileStore::encodePendingHistory(mismatched)));
    deck.write(std::string(kPending) + "/.x.stage-1", "stage");
    auto inventory = FileStore::pendingHistoryRecords(deck.path(), nullptr);
    ASSERT_FALSE(inventory.unsafe);
    EXPECT_EQ(inventory.records.size(), 1u);
    ASSERT_EQ(inventory.failures.size(), 1u);
    EXPECT_EQ(inventory.failures[0].code, "history-inventory-malformed");
    EXPECT_EQ(inventory.failures[0].pendingLeafName, leaf);
    EXPECT_TRUE(deck.exists(std::string(kPending) + "/" + leaf));
    EXPECT_EQ(FileStore::pendingHistoryStatus(deck.path(), leaf.substr(0, 36)), Status::unreadable);

    stdfs::create_directories(deck / kPending / "folder.json");
    auto unsafe = FileStore::pendingHistoryRecords(deck.path(), nullptr);
    EXPECT_TRUE(unsafe.unsafe);
    EXPECT_EQ(unsafe.failures.at(0).code, "history-inventory-unsafe");
}

TEST_F(PendingRecords, LeafSizeLimit) {
    Deck deck;
    const std::string id = newReceipt();
    auto r = record(id);
    std::string json = platform::toString(*FileStore::encodePendingHistory(r));
    auto padded = [&](std::size_t size) {
        std::string text = json;
        text.insert(text.size() - 1,
                    ",\"pad\":\"" + std::string(size - json.size() - 9, 'p') + "\"");
        return text;
    };
    deck.write(std::string(kPending) + "/" + id + ".json", padded(8'388'608));
    EXPECT_EQ(FileStore::pendingHistoryStatus(deck.path(), id), Status::present);
    stdfs::remove(deck / kPending / (id + ".json"));
    deck.write(std::string(kPending) + "/" + id + ".json", padded(8'388'609));
    EXPECT_EQ(FileStore::pendingHistoryStatus(deck.path(), id), Status::unreadable);
}

TEST_F(PendingRecords, ArchivingContentChangedRecords) {
    Deck deck;
    const std::string id = newReceipt();
    auto changed = record(id);
    changed.state = "failed";
    changed.failureCode = "content-changed";
    ASSERT_TRUE(FileStore::writePendingHistory(deck.path(), changed, nullptr));

    deck.write(".dudodozo-journal", "{}");
    EXPECT_FALSE(FileStore::archiveContentChangedHistory(deck.path(), changed, nullptr));
    stdfs::remove(deck / ".dudodozo-journal");
    EXPECT_TRUE(FileStore::archiveContentChangedHistory(deck.path(), changed, nullptr));
    EXPECT_FALSE(deck.exists(std::string(kPending) + "/" + id + ".json"));
    EXPECT_TRUE(deck.exists(".dudodozo-history-archived/" + id + ".json"));
    EXPECT_EQ(FileStore::pendingHistoryStatus(deck.path(), id), Status::present);

    // A second record of that name is not archived over the first.
    ASSERT_TRUE(FileStore::writePendingHistory(deck.path(), changed, nullptr));
    EXPECT_FALSE(FileStore::archiveContentChangedHistory(deck.path(), changed, nullptr));

    const std::string gitFailed = newReceipt();
    auto other = record(gitFailed);
    other.state = "failed";
    other.failureCode = "git-failed";
    deck.write(".dudodozo-history-archived/" + gitFailed + ".json",
               platform::toString(*FileStore::encodePendingHistory(other)));
    EXPECT_EQ(FileStore::pendingHistoryStatus(deck.path(), gitFailed), Status::unreadable);
}

TEST_F(PendingRecords, StageLeavesKeepTheFolder) {
    Deck deck;
    const std::string id = newReceipt();
    ASSERT_TRUE(FileStore::writePendingHistory(deck.path(), record(id), nullptr));
    deck.write(std::string(kPending) + "/." + id + ".stage-x", "");
    auto authority = FileStore::MutationRootAuthority::bind(deck.path(), std::nullopt);
    FileStore::removePendingHistory(deck.path(), id, authority.get());
    EXPECT_TRUE(deck.exists(kPending));
    EXPECT_TRUE(FileStore::pendingHistoryRecords(deck.path(), authority.get()).records.empty());
}

}  // namespace
}  // namespace dudodozo

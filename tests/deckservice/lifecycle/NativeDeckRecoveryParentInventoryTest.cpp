#include "deckservice/lifecycle/NativeDeckRecoveryParentInventory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/NativeDeckRecoveryParentInventoryInternal.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace Inventory = NativeDeckRecoveryParentInventory;
using Failure = NativeDeckRecoveryParentInventoryFailure;
using Claim = NativeDeckRecoveryParentClaim;
using testing::TempDir;

class InventoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::makeFolder(tmp_ / "Decks", 0755);
        testing::makeFolder(tmp_ / "Elsewhere", 0755);
        registry_ = (tmp_ / "state/.dudodozo-registry.json").string();
        path_ = Inventory::inventoryPath(registry_);
        decks_ = *NativeDeckLifecycle::captureParentAuthority((tmp_ / "Decks").string());
        elsewhere_ = *NativeDeckLifecycle::captureParentAuthority((tmp_ / "Elsewhere").string());
    }

    NativeDeckPublicationReservation reservation(std::string slug) const {
        return {registry_, slug, "native-deck-0f8fad5b-d9cb-469f-a165-70867728950e", slug};
    }

    void writeInventory(const std::string& text, unsigned mode = 0600) {
        testing::makeFolder(tmp_ / "state", 0700);
        testing::writeFile(path_, text, mode);
    }

    std::string inventoryText() { return testing::readText(path_); }

    TempDir tmp_;
    std::string registry_, path_;
    NativeDeckParentAuthority decks_, elsewhere_;
};

TEST_F(InventoryTest, AnEmptyInventoryListsTheDefaultParentWithUnknownReservations) {
    auto batch = Inventory::pending((tmp_ / "Decks").string(), path_);
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(batch->parents, std::vector<NativeDeckParentAuthority>{decks_});
    EXPECT_TRUE(batch->claims.empty() && batch->missingParents.empty() &&
                batch->blockedParents.empty());
    auto admissions = batch->publicationAdmissions();
    ASSERT_EQ(admissions.size(), 1u);
    EXPECT_TRUE(admissions[0].hasUnknownMissingReservations);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(InventoryTest, RemembersListsAndRetiresClaims) {
    auto first = Inventory::remember(elsewhere_, reservation("team"), path_);
    auto second = Inventory::remember(elsewhere_, reservation("team"), path_);
    auto bare =
        Inventory::remember(NativeDeckPublicationParentIntent{decks_, reservation("plan")}, path_);
    ASSERT_TRUE(first && second && bare);
    EXPECT_NE(first->id, second->id);
    EXPECT_NE(inventoryText().find("\"schema\":3"), std::string::npos);
    EXPECT_EQ(inventoryText().back(), '\n');

    auto batch = Inventory::pending((tmp_ / "Decks").string(), path_);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->parents, (std::vector<NativeDeckParentAuthority>{decks_, elsewhere_}));
    EXPECT_EQ(batch->claims.size(), 3u);
    auto admissions = batch->publicationAdmissions();
    ASSERT_EQ(admissions.size(), 2u);
    EXPECT_EQ(admissions[1].knownMissingReservations.size(), 2u);
    EXPECT_FALSE(admissions[1].hasUnknownMissingReservations);

    // Two claims of one parent are stored by id.
    EXPECT_TRUE(std::is_sorted(batch->claims.begin() + 1, batch->claims.end(),
                               [](const Claim& a, const Claim& b) { return a.id < b.id; }));

    ASSERT_TRUE(Inventory::retireRecovered({*first}, path_));
    EXPECT_EQ(Inventory::pending((tmp_ / "Decks").string(), path_)->claims.size(), 2u);
    ASSERT_TRUE(Inventory::retireRecovered({*second, *bare}, path_));
    EXPECT_FALSE(std::filesystem::exists(path_));
    // Claims that are not stored are ignored.
    EXPECT_TRUE(Inventory::retireRecovered({*first}, path_));
}

TEST_F(InventoryTest, RefusesClaimsThatNoLongerDescribeTheirParent) {
    auto slugChanged = reservation("Team");
    EXPECT_EQ(Inventory::remember(elsewhere_, slugChanged, path_).error(),
              Failure::invalid("the publication reservation is malformed"));
    EXPECT_FALSE(std::filesystem::exists(path_));

    ASSERT_TRUE(Inventory::remember(elsewhere_, std::nullopt, path_));
    std::filesystem::rename(tmp_ / "Elsewhere", tmp_ / "Moved");
    testing::makeFolder(tmp_ / "Elsewhere", 0755);
    EXPECT_EQ(Inventory::remember(elsewhere_, std::nullopt, path_).error(),
              Failure::changed("the lifecycle publication parent changed before claim recording"));
    auto replaced = *NativeDeckLifecycle::captureParentAuthority((tmp_ / "Elsewhere").string());
    EXPECT_EQ(Inventory::remember(replaced, std::nullopt, path_).error(),
              Failure::changed("a remembered publication parent was replaced"));
    auto blocked = Inventory::pending((tmp_ / "Decks").string(), path_);
    ASSERT_TRUE(blocked);
    ASSERT_EQ(blocked->blockedParents.size(), 1u);
    EXPECT_EQ(blocked->blockedParents[0].cause, NativeDeckParentBlockCause::identityChanged);
    EXPECT_EQ(Inventory::retireRecovered(blocked->claims, path_).error(),
              Failure::changed("a missing or changed publication parent cannot be retired"));
    EXPECT_EQ(Inventory::pending((tmp_ / "Decks").string(), path_)->claims.size(), 1u);

    EXPECT_EQ(Inventory::pending((tmp_ / "missing").string(), path_).error().kind,
              Failure::Kind::changed);
}

TEST_F(InventoryTest, DismissesOnlyTheExactClaimsOfAMissingParent) {
    auto claim = *Inventory::remember(elsewhere_, reservation("team"), path_);
    auto other = *Inventory::remember(decks_, std::nullopt, path_);
    const auto notExact = Failure::invalid("the selected pending setup record is not exact");
    EXPECT_EQ(Inventory::dismissMissingClaims({}, registry_, path_).error(), notExact);
    EXPECT_EQ(Inventory::dismissMissingClaims({claim, claim}, registry_, path_).error(), notExact);
    EXPECT_EQ(Inventory::dismissMissingClaims({claim, other}, registry_, path_).error(), notExact);
    EXPECT_EQ(Inventory::dismissMissingClaims({claim}, registry_, path_ + "x").error(), notExact);
    EXPECT_EQ(Inventory::dismissMissingClaims({claim}, registry_ + "x", path_ + "x").error(),
              notExact);

    EXPECT_EQ(Inventory::dismissMissingClaims({claim}, registry_, path_).error(),
              Failure::changed("the selected folder is no longer definitely missing"));
    std::filesystem::rename(tmp_ / "Elsewhere", tmp_ / "Moved");
    auto batch = Inventory::pending((tmp_ / "Decks").string(), path_);
    EXPECT_EQ(batch->missingParents, std::vector<NativeDeckParentAuthority>{elsewhere_});
    auto stale = claim;
    stale.id = "gone";
    EXPECT_EQ(Inventory::dismissMissingClaims({stale}, registry_, path_).error(),
              Failure::changed("the selected pending setup records changed before dismissal"));
    ASSERT_TRUE(Inventory::dismissMissingClaims({claim}, registry_, path_));
    EXPECT_EQ(Inventory::pending((tmp_ / "Decks").string(), path_)->claims,
              std::vector<Claim>{other});
}

TEST_F(InventoryTest, ReadsTheOlderFormatsAndRefusesMalformedOnes) {
    const std::string a = R"({"path":")" + decks_.path + R"(","device":)" +
                          std::to_string(decks_.device) + R"(,"inode":)" +
                          std::to_string(decks_.inode) + "}";
    const std::string b = R"({"path":")" + elsewhere_.path + R"(","device":)" +
                          std::to_string(elsewhere_.device) + R"(,"inode":)" +
                          std::to_string(elsewhere_.inode) + "}";
    auto stored = [&]() { return Inventory::pending((tmp_ / "Decks").string(), path_); };

    writeInventory(R"({"schema":1,"parents":[)" + a + "," + b + "]}\n");
    auto legacy = stored();
    ASSERT_TRUE(legacy) << legacy.error();
    ASSERT_EQ(legacy->claims.size(), 2u);
    EXPECT_EQ(legacy->claims[0].id, "legacy-v1:" + decks_.path);
    EXPECT_TRUE(legacy->publicationAdmissions()[0].hasUnknownMissingReservations);
    ASSERT_TRUE(Inventory::retireRecovered({}, path_));
    EXPECT_NE(inventoryText().find("\"schema\":3"), std::string::npos);

    writeInventory(R"({"schema":2,"claims":[{"id":"x","authority":)" + a + "}]}");
    EXPECT_TRUE(stored());

    const auto badSchema =
        Failure::invalid("the pending-parent inventory has an invalid schema or ordering");
    const std::string reserved =
        R"(,"reservation":{"registryPath":")" + registry_ +
        R"(","slug":"team","transaction":"native-deck-0f8fad5b-d9cb-469f-a165-70867728950e","destinationLeaf":"team"})";
    for (const std::string& text : std::vector<std::string>{
             R"({"schema":2,"claims":[{"id":"x","authority":)" + a + reserved + "}]}",
             R"({"schema":4,"claims":[]})", std::string("not json"),
             R"({"schema":1,"parents":[)" + b + "," + a + "]}",
             R"({"schema":1,"parents":[)" + a + "," + a + "]}"}) {
        writeInventory(text);
        EXPECT_EQ(stored().error(), badSchema) << text;
    }
    const auto badClaims =
        Failure::invalid("the pending-parent inventory has invalid or duplicate claims");
    for (
        const std::string& text : std::vector<std::string>{
            R"({"schema":3,"claims":[{"id":"b","authority":)" + a + R"(},{"id":"a","authority":)" +
                a + "}]}",
            R"({"schema":3,"claims":[{"id":"a","authority":)" + a + R"(},{"id":"a","authority":)" +
                b + "}]}",
            R"({"schema":3,"claims":[{"id":"","authority":)" + a + "}]}",
            R"({"schema":3,"claims":[{"id":"a","authority":{"path":"rel","device":1,"inode":2}}]})"}) {
        writeInventory(text);
        EXPECT_EQ(stored().error(), badClaims) << text;
    }
    auto otherInode = decks_;
    otherInode.inode += 1;
    writeInventory(R"({"schema":3,"claims":[{"id":"a","authority":)" + a +
                   R"(},{"id":"b","authority":)" + otherInode.toJSON().dump() + "}]}");
    EXPECT_EQ(stored().error(),
              Failure::changed("one publication parent has conflicting remembered identities"));
}

TEST_F(InventoryTest, TheFileAndItsLockMustBeTheApplicationsOwn) {
    // Exactly 1 MiB is read; one byte more is refused before reading.
    std::string body = R"({"schema":3,"claims":[]})";
    writeInventory(body + std::string(1'048'576 - body.size(), ' '));
    EXPECT_TRUE(Inventory::pending((tmp_ / "Decks").string(), path_));
    writeInventory(body + std::string(1'048'577 - body.size(), ' '));
    const auto notOwned =
        Failure::invalid("the pending-parent inventory is not one app-owned regular file");
    EXPECT_EQ(Inventory::pending((tmp_ / "Decks").string(), path_).error(), notOwned);
    writeInventory(body, 0620);
    EXPECT_EQ(Inventory::pending((tmp_ / "Decks").string(), path_).error(), notOwned);
    writeInventory(body);
    ASSERT_EQ(::link(path_.c_str(), (tmp_ / "state/second").c_str()), 0);
    EXPECT_EQ(Inventory::pending((tmp_ / "Decks").string(), path_).error(), notOwned);
    std::filesystem::remove(tmp_ / "state/second");
    std::filesystem::remove(path_);
    std::filesystem::create_symlink(tmp_ / "state/target", path_);
    EXPECT_EQ(Inventory::pending((tmp_ / "Decks").string(), path_).error(),
              Failure::unavailable(
                  "cannot open the pending-parent inventory: Too many levels of symbolic links"));
    std::filesystem::remove(path_);

    const std::string lock = path_ + ".lock";
    testing::setMode(lock, 0644);
    EXPECT_TRUE(Inventory::pending((tmp_ / "Decks").string(), path_));
    EXPECT_EQ(std::filesystem::status(lock).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(::link(lock.c_str(), (tmp_ / "state/lock-link").c_str()), 0);
    EXPECT_EQ(Inventory::pending((tmp_ / "Decks").string(), path_).error(),
              Failure::invalid("the pending-parent lock is not one app-owned regular file"));
    std::filesystem::remove(tmp_ / "state/lock-link");

    EXPECT_EQ(Inventory::openStateParent("/").error(),
              Failure::invalid("the pending-parent inventory must name one file"));
    EXPECT_EQ(Inventory::openStateParent("").error(),
              Failure::invalid("the pending-parent inventory path is invalid"));
    testing::makeFolder(tmp_ / "open", 0777);
    EXPECT_EQ(Inventory::openStateParent((tmp_ / "open/inventory.json").string()).error(),
              Failure::invalid("the pending-parent state directory is not owner-controlled"));
    std::filesystem::create_directory_symlink(tmp_ / "state", tmp_ / "state-link");
    EXPECT_EQ(Inventory::openStateParent((tmp_ / "state-link/x.json").string())->path,
              (tmp_ / "state").string());
}

}  // namespace
}  // namespace dudodozo

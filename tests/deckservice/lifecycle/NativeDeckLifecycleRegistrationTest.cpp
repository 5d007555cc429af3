#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/PublicationFixture.h"
#include "platform/Process.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;
using Failure = NativeDeckLifecycleFailure;
using testing::PublicationFixture;

// Every entry below a folder with its kind, mode, size and modification time.
std::map<std::string, std::string> tree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        auto status = std::filesystem::symlink_status(entry.path());
        std::string line = std::to_string(static_cast<int>(status.type())) + " " +
                           std::to_string(static_cast<int>(status.permissions()));
        if (entry.is_regular_file()) {
            line += " " + std::to_string(entry.file_size()) + " " +
                    std::to_string(entry.last_write_time().time_since_epoch().count());
        }
        out[std::filesystem::relative(entry.path(), folder).string()] = line;
    }
    return out;
}

class Register : public ::testing::Test {
  protected:
    RegisterRequest request(const std::string& name, const std::filesystem::path& folder) {
        RegisterRequest r;
        r.displayName = name;
        r.deckPath = folder.string();
        r.registryPath = fixture_.registryPath();
        return r;
    }

    std::filesystem::path deckFolder(const std::string& name) {
        auto folder = fixture_.root() / name;
        testing::writeFile(folder / "deck.html", "<html>");
        testing::writeFile(folder / "assets/a.png", "png");
        return folder;
    }

    PublicationFixture fixture_;
};

TEST_F(Register, AddsAFolderWithoutTouchingIt) {
    auto folder = deckFolder("My Talk");
    auto before = tree(folder);
    auto proof = registerExisting(request("My Talk", folder));
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->slug, "my-talk");
    EXPECT_TRUE(proof->inserted);
    EXPECT_EQ(proof->deckRoot, folder.string());
    EXPECT_EQ(tree(folder), before);
    EXPECT_EQ(proof->snapshot, fixture_.registry());

    // Again, under any spelling: its slug, nothing written.
    auto registry = fixture_.registry();
    std::filesystem::create_directory_symlink(folder, fixture_.root() / "link");
    auto again = registerExisting(request("Other Name", fixture_.root() / "link"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->slug, "my-talk");
    EXPECT_FALSE(again->inserted);
    EXPECT_EQ(fixture_.registry(), registry);

    auto second = registerExisting(request("My Talk", deckFolder("Talk two")));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->slug, "my-talk-2");
}

TEST_F(Register, Refusals) {
    EXPECT_EQ(registerExisting(request("?!", deckFolder("x"))).error(),
              Failure::invalidName("the selected folder name has no usable letters or numbers"));
    EXPECT_EQ(registerExisting(request("Missing", fixture_.root() / "missing")).error(),
              Failure::registry("the selected deck is not one real directory"));
    testing::writeFile(fixture_.root() / "file", "x");
    EXPECT_EQ(registerExisting(request("File", fixture_.root() / "file")).error(),
              Failure::registry("the selected deck is not one real directory"));
}

TEST_F(Register, APendingPublicationHoldsItsFolderAndItsSlug) {
    // A publication of "Plan" stopped before its rename.
    testing::makeFolder(fixture_.decks() / "plan", 0755);  // another folder, another letter case
    auto parentAuthority = *captureParentAuthority(fixture_.decksPath());
    {
        auto parent = testing::openTestParent(fixture_.decks());
        std::string transaction = *newTransaction();
        auto stage = fixture_.decks() / stageLeaf(transaction);
        testing::makeFolder(stage, 0700);
        testing::writeFile(stage / "deck.html", "x");
        auto id = testing::identityOf(stage);
        auto manifest = synchronizeExactStage(parent.fd(), stageLeaf(transaction), id.device,
                                              id.inode, {"deck.html"});
        ASSERT_TRUE(manifest);
        Journal journal;
        journal.transaction = transaction;
        journal.parent = parent.identity;
        journal.registryPath = fixture_.registry().registryPath;
        journal.slug = "plan";
        journal.stageLeaf = stageLeaf(transaction);
        journal.destinationLeaf = "Plan";
        journal.deckDevice = id.device;
        journal.deckInode = id.inode;
        journal.exactPaths = {"deck.html"};
        journal.durableTree = *manifest;
        journal.phase = "ready";
        ASSERT_TRUE(writeJournal(journal, childPath(parent.identity.path, journalLeaf(transaction)),
                                 parent.fd()));
    }
    auto remembered = [&] {
        return NativeDeckLifecycleResult<std::vector<NativeDeckParentAuthority>>(
            std::vector<NativeDeckParentAuthority>{parentAuthority});
    };
    auto r = request("plan", fixture_.decks() / "plan");
    r.recoveryParents = remembered;
    EXPECT_EQ(registerExisting(r).error(),
              Failure::recovery("This folder still belongs to a pending deck setup: " +
                                (fixture_.decks() / "Plan").string() +
                                ". Choose Review Pending Setup to keep or forget its setup record "
                                "before adding the folder with Open Deck."));
    // Another folder named after it gets the next slug, never the reserved one.
    auto other = request("Plan", deckFolder("Elsewhere"));
    other.recoveryParents = remembered;
    auto proof = registerExisting(other);
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->slug, "plan-2");
    // New decks avoid both the slug and the folder name.
    auto published = publishPrivateStage([&] {
        auto p = fixture_.request("Plan");
        p.recoveryParents = remembered;
        return p;
    }());
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(published->slug, "plan-3");
    auto copy = fixture_.request("Plan");
    copy.exactDestinationLeaf = "PLAN";
    EXPECT_EQ(publishPrivateStage(copy).error(),
              Failure::publication("That folder name belongs to an unfinished deck setup. Choose a "
                                   "different name in Save a Copy, or restore the original folder "
                                   "and restart corvantis."));
}

TEST_F(Register, RememberedParentsThatCannotBeReadHoldNewDecksButNotRegisteredOnes) {
    auto folder = deckFolder("Talk");
    ASSERT_TRUE(registerExisting(request("Talk", folder)));
    testing::makeFolder(fixture_.root() / "Drive", 0755);
    auto drive = *captureParentAuthority((fixture_.root() / "Drive").string());
    std::filesystem::remove(fixture_.root() / "Drive");  // disconnected
    auto unknown = [&] {
        return NativeDeckLifecycleResult<std::vector<NativeDeckRecoveryParentAdmission>>(
            std::vector<NativeDeckRecoveryParentAdmission>{
                NativeDeckRecoveryParentAdmission::make(drive, std::nullopt)});
    };
    auto reopen = request("Talk", folder);
    reopen.recoveryParentAdmissions = unknown;
    EXPECT_TRUE(registerExisting(reopen));
    auto add = request("New", deckFolder("New"));
    add.recoveryParentAdmissions = unknown;
    auto refused = registerExisting(add);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with(
        "An unfinished deck setup has an unavailable folder: " + drive.path));

    // A known reservation of the missing parent for the registered slug holds it too.
    auto known = request("Talk", folder);
    known.recoveryParentAdmissions = [&] {
        NativeDeckPublicationReservation reservation{
            fixture_.registry().registryPath, "talk",
            "native-deck-0f8fad5b-d9cb-469f-a165-70867728950e", "Talk"};
        return NativeDeckLifecycleResult<std::vector<NativeDeckRecoveryParentAdmission>>(
            std::vector<NativeDeckRecoveryParentAdmission>{NativeDeckRecoveryParentAdmission::make(
                drive, std::vector<NativeDeckPublicationReservation>{reservation})});
    };
    EXPECT_EQ(registerExisting(known).error(),
              Failure::recovery("This deck still has an unfinished setup. Restore its original "
                                "folder and restart corvantis before opening it."));
}

TEST_F(Register, TheHelpDeckTakesStarterOnlyWhereExpected) {
    auto demo = fixture_.decks() / "demo slideshow";
    testing::writeFile(demo / "deck.html", "<html>");
    auto r = request("starter", demo);
    r.managedDemo = NativeManagedDemoRegistration{fixture_.registry(), demo.string()};
    auto stale = r;
    stale.managedDemo->managedRoot = (fixture_.decks() / "elsewhere").string();
    const auto demoChanged = Failure::registry(
        "The demo\u2019s saved location changed. Use Refresh Decks before restoring it.");
    EXPECT_EQ(registerExisting(stale).error(), demoChanged);
    auto proof = registerExisting(r);
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->slug, "starter");
    // The snapshot it rested on has changed now.
    EXPECT_EQ(registerExisting(r).error(), demoChanged);
}

TEST_F(Register, KeepsPrivateFeedbackOutOfGitWhenAsked) {
    auto folder = deckFolder("Repo");
    platform::ProcessOptions init;
    init.arguments = {"/usr/bin/git", "init", "-q", folder.string()};
    ASSERT_TRUE(platform::Process::run(init));
    auto r = request("Repo", folder);
    r.protectsPrivateFeedback = true;
    ASSERT_TRUE(registerExisting(r));
    EXPECT_NE(testing::readText(folder / ".git/info/exclude").find("/.dudodozo/"),
              std::string::npos);
    EXPECT_TRUE(removeRegistration("repo", fixture_.registryPath(), fixture_.registry()));
    EXPECT_EQ(fixture_.registry().entry("repo"), nullptr);
}

}  // namespace
}  // namespace dudodozo

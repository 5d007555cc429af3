#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;
using Failure = NativeDeckLifecycleFailure;
using Inspection = NativeDeckParentInspection;
using Cause = NativeDeckParentBlockCause;
using testing::TempDir;

TEST(NativeDeckParent, OpensOnlyOneOwnerControlledDirectory) {
    TempDir tmp;
    testing::makeFolder(tmp / "Decks", 0755);
    std::filesystem::create_directory_symlink(tmp / "Decks", tmp / "link");
    auto viaLink = captureParentAuthority((tmp / "link").string());
    ASSERT_TRUE(viaLink);
    EXPECT_EQ(viaLink->path, (tmp / "Decks").string());
    EXPECT_EQ(viaLink->inode, testing::identityOf(tmp / "Decks").inode);

    testing::makeFolder(tmp / "shared", 0775);
    EXPECT_EQ(captureParentAuthority((tmp / "shared").string()).error(),
              Failure::unsafeParent("the deck parent must be one owner-controlled directory"));
    testing::makeFolder(tmp / "private", 0700);
    EXPECT_TRUE(captureParentAuthority((tmp / "private").string()));

    testing::makeFolder(tmp / "theirs", 0755);
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 1, 1), 0);
    std::filesystem::create_directory_symlink(tmp / "theirs", tmp / "to-theirs");
    EXPECT_EQ(captureParentAuthority((tmp / "to-theirs").string()).error(),
              Failure::unsafeParent("the deck parent must be one owner-controlled directory"));

    testing::writeFile(tmp / "file", "x");
    for (auto path : {tmp / "file", tmp / "missing", std::filesystem::path("")}) {
        EXPECT_EQ(captureParentAuthority(path.string()).error(),
                  Failure::unsafeParent("the deck parent is not one real directory"));
    }
}

TEST(NativeDeckParent, InspectsRememberedParents) {
    TempDir tmp;
    testing::makeFolder(tmp / "root/Decks", 0755);
    auto authority = *captureParentAuthority((tmp / "root/Decks").string());
    EXPECT_EQ(inspectRecoveryParentAuthority(authority), Inspection::present());
    EXPECT_EQ(observeParentAuthority(authority), NativeDeckParentAvailability::present);

    // Moved away beneath an intact grandparent: missing.
    std::filesystem::rename(tmp / "root/Decks", tmp / "root/Moved");
    EXPECT_EQ(inspectRecoveryParentAuthority(authority), Inspection::missing());
    EXPECT_EQ(observeParentAuthority(authority), NativeDeckParentAvailability::missing);

    // Another folder at the same path: identity changed.
    testing::makeFolder(tmp / "root/Decks", 0755);
    EXPECT_EQ(inspectRecoveryParentAuthority(authority),
              Inspection::blocked(Cause::identityChanged));
    EXPECT_EQ(observeParentAuthority(authority).error(),
              Failure::recovery("the remembered publication parent changed or is unavailable"));
    std::filesystem::remove(tmp / "root/Decks");

    // A file in its place, or a grandparent that now runs through a link.
    testing::writeFile(tmp / "root/Decks", "x");
    EXPECT_EQ(inspectRecoveryParentAuthority(authority),
              Inspection::blocked(Cause::identityChanged));
    std::filesystem::remove(tmp / "root/Decks");
    std::filesystem::rename(tmp / "root", tmp / "real-root");
    std::filesystem::create_directory_symlink(tmp / "real-root", tmp / "root");
    EXPECT_EQ(inspectRecoveryParentAuthority(authority),
              Inspection::blocked(Cause::identityChanged));

    // Beneath something that cannot be looked through.
    std::filesystem::remove(tmp / "root");
    testing::writeFile(tmp / "root", "not a folder");
    EXPECT_EQ(inspectRecoveryParentAuthority(authority), Inspection::blocked(Cause::unavailable));

    EXPECT_EQ(inspectRecoveryParentAuthority({"relative", 1, 2}).error(),
              Failure::recovery("the remembered publication parent path is invalid"));
}

TEST(NativeDeckParent, ValidatesRememberedParentsOncePerPath) {
    TempDir tmp;
    testing::makeFolder(tmp / "a", 0755);
    testing::makeFolder(tmp / "b", 0755);
    auto a = *captureParentAuthority((tmp / "a").string());
    auto b = *captureParentAuthority((tmp / "b").string());
    NativeDeckParentAuthority gone{(tmp / "gone").string(), 1, 2};
    EXPECT_EQ(validateRecoveryParentAvailability({b, gone, a, a}),
              (std::vector<NativeDeckParentAuthority>{a, b}));
    auto other = a;
    other.inode += 1;
    EXPECT_EQ(validateRecoveryParentAvailability({a, other}).error(),
              Failure::recovery("one recovery parent has conflicting remembered identities"));
}

TEST(NativeDeckParent, AdmissionSnapshots) {
    NativeDeckParentAuthority parent{"/d", 1, 2};
    RecoveryParentsSupplier parents =
        [&]() -> NativeDeckLifecycleResult<std::vector<NativeDeckParentAuthority>> {
        return std::vector<NativeDeckParentAuthority>{parent};
    };
    RecoveryAdmissionsSupplier admissions =
        [&]() -> NativeDeckLifecycleResult<std::vector<NativeDeckRecoveryParentAdmission>> {
        return std::vector<NativeDeckRecoveryParentAdmission>{
            NativeDeckRecoveryParentAdmission::make(
                parent, std::vector<NativeDeckPublicationReservation>{})};
    };
    EXPECT_EQ(recoveryParentAdmissionSnapshot(parents, admissions).error(),
              Failure::recovery("the deck recovery inventory was supplied twice"));
    EXPECT_TRUE(recoveryParentAdmissionSnapshot(nullptr, nullptr)->empty());
    auto bare = recoveryParentAdmissionSnapshot(parents, nullptr);
    ASSERT_EQ(bare->size(), 1u);
    EXPECT_TRUE((*bare)[0].hasUnknownMissingReservations);
    EXPECT_FALSE(
        (*recoveryParentAdmissionSnapshot(nullptr, admissions))[0].hasUnknownMissingReservations);
}

TEST(NativeDeckParent, LocksAreAppOwnedFilesHeldExclusively) {
    TempDir tmp;
    const std::string registry = (tmp / ".dudodozo-registry.json").string();
    const auto lockPath = tmp / ".dudodozo-registry.json.native-publication.lock";
    {
        auto lock = acquireRegistryLifecycleLock(registry);
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_EQ(std::filesystem::status(lockPath).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Another holder waits until the first lets go.
        std::atomic<bool> taken = false;
        std::thread second([&] {
            auto again = acquireRegistryLifecycleLock(registry);
            taken = again.has_value();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(taken);
        lock->release();
        second.join();
        EXPECT_TRUE(taken);
    }
    // A lock file of another mode is reset; one with a second link, another owner, or a link in
    // its place is refused.
    testing::setMode(lockPath, 0644);
    EXPECT_TRUE(acquireRegistryLifecycleLock(registry));
    EXPECT_EQ(std::filesystem::status(lockPath).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto refused =
        Failure::recovery("the registry-global publication lock is not one app-owned regular file");
    ASSERT_EQ(::link(lockPath.c_str(), (tmp / "second").c_str()), 0);
    EXPECT_EQ(acquireRegistryLifecycleLock(registry).error(), refused);
    std::filesystem::remove(tmp / "second");
    ASSERT_EQ(::chown(lockPath.c_str(), 1, 1), 0);
    EXPECT_EQ(acquireRegistryLifecycleLock(registry).error(), refused);
    std::filesystem::remove(lockPath);
    std::filesystem::create_symlink(tmp / "elsewhere", lockPath);
    EXPECT_TRUE(acquireRegistryLifecycleLock(registry).error().text.starts_with(
        "cannot open the registry-global publication lock: "));

    EXPECT_EQ(acquireRegistryLifecycleLock("/").error(),
              Failure::recovery("the native lifecycle registry lock path is invalid"));
    EXPECT_EQ(acquireRegistryLifecycleLock((tmp / "missing/registry.json").string()).error(),
              Failure::recovery("the native lifecycle registry directory is unavailable"));
    testing::makeFolder(tmp / "open", 0777);
    EXPECT_EQ(acquireRegistryLifecycleLock((tmp / "open/registry.json").string()).error(),
              Failure::recovery("the native lifecycle registry directory is not owner-controlled"));

    auto parent = testing::openTestParent(tmp.path());
    auto parentLock = acquireParentLock(parent);
    ASSERT_TRUE(parentLock);
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp / ".dudodozo-native-publication.lock"));

    bool ran = false;
    EXPECT_TRUE(withMissingRecoveryClaimDismissalLock((tmp / "registry.json").string(), [&] {
        ran = true;
        return NativeDeckLifecycleResult<void>();
    }));
    EXPECT_TRUE(ran);
    ran = false;
    EXPECT_FALSE(withMissingRecoveryClaimDismissalLock("/", [&] {
        ran = true;
        return NativeDeckLifecycleResult<void>();
    }));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace dudodozo

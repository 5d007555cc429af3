#include "deckservice/lifecycle/NativeManagedDemoLocation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using testing::TempDir;

NativeDeckRegistryEntry entry(std::string slug, std::string root, std::uint64_t inode = 5) {
    return {root, std::move(slug), root, "", 1, inode};
}

TEST(NativeManagedDemoLocation, InstalledSlotsAreTheManagedNamesInTheDecksRoot) {
    TempDir tmp;
    testing::makeFolder(tmp / "Decks", 0755);
    testing::makeFolder(tmp / "Other", 0755);
    const std::string root = (tmp / "Decks").string();
    auto installed = [&](std::string recorded) {
        return NativeManagedDemoLocation::installed(root, recorded);
    };
    EXPECT_EQ(installed(root + "/demo slideshow")->path, root + "/demo slideshow");
    EXPECT_EQ(installed(root + "/demo slideshow 99")->leaf(), "demo slideshow 99");
    for (const char* name : {"demo slideshow 1", "demo slideshow 02", "demo slideshow 100",
                             "Demo Slideshow", "demo slideshow x"})
        EXPECT_FALSE(installed(root + "/" + name)) << name;
    EXPECT_FALSE(installed((tmp / "Other/demo slideshow 99").string()));
    EXPECT_FALSE(NativeManagedDemoLocation::installed(root, std::nullopt));
    EXPECT_FALSE(NativeManagedDemoLocation::legacy((tmp / "missing").string()));
    EXPECT_EQ(NativeManagedDemoLocation::legacy(root)->path, root + "/starter");
}

TEST(NativeManagedDemoLocation, SameSlot) {
    TempDir tmp;
    testing::makeFolder(tmp / "Decks", 0755);
    std::filesystem::create_directory_symlink(tmp / "Decks", tmp / "link");
    const std::string expected = (tmp / "Decks/starter").string();
    EXPECT_TRUE(NativeManagedDemoLocation::sameSlot(expected, expected));
    EXPECT_TRUE(NativeManagedDemoLocation::sameSlot((tmp / "link/starter").string(), expected));
    EXPECT_FALSE(NativeManagedDemoLocation::sameSlot((tmp / "link/Starter").string(), expected));
    EXPECT_FALSE(
        NativeManagedDemoLocation::sameSlot((tmp / "Decks/../Decks/starter").string(), expected));
    EXPECT_FALSE(NativeManagedDemoLocation::sameSlot(expected + "/", expected));
    EXPECT_FALSE(NativeManagedDemoLocation::sameSlot("Decks/starter", expected));
    // The expected path itself holds even when its folder is gone.
    EXPECT_TRUE(NativeManagedDemoLocation::sameSlot("/gone/away/starter", "/gone/away/starter"));
}

TEST(NativeManagedDemoLocation, AcceptsOnlySnapshotsThatKeepTheSlotForTheDemo) {
    TempDir tmp;
    testing::makeFolder(tmp / "Decks", 0755);
    auto location = *NativeManagedDemoLocation::legacy((tmp / "Decks").string());
    NativeDeckRegistrySnapshot snapshot;
    snapshot.registryPath = "/r/registry.json";
    EXPECT_TRUE(location.accepts(snapshot));
    snapshot.entries = {entry("starter", location.path)};
    EXPECT_TRUE(location.accepts(snapshot));
    EXPECT_FALSE(
        location.accepts({snapshot.registryPath, {}, {entry("starter", "/elsewhere")}, {}}));
    EXPECT_FALSE(location.accepts({snapshot.registryPath, {}, {entry("team", location.path)}, {}}));
    NativeDeckRegistrySnapshot missing{
        snapshot.registryPath, {}, {}, {{"starter", "/elsewhere", "gone"}}};
    EXPECT_FALSE(location.accepts(missing));
    missing.unavailable = {{"other", location.path, "gone"}};
    EXPECT_FALSE(location.accepts(missing));
    missing.unavailable = {{"starter", location.path, "gone"}};
    EXPECT_TRUE(location.accepts(missing));

    // Following an earlier snapshot: the same registry, and the very same folder.
    NativeDeckRegistrySnapshot earlier = snapshot;
    EXPECT_TRUE(location.accepts(snapshot, earlier));
    NativeDeckRegistrySnapshot replaced = snapshot;
    replaced.entries = {entry("starter", location.path, 6)};
    EXPECT_FALSE(location.accepts(replaced, earlier));
    NativeDeckRegistrySnapshot otherFile = earlier;
    otherFile.registryPath = "/r/other.json";
    EXPECT_FALSE(location.accepts(snapshot, otherFile));
}

}  // namespace
}  // namespace dudodozo

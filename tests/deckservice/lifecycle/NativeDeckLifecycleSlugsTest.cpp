#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;
using testing::TempDir;

TEST(PublicationSlugs, CollisionForms) {
    EXPECT_EQ(collisionSlug("my-deck", 2), "my-deck-2");
    // 37 kept characters whose last is a dash lose the dash: 36 + "-12".
    std::string base = std::string(36, 'a') + "-" + "bbb";
    ASSERT_EQ(base.size(), 40u);
    EXPECT_EQ(collisionSlug(base, 12), std::string(36, 'a') + "-12");
    std::string opaque = "copy-" + std::string(32, 'f');
    EXPECT_EQ(collisionSlug(opaque, 2), "copy-" + std::string(32, 'f') + "-2");
    EXPECT_EQ(collisionSlug(opaque, 10001), "copy-" + std::string(29, 'f') + "-10001");
    EXPECT_EQ(collisionSlug("a", 7), "a-7");
}

TEST(PublicationSlugs, RegistryKeys) {
    EXPECT_EQ(availableSlug("deck", {}), "deck");
    EXPECT_EQ(availableSlug("deck", {"deck", "deck-2"}), "deck-3");
    std::set<std::string> all{"deck"};
    for (int n = 2; n <= 10001; ++n)
        all.insert(collisionSlug("deck", n));
    EXPECT_EQ(availableSlug("deck", all).error(),
              NativeDeckLifecycleFailure::registry(
                  "no free deterministic registry key remains for deck"));
}

TEST(PublicationSlugs, FolderNamesAvoidTheParentAndReservedDestinations) {
    TempDir tmp;
    testing::makeFolder(tmp / "deck", 0755);
    testing::writeFile(tmp / "deck-2", "a file");
    std::filesystem::create_symlink("nowhere", tmp / "deck-3");
    auto parent = testing::openTestParent(tmp.path());
    EXPECT_EQ(availablePublicationSlug("deck", parent, {}, {}), "deck-4");
    EXPECT_EQ(availablePublicationSlug("deck", parent, {"deck-4"}, {}), "deck-5");
    // A reserved destination blocks by its folded key, whatever the letter case.
    EXPECT_EQ(availablePublicationSlug("deck", parent, {}, {destinationKey("DECK-4")}), "deck-5");
    EXPECT_EQ(availablePublicationSlug("plan", parent, {}, {}), "plan");
    std::set<std::string> all{"plan"};
    for (int n = 2; n <= 10001; ++n)
        all.insert(collisionSlug("plan", n));
    EXPECT_EQ(availablePublicationSlug("plan", parent, all, {}).error(),
              NativeDeckLifecycleFailure::publication(
                  "no free deterministic deck name remains for plan"));
}

TEST(PublicationSlugs, DestinationKeysFoldCaseWidthAndComposition) {
    EXPECT_EQ(destinationKey("Deck"), destinationKey("deck"));
    EXPECT_EQ(destinationKey("\xEF\xBC\xA4"
                             "eck"),
              destinationKey("deck"));  // fullwidth D
    EXPECT_EQ(destinationKey("Caf\xC3\xA9"), destinationKey("cafe\xCC\x81"));
    EXPECT_NE(destinationKey("cafe"), destinationKey("caf\xC3\xA9"));
}

}  // namespace
}  // namespace dudodozo

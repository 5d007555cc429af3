#include "model/DudodozoLegacyDefaultsMigration.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/Defaults.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using platform::UserDefaults;
using testing::TempDir;

struct Suites {
    TempDir dir{"defaults"};
    std::unique_ptr<UserDefaults> target = *UserDefaults::inFolder(dir.str(), "target");
    std::unique_ptr<UserDefaults> legacy = *UserDefaults::inFolder(dir.str(), "legacy");
};

TEST(LegacyDefaultsMigration, CopiesOnlyTheKeptKeysThatAreMissing) {
    Suites s;
    (void)s.legacy->setString("kitRoot", "/old/kit");
    (void)s.legacy->setString("deck.lastSlug", "talk");
    (void)s.legacy->setBool("gitOfferShown", true);
    (void)s.legacy->setString("NSWindow Frame main", "0 0 10 10");
    (void)s.legacy->setString("NSWindowFrame main", "ignored");
    (void)s.legacy->setString("other", "ignored");
    (void)s.target->setBool("gitOfferShown", false);
    DudodozoLegacyDefaultsMigration::apply(*s.target, s.legacy.get(), false);
    EXPECT_EQ(s.target->getString("kitRoot"), "/old/kit");
    EXPECT_EQ(s.target->getString("deck.lastSlug"), "talk");
    EXPECT_EQ(s.target->getBool("gitOfferShown"), false);
    EXPECT_EQ(s.target->getString("NSWindow Frame main"), "0 0 10 10");
    EXPECT_FALSE(s.target->has("NSWindowFrame main"));
    EXPECT_FALSE(s.target->has("other"));
    EXPECT_EQ(s.target->getBool(DudodozoLegacyDefaultsMigration::completionKey), true);

    // Once done, a changed legacy suite is not looked at again.
    (void)s.target->remove("deck.lastSlug");
    DudodozoLegacyDefaultsMigration::apply(*s.target, s.legacy.get(), false);
    EXPECT_FALSE(s.target->has("deck.lastSlug"));
}

TEST(LegacyDefaultsMigration, AnOwnToolkitRootOrALockedRootKeepsTheLegacyOne) {
    Suites s;
    (void)s.legacy->setString("kitRoot", "/old/kit");
    (void)s.legacy->setString("deck.lastSlug", "talk");
    (void)s.target->setString("kitRoot", "/mine");
    DudodozoLegacyDefaultsMigration::apply(*s.target, s.legacy.get(), false);
    EXPECT_EQ(s.target->getString("kitRoot"), "/mine");
    EXPECT_FALSE(s.target->has("deck.lastSlug"));
    EXPECT_EQ(s.target->getBool(DudodozoLegacyDefaultsMigration::completionKey), true);

    Suites locked;
    (void)locked.legacy->setString("kitRoot", "/old/kit");
    (void)locked.legacy->setString("deck.lastSlug", "talk");
    DudodozoLegacyDefaultsMigration::apply(*locked.target, locked.legacy.get(), true);
    EXPECT_FALSE(locked.target->has("kitRoot"));
    EXPECT_EQ(locked.target->getString("deck.lastSlug"), "talk");

    Suites absent;
    DudodozoLegacyDefaultsMigration::apply(*absent.target, nullptr, false);
    EXPECT_EQ(absent.target->getBool(DudodozoLegacyDefaultsMigration::completionKey), true);
}

}  // namespace
}  // namespace dudodozo

#include <gtest/gtest.h>

#include <filesystem>

#include "install/DudodozoEarlierCopies.h"
#include "install/DudodozoFirstLaunch.h"
#include "install/DudodozoUpdateInstallation.h"
#include "platform/Json.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using Copy = DudodozoEarlierCopies::Copy;

TEST(UpdaterConfiguration, OnlyAnEnabledBuildIsRead) {
    auto read = [](const platform::Json& info) {
        return DudodozoUpdaterConfiguration::read(info, "/home/u");
    };
    for (const auto& disabled :
         {platform::Json::object(), platform::Json{{"DudodozoUpdaterEnabled", "YES"}},
          platform::Json{{"DudodozoUpdaterEnabled", false}}}) {
        auto r = read(disabled);
        ASSERT_TRUE(r) << disabled;
        EXPECT_FALSE(*r) << disabled;
    }
    auto noIdentity = read({{"DudodozoUpdaterEnabled", true}, {"CFBundleIdentifier", ""}});
    ASSERT_FALSE(noIdentity);
    EXPECT_EQ(noIdentity.error().reason, "updater app identity");
    auto test = read({{"DudodozoUpdaterEnabled", true},
                      {"CFBundleIdentifier", "x"},
                      {"DudodozoUpdateIsolatedTest", true}});
    ASSERT_FALSE(test);
    EXPECT_EQ(test.error().reason, "test transport in a public build");
    auto incomplete = read({{"DudodozoUpdaterEnabled", true}, {"CFBundleIdentifier", "x"}});
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().reason, "incomplete signed updater configuration");
}

TEST(UpdaterConfiguration, HttpsAddresses) {
    EXPECT_TRUE(DudodozoUpdaterConfiguration::https("https://example.com:8443/feed.xml?x=1"));
    for (const char* bad : {"http://example.com/", "https://user@example.com/",
                            "https://example.com/#f", "https:///path", "https://exa mple.com/"}) {
        EXPECT_FALSE(DudodozoUpdaterConfiguration::https(bad)) << bad;
    }
    EXPECT_FALSE(
        DudodozoUpdaterConfiguration::https("https://example.com/" + std::string(4100, 'a')));
}

TEST(EarlierCopiesWords, OlderCopiesAndKnownEditions) {
    Copy running{"/home/u/Applications/Corvantis.app", "eu.tovrik.dudodozo.mac.maplend", 600, "6"};
    Copy beta{"/home/u/Applications/Dudodozo Maplend Beta/Dudodozo Maplend.app",
              "eu.tovrik.dudodozo.mac.webllm.maplend-beta", 500, "5"};
    Copy other{"/srv/Corvantis.app", "eu.tovrik.dudodozo.mac.maplend", 300, "3"};
    Copy foreign{"/srv/Other.app", "com.example.other", 1, "1"};
    auto yes = [](const Copy&) { return true; };
    auto found =
        DudodozoEarlierCopies::stale(running, {foreign, other, beta, running}, "/home/u", yes);
    ASSERT_EQ(found, (std::vector<Copy>{beta, other}));
    auto words = DudodozoEarlierCopies::words(beta, running, "Corvantis", "/home/u");
    EXPECT_EQ(words.text.rfind("Your earlier Corvantis 5 is in Applications/Dudodozo Maplend Beta "
                               "in your home folder.",
                               0),
              0u);
    EXPECT_EQ(words.buttons, (std::vector<std::string>{"Move to Trash", "Not Now"}));
    EXPECT_EQ(DudodozoEarlierCopies::words(other, running, "Corvantis", "/home/u")
                  .text.rfind("An older copy, Corvantis 3, is in /srv.", 0),
              0u);
    EXPECT_EQ(DudodozoEarlierCopies::unasked(found, {DudodozoEarlierCopies::key(beta)}),
              std::vector<Copy>{other});
    EXPECT_TRUE(DudodozoEarlierCopies::stale(running, {beta}, "/home/u", [](const Copy&) {
                    return false;
                }).empty());
}

}  // namespace
}  // namespace dudodozo

namespace dudodozo {
namespace {

TEST(FirstRunPreparation, StagesTheSupportFolderOnceAndHonoursTheDrive) {
    testing::TempDir dir("firstrun");
    DudodozoFirstRun::Plan plan{dir.str() + "/support/corvantis",
                                dir.str() + "/Decks",
                                "/app",
                                "eu.tovrik.corvantis.mac",
                                {},
                                dir.str()};
    DudodozoFirstRun::newDeckRefusal() = [](const std::string&) {
        return std::optional<std::string>("No decks on that drive.");
    };
    auto refused = DudodozoFirstRun::prepare(plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (DudodozoFirstRun::Failure{DudodozoFirstRun::Failure::Kind::decksDrive,
                                         "No decks on that drive. Nothing was created."}));
    EXPECT_FALSE(std::filesystem::exists(plan.supportRoot));

    DudodozoFirstRun::newDeckRefusal() = [](const std::string&) {
        return std::optional<std::string>();
    };
    EXPECT_EQ(DudodozoFirstRun::prepare(plan), DudodozoFirstRun::Outcome::setUp);
    EXPECT_TRUE(std::filesystem::is_directory(plan.supportRoot + "/state"));
    EXPECT_EQ(DudodozoFirstRun::prepare(plan), DudodozoFirstRun::Outcome::alreadySetUp);
}

}  // namespace
}  // namespace dudodozo

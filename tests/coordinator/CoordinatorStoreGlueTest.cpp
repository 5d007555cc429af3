#include "coordinator/CoordinatorStoreGlue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempDir.h"

namespace dudodozo {
namespace {

using platform::Json;
using testing::TempDir;
using testing::writeText;

TEST(CoordinatorStoreGlue, CopiesLeaveOutTheStoresOwnEntries) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const std::string& out :
         {std::string("notes/.git/config"), std::string(".git"), std::string("feedback/open.md"),
          std::string(".dudodozo-receipts/x.json"), std::string(".dudodozo-runtime-syncing"),
          ".dudodozo-runtime-syncing.native-" + uuid, std::string(".DS_Store"),
          ".dudodozo-export-" + uuid + "-artifact.prepared.zip"}) {
        EXPECT_TRUE(CoordinatorNativeDeckCopyPlan::excluded(out, false)) << out;
    }
    for (const char* kept : {".dudodozo/feedback.json", "assets/.DS_Store", "deck.html"}) {
        EXPECT_FALSE(CoordinatorNativeDeckCopyPlan::excluded(kept, false)) << kept;
    }
    EXPECT_TRUE(CoordinatorNativeDeckCopyPlan::excluded("deck.html", true));
    EXPECT_FALSE(CoordinatorNativeDeckCopyPlan::excluded(".dudodozo/feedback.json", true));
}

TEST(CoordinatorStoreGlue, AutomaticCheckInFollowsTheDeckSettings) {
    TempDir deck;
    EXPECT_TRUE(CoordinatorCore::gitAuto(deck.str()));
    struct Case {
        const char* config;
        bool automatic;
    } cases[] = {{R"({"git": {"enabled": true}})", true},
                 {R"({"git": {"auto": false}})", false},
                 {R"({"git": {"auto": "no"}})", true},
                 {R"({"git": false})", true},
                 {"not json", true},
                 {"[]", true}};
    for (const auto& c : cases) {
        writeText(deck / "deck.config.json", c.config);
        EXPECT_EQ(CoordinatorCore::gitAuto(deck.str()), c.automatic) << c.config;
    }
}

TEST(CoordinatorStoreGlue, VersionPlanHelpers) {
    auto changed =
        CoordinatorCore::changedSlides({"a", "b", "c", "d"}, {{"a", "1"}, {"b", "2"}, {"d", "4"}},
                                       {{"a", "1"}, {"b", "x"}, {"c", "3"}, {"d", "4"}});
    EXPECT_EQ(changed, (std::vector<std::pair<int, std::string>>{{1, "b"}, {2, "c"}}));
    const Json table = {
        {"en", {{"label", "  English \n"}}}, {"de", {{"label", " \t "}}}, {"sk", "x"}};
    EXPECT_EQ(CoordinatorCore::languageLabel(table, "en"), "English");
    EXPECT_EQ(CoordinatorCore::languageLabel(table, "de"), "DE");
    EXPECT_EQ(CoordinatorCore::languageLabel(table, "sk"), "SK");
    EXPECT_EQ(CoordinatorCore::languageLabel(table, "pt-BR"), "PT-BR");
}

}  // namespace
}  // namespace dudodozo

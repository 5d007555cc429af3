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

TEST(CoordinatorStoreGlue, StoreOutcomesBecomeStoreResults) {
    FileStore::Outcome outcome;
    outcome.wrote = {"deck.html"};
    outcome.source = FileStore::SourceState::saved;
    outcome.history = FileStore::HistoryState::failed;
    outcome.historyReason = "reason";
    outcome.historyFailure =
        FileStore::HistoryFailure{"c", "m", std::string("r1"), std::string("leaf")};
    outcome.historyHead = "abc";
    auto r = ProductionCoordinatorStore::result(outcome);
    EXPECT_EQ(r.source, "saved");
    EXPECT_EQ(r.history, "failed");
    EXPECT_EQ(r.historyReason, "reason");
    EXPECT_EQ(r.historyFailure, (Json{{"code", "c"}, {"message", "m"}, {"receiptID", "r1"}}));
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

TEST(CoordinatorStoreGlue, RecoveryWaitsForAMovingServerPublication) {
    TempDir deck;
    writeText(deck / std::string(FileStore::journalName), "{}");
    writeText(deck / ".dudodozo-export-journal", "x");
    auto recovery = ProductionCoordinatorStore::recoverTransaction(deck.str(), std::nullopt);
    EXPECT_TRUE(recovery.found);
    EXPECT_FALSE(recovery.completed);
    EXPECT_EQ(recovery.error, "server publication recovery is pending: .dudodozo-export-journal");
    std::filesystem::create_directory(deck / ".dudodozo-source-journal");
    EXPECT_EQ(coordinatorPendingServerMovement(deck.str()), ".dudodozo-source-journal");

    TempDir clean;
    EXPECT_EQ(coordinatorPendingServerMovement(clean.str()), std::nullopt);
    EXPECT_EQ(coordinatorPendingServerMovement(clean.str() + "/missing"), ".dudodozo-receipts");
}

TEST(CoordinatorStoreGlue, ExportsPublishUnderTheFence) {
    TempDir deck;
    auto published = ProductionCoordinatorStore::withExportPublicationFence(
        deck.str(), []() -> std::expected<CoordinatorExportPublication, std::string> {
            CoordinatorExportPublication p;
            p.kind = CoordinatorExportPublication::Kind::published;
            p.published = CoordinatorPublishedExport{{}, std::string(64, 'a')};
            return p;
        });
    EXPECT_EQ(published.kind, CoordinatorExportPublication::Kind::published);
    auto failed = ProductionCoordinatorStore::withExportPublicationFence(
        deck.str(), []() -> std::expected<CoordinatorExportPublication, std::string> {
            return std::unexpected(std::string("artifact vanished"));
        });
    ASSERT_EQ(failed.kind, CoordinatorExportPublication::Kind::refused);
    EXPECT_EQ(failed.refused->description(),
              "[export-publication-failed] export publication fence refused: artifact vanished");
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

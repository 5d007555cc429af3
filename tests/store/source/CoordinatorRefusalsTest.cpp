#include "store/source/CoordinatorRefusals.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/DeckRuntimeFixture.h"
#include "store/source/CoordinatorNativeFingerprint.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using platform::Json;

TEST(CoordinatorRefusals, TheRefusalBodyFollowsTheStoredResult) {
    auto readOnly =
        CoordinatorCore::refusal("deck-read-only", 409, Json{{"userMessage", "mine"}, {"x", 1}},
                                 std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(readOnly.status, 409);
    EXPECT_EQ(readOnly.body.at("userMessage"),
              "This deck is open read-only: corvantis can\u2019t save changes to a deck on its "
              "drive. Copy it to this computer to edit it.");
    EXPECT_EQ(readOnly.body.at("x"), 1);
    EXPECT_EQ(readOnly.body.at("ok"), false);
    EXPECT_EQ(readOnly.body.at("source"), "refused");
    EXPECT_EQ(readOnly.body.at("history"), "disabled");
    EXPECT_EQ(readOnly.body.at("derived"), "failed");
    EXPECT_EQ(readOnly.body.at("agentTurnNotStarted"), true);
    EXPECT_TRUE(readOnly.wrote.empty());

    CoordinatorStoreResult stored;
    stored.wrote = {"deck.html"};
    stored.source = "refused";
    stored.history = "failed";
    stored.historyReason = "why";
    stored.historyFailure = Json{{"code", "c"}, {"message", "m"}};
    auto partial = CoordinatorCore::refusal("other-code", 422, Json{{"userMessage", "kept"}},
                                            stored, Json{{"action", "reload"}}, "detail text");
    EXPECT_FALSE(partial.body.contains("agentTurnNotStarted"));
    EXPECT_EQ(partial.body.at("userMessage"), "kept");
    EXPECT_EQ(partial.body.at("history"), "failed");
    EXPECT_EQ(partial.body.at("historyReason"), "why");
    EXPECT_EQ(partial.body.at("historyFailure").at("code"), "c");
    EXPECT_EQ(partial.body.at("recovery").at("action"), "reload");
    EXPECT_EQ(partial.body.at("detail"), "detail text");
    EXPECT_EQ(partial.wrote, (std::vector<std::string>{"deck.html"}));

    auto unavailable =
        CoordinatorCore::contentUnavailable("d", CoordinatorCore::ContentUnavailableCause::journal);
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_EQ(unavailable.body.at("error"), "content-journal-unavailable");
    EXPECT_EQ(unavailable.body.at("detail"), "d");

    auto residual = CoordinatorCore::residualRefusal("image-too-large", 413,
                                                     Json{{"history", "x"}, {"limit", 3}});
    EXPECT_EQ(residual.body, (Json{{"ok", false},
                                   {"error", "image-too-large"},
                                   {"source", "refused"},
                                   {"derived", "failed"},
                                   {"history", "x"},
                                   {"limit", 3}}));
}

TEST(CoordinatorRefusals, PasteRefusalsCarryTheBestDetail) {
    const std::string generic =
        "The slides and their media could not be prepared. Open both slideshows and try copying "
        "the slides again.";
    struct Case {
        CoordinatorCore::CorvantPasteError error;
        std::string detail;
    } cases[] = {
        {CoordinatorNativeDerivedFailure{"notes missing"}, "notes missing"},
        {CorvantSlideClipboard::Failure{"clipboard said"}, "clipboard said"},
        {CorvantSlideClipboard::Failure{std::nullopt}, generic},
        {CorvantFailure{"story said"}, "story said"},
        {platform::Error::other("anything"), generic},
    };
    for (const auto& c : cases) {
        auto response = CoordinatorCore::corvantPasteRefusal(c.error);
        EXPECT_EQ(response.status, 409);
        EXPECT_EQ(response.body.at("error"), "cvn-paste-media");
        EXPECT_EQ(response.body.at("pasteNotStarted"), true);
        EXPECT_EQ(response.body.at("detail"), c.detail);
    }
}

TEST(CoordinatorRefusals, FinalCoordinatesDependOnTheOperation) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    const std::string deck = testing::deckWithSlides({"a", "b"});
    const auto fp = *CoordinatorCore::fingerprint(deck, *context);
    auto note = CoordinatorCore::finalCoordinates(Json::object(), "note", Json{{"id", "a"}}, deck,
                                                  *context);
    EXPECT_EQ(note, Json::object());
    auto state =
        CoordinatorCore::finalCoordinates(Json::object(), "state", Json::object(), deck, *context);
    EXPECT_EQ(state.at("rev"), fp.revision);
    EXPECT_EQ(state.at("tokens").at("b"), fp.sectionTokens.at("b"));
    auto edit = CoordinatorCore::finalCoordinates(Json::object(), "edit", Json{{"id", "a"}}, deck,
                                                  *context);
    EXPECT_EQ(edit.at("token"), fp.sectionTokens.at("a"));
    auto unknown = CoordinatorCore::finalCoordinates(Json::object(), "edit", Json{{"id", "zz"}},
                                                     deck, *context);
    EXPECT_EQ(unknown, (Json{{"rev", fp.revision}}));

    const auto receipt = CoordinatorCore::receipt(
        Json{{"ok", true}}, CoordinatorStoreResult{{}, true, {}, "saved", "recorded", {}, {}},
        "saved");
    EXPECT_EQ(
        receipt,
        (Json{{"ok", true}, {"source", "saved"}, {"derived", "saved"}, {"history", "recorded"}}));
}

TEST(CoordinatorRefusals, BridgeOperationsAreAuthorisedBySlugAndSurface) {
    struct Case {
        std::string raw, claimed;
        std::optional<std::string> loaded, page;
        CoordinatorAuthorization expected;
    } cases[] = {
        {"deck/x/edit", "x", std::nullopt, "x", {"edit", true, std::nullopt}},
        {"/recent-undo", "x", "x", std::nullopt, {"recent-undo", true, std::nullopt}},
        {"delete",
         "x",
         "x",
         std::nullopt,
         {"delete", false, "op outside the bridge write surface"}},
        {"edit", "y", "x", "x", {"edit", false, "not the deck this shell loaded"}},
        {"edit",
         "x",
         std::nullopt,
         std::nullopt,
         {"edit", false, "not the deck this shell loaded"}},
        {"//", "x", "x", std::nullopt, {"//", false, "op outside the bridge write surface"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoordinatorCore::authorizeBridge(c.raw, c.claimed, c.loaded, c.page), c.expected)
            << c.raw;
    }
}

TEST(CoordinatorRefusals, PrivateFeedbackNeedsAGitThatKeepsItOut) {
    testing::TempDir deck;
    EXPECT_FALSE(CoordinatorCore::privateFeedbackGitRefusal(deck.str(), {"deck.html"}));
    testing::writeText(deck / ".git", "gitdir: nowhere\n");  // a git entry that proves nothing
    auto refusal =
        CoordinatorCore::privateFeedbackGitRefusal(deck.str(), {".dudodozo/feedback.json"});
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 409);
    EXPECT_EQ(refusal->body.at("error"), "feedback-private-git");
    EXPECT_EQ(refusal->body.at("source"), "refused");
    EXPECT_FALSE(refusal->body.at("detail").get<std::string>().empty());
}

TEST(CoordinatorRefusals, TheReceiptRootIsTheRealFolder) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "deck");
    auto authority = CoordinatorCore::captureReceiptRootAuthority((dir / "deck").string());
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->path, std::filesystem::canonical(dir / "deck").string());
    EXPECT_NE(authority->inode, 0u);
    EXPECT_FALSE(CoordinatorCore::captureReceiptRootAuthority((dir / "missing").string()));
    testing::writeText(dir / "file", "x");
    EXPECT_FALSE(CoordinatorCore::captureReceiptRootAuthority((dir / "file").string()));
}

}  // namespace
}  // namespace dudodozo

#include "coordinator/CoordinatorUnifiedInputs.h"
#include "coordinator/history/CoordinatorAgentMutation.h"

#include <gtest/gtest.h>

#include "store/DeckRuntimeFixture.h"
#include "store/source/CoordinatorNativeFingerprint.h"

namespace dudodozo {
namespace {

using platform::Json;
using State = DeckUnifiedHistoryAuthoredState;
using Replay = DeckTransactionReplayPathState;

CoordinatorCore::DeckFiles deckFiles(const std::string& deck) {
    CoordinatorCore::DeckFiles files;
    files.deckFile = "deck.html";
    files.deck = deck;
    files.notes = {{"en", "### A\n<!-- id: a -->\nsay: hi\n"}};
    files.noteFiles = {{"en", "presenter-notes-EN.md"}};
    files.languageTable = *platform::parseJson(
        R"({"en": {"label": "English", "file": "presenter-notes-EN.md", "fields": [{"key": "say", "label": "Say"}]}})");
    return files;
}

TEST(DeriveUnified, AppliesTheSurgeryAndMarksRemovedNotesAbsent) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    const auto files = deckFiles(testing::deckWithSlides({"a", "b"}));
    const std::string edited = testing::deckWithSlides({"b", "a"});
    auto result =
        CoordinatorCore::deriveUnified(files,
                                       {{"deck.html", State::file(platform::toBytes(edited))},
                                        {"presenter-notes-EN.md", State::absent()}},
                                       *context);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->outcome.succeeded);
    const auto& states = *result->outcome.succeeded;
    EXPECT_TRUE(states.at("presenter-notes-EN.md").isAbsent());
    EXPECT_TRUE(states.at("notes-en.js").isAbsent());
    EXPECT_FALSE(states.at("deck-presented.html").isAbsent());
    EXPECT_EQ(result->deck, platform::toString(*states.at("deck.html").bytes));
    EXPECT_NE(result->deck.find("data-id=\"b\"><h1>b</h1><div class=\"foot\">Talk <span>1</span>"),
              std::string::npos);

    EXPECT_FALSE(CoordinatorCore::deriveUnified(files, {{"deck.html", State::absent()}}, *context));
    EXPECT_FALSE(CoordinatorCore::deriveUnified(files, {{"hidden-slides.js", State::file({0xff})}},
                                                *context));

    auto failed = CoordinatorCore::deriveUnified(
        files, {{"deck.html", State::file(platform::toBytes("<p/>"))}}, *context);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->outcome.failed);
    EXPECT_EQ(failed->outcome.failed->detail, "presented HTML refused: no-slides");
    EXPECT_EQ(failed->deck, "<p/>");
    EXPECT_EQ(failed->failure->code, "presented-no-slides");

    auto precomputed = CoordinatorCore::deriveUnified(files, {}, *context,
                                                      std::make_pair(std::nullopt, std::nullopt));
    ASSERT_TRUE(precomputed && precomputed->outcome.failed);
    EXPECT_EQ(precomputed->outcome.failed->detail, "derived planning failed");
}

TEST(ProjectionInputs, TheSectionIndexIsCheckedAgainstTheText) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    const std::string deck = "<p>caf\u00e9 \U0001F600</p>\n" + testing::deckWithSlides({"a", "b"});
    auto index = CoordinatorCore::unifiedProjectionSectionIndex(deck, *context);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*(*context).evaluate("typeof __COORDINATOR_SECTION_INDEX_TEXT__")->toString(),
              "undefined");

    struct Case {
        const char* what;
        const char* patch;
    } cases[] = {
        {"out of order",
         "var f=Dudodozo.sectionIndex;Dudodozo.sectionIndex=function(t){var "
         "r=f(t);r.sections.reverse();return r;};"},
        {"html differs",
         "var f=Dudodozo.sectionIndex;Dudodozo.sectionIndex=function(t){var "
         "r=f(t);r.sections[0].html+=' ';return r;};"},
        {"UTF-8 offsets",
         "var f=Dudodozo.sectionIndex;Dudodozo.sectionIndex=function(t){var "
         "r=f(t);r.sections.forEach(function(s){"
         "s.start+=3;s.end+=3;});return r;};"},
        {"refused", "Dudodozo.sectionIndex=function(){return {err:'x'};};"},
    };
    for (const auto& c : cases) {
        auto patched = testing::loadDeckRuntime();
        ASSERT_TRUE(patched->evaluate(std::string(c.patch) + "0"));
        EXPECT_FALSE(CoordinatorCore::unifiedProjectionSectionIndex(deck, *patched)) << c.what;
        auto refusal =
            CoordinatorCore::unifiedProjectionShapeRefusal(deck, std::nullopt, *patched, true);
        ASSERT_TRUE(refusal) << c.what;
        EXPECT_EQ(refusal->status, 422);
        EXPECT_EQ(refusal->body.at("error"), "writer-projection-content-unsupported");
        EXPECT_NE(
            refusal->body.at("userMessage").get<std::string>().find("such as an embedded script"),
            std::string::npos);
    }
    const std::string scripted =
        "<section class=\"slide\" data-id=\"a\"><script>x()</script></section>";
    EXPECT_TRUE(
        CoordinatorCore::unifiedProjectionShapeRefusal(scripted, std::nullopt, *context, false));
}

TEST(ProjectionInputs, ShapeChecksOfAWritesOutputs) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    const auto files = deckFiles(testing::deckWithSlides({"a", "b"}));
    auto check = [&](std::map<std::string, std::optional<platform::Bytes>> outputs) {
        auto refusal = CoordinatorCore::unifiedProjectionShapeRefusal(files, outputs, *context);
        return refusal ? refusal->body.at("userMessage").get<std::string>()
                       : std::string("admitted");
    };
    EXPECT_EQ(check({}), "admitted");
    EXPECT_EQ(check({{"deck.html", platform::toBytes(testing::deckWithSlides({"b", "a"}))},
                     {"hidden-slides.js", std::nullopt}}),
              "admitted");
    EXPECT_TRUE(
        check({{"deck.html", platform::Bytes{0xff}}}).starts_with("This edit contains text"));
    EXPECT_TRUE(
        check({{"deck.html", std::nullopt}}).starts_with("This edit would remove the deck file."));
    EXPECT_TRUE(check({{"presenter-notes-EN.md",
                        platform::toBytes("### A\n<!-- id: a -->\n<!-- id: b -->")}})
                    .starts_with("This edit would make the speaker notes unreadable"));
    EXPECT_EQ(
        check({{"hidden-slides.js", platform::toBytes("DECK_HIDDEN = [f()];")}}).substr(0, 42),
        "corvantis cannot safely read this deck\u2019s");
}

TEST(ProjectionInputs, AuthoredStateReviewBlocksAndHead) {
    const auto files = deckFiles("deck");
    auto state = CoordinatorCore::unifiedProjectionAuthoredState(
        files, "final",
        std::vector<DeckTransactionReplayPath>{
            {"review.md", Replay::file(platform::toBytes("r"), 0644)},
            {"presenter-notes-EN.md", Replay::absent()},
            {"assets/p.png", Replay::file(platform::Bytes{0xff}, 0644)},
            {"other.txt", Replay::file(platform::toBytes("x"), 0644)}});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->deck, "final");
    EXPECT_EQ(state->review, "r");
    EXPECT_EQ(state->notes.at("en"), std::nullopt);
    EXPECT_FALSE(CoordinatorCore::unifiedProjectionAuthoredState(
        files, "final",
        std::vector<DeckTransactionReplayPath>{
            {"hidden-slides.js", Replay::file(platform::Bytes{0xff}, 0644)}}));

    const std::string review = "intro\n## First\nid: `s1`\ntext\n##\tSecond\nid: `s2`  \n";
    auto blocks = CoordinatorCore::unifiedProjectionReviewBlocks(review);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(blocks->at("s1"), "## First\nid: `s1`\ntext\n");
    EXPECT_EQ(blocks->at("s2"), "##\tSecond\nid: `s2`  \n");
    EXPECT_EQ(CoordinatorCore::unifiedProjectionReviewBlocks(std::nullopt)->size(), 0u);
    EXPECT_FALSE(CoordinatorCore::unifiedProjectionReviewBlocks("## A\nid: `a`\n## B\n"));
    EXPECT_FALSE(CoordinatorCore::unifiedProjectionReviewBlocks("## A\nid: `a`\n## B\nid: `a`\n"));

    auto context = testing::loadDeckRuntime();
    const std::string before =
        "<title>Old</title><style>a{}</style>" + testing::deckWithSlides({"a"});
    const std::string after =
        "<title>New  Title</title><style>a{}</style>" + testing::deckWithSlides({"a"});
    EXPECT_EQ(CoordinatorCore::unifiedProjectionDeckHead(before, after, false, *context),
              (CoordinatorCore::UnifiedProjectionDeckHead{std::nullopt, "New Title"}));
    EXPECT_EQ(CoordinatorCore::unifiedProjectionDeckHead(after, after, true, *context),
              (CoordinatorCore::UnifiedProjectionDeckHead{"a{}", "New Title"}));
    ASSERT_TRUE(
        context->evaluate("Dudodozo.deckTitleOf = function () { throw new Error('x'); }; 0"));
    EXPECT_EQ(
        CoordinatorCore::unifiedProjectionDeckHead(after, after, false, *context),
        CoordinatorCore::UnifiedProjectionDeckHead{});  // identical texts: the runtime is not asked
}

TEST(ProjectionInputs, NoteHashesFailuresAndReorders) {
    auto context = testing::loadDeckRuntime();
    auto hashes = CoordinatorCore::producingNoteBlockHashes(
        Json{{"presenterNoteRecords",
              Json::array({Json{{"stableID", "a"}, {"language", "en"}, {"markdown", "x"}},
                           Json{{"stableID", "b"}, {"language", "en"}}, Json{{"stableID", "c"}},
                           Json(3)})}},
        *context);
    EXPECT_EQ(hashes, (std::map<std::string, std::string>{
                          {"a:en", CoordinatorNativeFingerprint::token("x")},
                          {"b:en", CoordinatorNativeFingerprint::token("")}}));

    auto [body, wrote] = CoordinatorCore::unifiedProjectionFailure(
        Json{{"x", 1}}, std::string(500, 'd') + "END", {"b", "a", "b"});
    EXPECT_EQ(wrote, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(body.at("detail").get<std::string>().size(), 400u);
    EXPECT_TRUE(body.at("detail").get<std::string>().ends_with("END"));
    EXPECT_EQ(body.at("error"), "writer-projection-unavailable");
    EXPECT_EQ(body.at("recovery"), (Json{{"action", "exact-same-deck-readoption"}}));
    EXPECT_EQ(body.at("source"), "saved");

    auto change = [](Json operations) {
        return Json{{"gesture", "agent-mutation"},
                    {"agentMutation", {{"kind", "change"}, {"operations", operations}}}};
    };
    EXPECT_TRUE(CoordinatorCore::agentChangeReorders(
        change(Json::array({Json{{"kind", "edit-slide"}}, Json{{"kind", "move-slides"}}}))));
    EXPECT_FALSE(
        CoordinatorCore::agentChangeReorders(change(Json::array({Json{{"kind", "edit-slide"}}}))));
    EXPECT_FALSE(CoordinatorCore::agentChangeReorders(
        Json{{"gesture", "agent-mutation"}, {"agentMutation", {{"kind", "insert"}}}}));
}

}  // namespace
}  // namespace dudodozo

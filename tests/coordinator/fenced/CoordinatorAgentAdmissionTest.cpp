// The checks of an AI agent's change before anything is written: speaker-note field labels,
// look-only words and attached pictures.
#include "coordinator/fenced/CoordinatorAgentAdmission.h"

#include <gtest/gtest.h>

#include "coordinator/history/CoordinatorAgentMutation.h"

namespace dudodozo::CoordinatorCore {
namespace {

using platform::Json;

const Json kTable = Json::parse(
    R"({"en": {"file": "presenter-notes-EN.md", "fields": [{"label": "Say"}, {"label": "Show"}, {}]}})");

Json notesChange(const Json& notes) {
    return Json{
        {"gesture", "agent-mutation"},
        {"agentMutation", {{"kind", "change"}, {"operations", Json::array({{{"notes", notes}}})}}}};
}

TEST(AgentNoteFields, LabelsMustBeOfferedOnceEach) {
    const std::string detail =
        "These speaker notes could not be saved. Ask the agent to read the notes again and use "
        "the field labels shown there.";
    const struct {
        const char* name;
        Json body;
        std::optional<std::string> detail;  // "" for a refusal without detail; none passes
    } cases[] = {
        {"offered labels",
         notesChange(Json::parse(
             R"([{"language": "en", "lines": [{"label": "Say"}, {"label": "Show"}]}])")),
         std::nullopt},
        {"a label used twice",
         notesChange(
             Json::parse(R"([{"language": "en", "lines": [{"label": "Say"}, {"label": "Say"}]}])")),
         detail},
        {"a label not offered",
         notesChange(Json::parse(R"([{"language": "en", "lines": [{"label": "Hum"}]}])")), detail},
        {"a line without a label",
         notesChange(Json::parse(R"([{"language": "en", "lines": [{}]}])")), detail},
        {"a language the table lacks",
         notesChange(Json::parse(R"([{"language": "fr", "lines": []}])")), ""},
        {"notes that are not a list of objects", notesChange(Json::parse(R"(["x"])")), ""},
        {"a change without operations", Json{{"agentMutation", {{"kind", "change"}}}},
         std::nullopt},
        {"a single write-notes mutation",
         Json{{"agentMutation",
               Json::parse(
                   R"({"kind": "write-notes", "language": "en", "lines": [{"label": "Nope"}]})")}},
         detail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = agentNoteFieldsRefusal(c.body, kTable);
        ASSERT_EQ(refused.has_value(), c.detail.has_value());
        if (!refused) continue;
        EXPECT_EQ(refused->status, 422);
        EXPECT_EQ(refused->body["error"], "agent-note-fields");
        if (c.detail->empty()) {
            EXPECT_FALSE(refused->body.contains("detail"));
        } else {
            EXPECT_EQ(refused->body["detail"], *c.detail);
        }
    }
}

class LookOnly : public ::testing::Test {
  protected:
    void TearDown() override { setLookOnlyWords(nullptr); }
    DeckFiles files() {
        DeckFiles files;
        files.deck = "<p>one two</p>";
        files.deckFile = "deck.html";
        files.noteFiles = {{"en", "presenter-notes-EN.md"}};
        files.notes = {{"en", "notes"}};
        return files;
    }
    const Json body{{"gesture", "agent-mutation"}, {"wordsKept", true}};
};

TEST_F(LookOnly, AChangeOfFiveWordsNamesThreeAndCountsTheRest) {
    std::map<std::string, std::string> seenAfter;
    setLookOnlyWords([&](const std::string&, const std::string& after,
                         const std::map<std::string, std::string>&,
                         const std::map<std::string, std::string>& notesAfter) {
        seenAfter = notesAfter;
        return after == "<p>one two</p>" ? std::vector<std::string>{}
                                         : std::vector<std::string>{"a", "b", "c", "d", "e"};
    });
    EXPECT_FALSE(lookOnlyRefusal(body, files(), {}, {}));
    auto refused =
        lookOnlyRefusal(body, files(), {{"deck.html", "<p>uno</p>"}}, {"presenter-notes-EN.md"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->body["error"], "look-only-words");
    EXPECT_EQ(refused->body["agentDetail"],
              "This change alters words (a, b, c and 2 more), and this chat changes the look "
              "only. Nothing was written.");
    EXPECT_EQ(refused->body["lookOnlyChanged"].size(), 5u);
    EXPECT_EQ(seenAfter.at("en"), "");  // the deleted notes file reads as empty
    // Without the flag nothing is compared.
    EXPECT_FALSE(lookOnlyRefusal(Json{{"gesture", "agent-mutation"}}, files(),
                                 {{"deck.html", "<p>uno</p>"}}, {}));
}

TEST_F(LookOnly, WithoutAComparisonTheChangeIsRefused) {
    auto refused = lookOnlyRefusal(body, files(), {}, {});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body["error"], "look-only-unavailable");
}

TEST(AgentAssets, EveryPictureIsShownAndEverySVGIsInTheCheckedForm) {
    auto withAssets = [](const Json& assets, const std::string& html) {
        return Json{{"agentMutation", {{"kind", "replace-slide"}, {"html", html}}},
                    {"agentAssets", assets}};
    };
    std::map<std::string, std::string> names;
    EXPECT_EQ(agentAssetProblem(withAssets(Json{{"assets/b.png", "AA=="}, {"assets/a.png", "AA=="}},
                                           "<p>none</p>"),
                                names),
              "The picture assets/a.png, assets/b.png is not shown by any slide in this change. "
              "Add the slide that shows it, or leave the picture out. Nothing was written.");
    names.clear();
    EXPECT_EQ(
        agentAssetProblem(
            withAssets(Json{{"assets/x.SVG", "PHN2Zz4="}}, "<img src=\"assets/x.SVG\">"), names),
        "The SVG picture assets/x.SVG is not in the form corvantis checked. Nothing was "
        "written.");
    names.clear();
    EXPECT_EQ(agentAssetProblem(Json{{"agentAssets", Json::array()}}, names),
              "The attached images are unreadable.");
    names.clear();
    EXPECT_FALSE(agentAssetProblem(
        withAssets(Json{{"assets/a.png", "AA=="}}, "<img src=\"assets/a.png\">"), names));
    EXPECT_EQ(names.size(), 1u);
}

}  // namespace
}  // namespace dudodozo::CoordinatorCore

#include "store/source/CoordinatorDerivedOutputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/Json.h"
#include "store/DeckRuntimeFixture.h"

namespace dudodozo {
namespace {

using platform::Json;

const Json kLangs = *platform::parseJson(R"({
  "_comment": {"label": "not a language"},
  "en": {"label": "English", "file": "presenter-notes-EN.md", "fields": [{"key": "say", "label": "Say"}]},
  "de": {"label": "Deutsch", "file": "presenter-notes-DE.md", "fields": []}})");

const std::map<std::string, std::string> kNoteFiles = {{"en", "presenter-notes-EN.md"},
                                                       {"de", "presenter-notes-DE.md"}};

// Footers numbered wrongly on purpose: derivation renumbers them.
const std::string kDeck =
    "<html><body>\n"
    "<section class=\"slide\" data-id=\"a\"><h1>A</h1><div "
    "class=\"foot\"><span>7</span></div></section>\n"
    "<section class=\"slide\" data-id=\"b\"><h1>B</h1><div "
    "class=\"foot\"><span>N/M</span></div></section>\n"
    "</body></html>\n";

const std::string kNotes =
    "# Presenter notes (EN)\n\n"
    "### Second\n<!-- id: b -->\nsay: hello b\n"
    "### First\n<!-- id: a -->\nsay: hello a\n";

TEST(Derive, DerivesEveryOutputFromTheAuthoredFiles) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    auto plan = CoordinatorCore::derive("deck.html", kDeck, "window.DECK_HIDDEN = ['b'];",
                                        {{"en", kNotes}, {"de", std::nullopt}}, kNoteFiles, kLangs,
                                        {}, *context);
    ASSERT_TRUE(plan) << plan.error().code << ": " << plan.error().message;
    std::set<std::string> paths;
    for (const auto& [path, text] : plan->files)
        paths.insert(path);
    EXPECT_EQ(paths, (std::set<std::string>{"deck.html", "deck-presented.html",
                                            "presenter-notes-EN.md", "notes-en.js"}));
    EXPECT_EQ(plan->deck, plan->files.at("deck.html"));
    EXPECT_NE(plan->deck.find("<span>1</span>"), std::string::npos);
    EXPECT_NE(plan->deck.find("<span>2</span>"), std::string::npos);
    const std::string& presented = plan->files.at("deck-presented.html");
    EXPECT_NE(presented.find("data-id=\"a\""), std::string::npos);
    EXPECT_EQ(presented.find("data-id=\"b\""), std::string::npos);
    const std::string& notes = plan->files.at("presenter-notes-EN.md");
    EXPECT_LT(notes.find("id: a"), notes.find("id: b"));
    EXPECT_TRUE(notes.starts_with("# Presenter notes (EN)\n\n### First"));
    EXPECT_NE(plan->files.at("notes-en.js").find("\"hello a\""), std::string::npos);
}

TEST(Derive, OverridesWinOverTheGivenTexts) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    auto plan = CoordinatorCore::derive(
        "deck.html", "<p>stale</p>", std::nullopt, {{"en", std::nullopt}}, kNoteFiles, kLangs,
        {{"deck.html", kDeck}, {"presenter-notes-DE.md", "### A\n<!-- id: a -->\nhallo\n"}},
        *context);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_TRUE(plan->files.contains("notes-de.js"));
    EXPECT_FALSE(plan->files.contains("notes-en.js"));
    EXPECT_NE(plan->deck.find("data-id=\"b\""), std::string::npos);
}

TEST(Derive, ReportsEachFailureOfThePipeline) {
    struct Case {
        const char* patch;  // evaluated in the runtime's context before deriving
        std::string deck;
        std::optional<std::string> hidden;
        const char* code;
        const char* message;
    } cases[] = {
        {"", kDeck + kDeck, std::nullopt, "presented-duplicate-slide-id",
         "presented HTML refused: duplicate-slide-id (slide 3) id=a"},
        {"", kDeck, "DECK_HIDDEN = f();", "presented-hidden-unreadable",
         "presented HTML refused: hidden-unreadable"},
        {"Dudodozo.renumber = function (t) { var n = 0; return {get text() { return ++n < 4 ? t : "
         "undefined; }}; };",
         kDeck, std::nullopt, "pipeline-eval", "derived runner returned an incomplete plan"},
        {"Dudodozo.buildPresented = function () { return {}; };", kDeck, std::nullopt,
         "pipeline-incomplete", "derived runner omitted a required output"},
        {"Dudodozo.sectionsOf = function () { throw new TypeError('no sections'); };", kDeck,
         std::nullopt, "pipeline-eval", "no sections"},
        {"Dudodozo.sectionsOf = function () { throw 42; };", kDeck, std::nullopt, "pipeline-eval",
         "42"},
        {"", "caf\xe9", std::nullopt, "pipeline-encoding", "could not encode derived inputs"},
    };
    for (const auto& c : cases) {
        auto context = testing::loadDeckRuntime();
        ASSERT_TRUE(context);
        ASSERT_TRUE(context->evaluate(std::string(c.patch) + " 0"));
        auto plan =
            CoordinatorCore::derive("deck.html", c.deck, c.hidden, {}, {}, kLangs, {}, *context);
        ASSERT_FALSE(plan) << c.patch << c.deck;
        EXPECT_EQ(plan.error().code, c.code);
        EXPECT_EQ(plan.error().message, c.message);
    }
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context->evaluate("JSON.stringify = function () { return 'x'; }; 0"));
    auto broken =
        CoordinatorCore::derive("deck.html", kDeck, std::nullopt, {}, {}, kLangs, {}, *context);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "derived runner did not return JSON");
}

TEST(PlanNativeDerived, KeepsTheReleasesAuthoredBytes) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    const Json langs = *platform::parseJson(
        R"({"en": {"label": "English", "file": "presenter-notes-EN.md", "fields": []}})");
    std::map<std::string, platform::Bytes> release = {
        {"deck.html", platform::toBytes(kDeck)},
        {"presenter-notes-EN.md", platform::toBytes(kNotes)},
        {"hidden-slides.js", platform::toBytes("DECK_HIDDEN = [];")},
        {"assets/logo.png", platform::Bytes{0x89, 0xff}},
    };
    auto files = CoordinatorCore::planNativeDerived(release, "deck.html", *context, langs);
    ASSERT_TRUE(files) << files.error().description();
    EXPECT_EQ(files->at("deck.html"), release.at("deck.html"));  // not the renumbered text
    EXPECT_EQ(files->at("presenter-notes-EN.md"), release.at("presenter-notes-EN.md"));
    EXPECT_EQ(files->at("hidden-slides.js"), release.at("hidden-slides.js"));
    EXPECT_TRUE(files->contains("deck-presented.html"));
    EXPECT_TRUE(files->contains("notes-en.js"));
    EXPECT_FALSE(files->contains("assets/logo.png"));

    struct Case {
        std::function<void(std::map<std::string, platform::Bytes>&)> change;
        std::string reason;
    } cases[] = {
        {[](auto& r) { r.erase("deck.html"); },
         "the release-owned deck source is missing or not UTF-8"},
        {[](auto& r) { r["deck.html"] = {0xff}; },
         "the release-owned deck source is missing or not UTF-8"},
        {[](auto& r) { r.erase("presenter-notes-EN.md"); },
         "release-owned notes are missing or not UTF-8 for en"},
        {[](auto& r) { r["hidden-slides.js"] = {0xff}; },
         "release-owned hidden state is not UTF-8"},
        {[](auto& r) { r["deck.html"] = platform::toBytes("<p>no slides</p>"); },
         "[presented-no-slides] presented HTML refused: no-slides"},
    };
    for (const auto& c : cases) {
        auto changed = release;
        c.change(changed);
        auto result = CoordinatorCore::planNativeDerived(changed, "deck.html", *context, langs);
        ASSERT_FALSE(result) << c.reason;
        EXPECT_EQ(result.error().reason, c.reason);
    }
    EXPECT_EQ(CoordinatorNativeDerivedFailure{"x"}.description(),
              "[native-derived-initialization-refused] x");
}

const std::filesystem::path kStarter =
    std::filesystem::path(CORVANTIS_SOURCE_DIR) / "toolkit/starter";

// The language table the toolkit ships with its deck template.
Json shippedLanguages() {
    return *platform::parseJson(testing::readText(std::filesystem::path(CORVANTIS_SOURCE_DIR) /
                                                  "toolkit/template/deck-langs.json"));
}

// The deck every installation starts with plans natively: its Slovak notes hold characters above
// U+00FF, which put the whole planning input beyond Latin-1.
TEST(PlanNativeDerived, PlansTheShippedStarterDeck) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    const Json langs = shippedLanguages();
    std::map<std::string, platform::Bytes> release;
    for (const char* name :
         {"deck.html", "presenter-notes-EN.md", "presenter-notes-SK.md", "hidden-slides.js"}) {
        release[name] = platform::toBytes(testing::readText(kStarter / name));
    }
    auto files = CoordinatorCore::planNativeDerived(release, "deck.html", *context, langs);
    ASSERT_TRUE(files) << files.error().description();
    // Every slide the deck declares is presented, and the notes follow the deck's order.
    const std::string deck = platform::toString(release.at("deck.html"));
    const std::string presented = platform::toString(files->at("deck-presented.html"));
    // Each data-id="..." attribute of the deck, in order (std::regex draws a false
    // maybe-uninitialized warning from g++ 12).
    const std::string attribute = "data-id=\"";
    Json order = Json::array();
    for (std::size_t at = deck.find(attribute); at != std::string::npos;
         at = deck.find(attribute, at + 1)) {
        const std::size_t end = deck.find('"', at + attribute.size());
        if (end == std::string::npos || end == at + attribute.size()) continue;
        const std::string whole = deck.substr(at, end + 1 - at);
        order.push_back(deck.substr(at + attribute.size(), end - at - attribute.size()));
        EXPECT_NE(presented.find(whole), std::string::npos) << whole;
    }
    ASSERT_GE(order.size(), 3u);
    const std::string notes = platform::toString(files->at("notes-sk.js"));
    EXPECT_NE(notes.find("\"label\":\"Sloven\u010dina\""), std::string::npos) << notes;
    EXPECT_NE(notes.find("\"order\":" + order.dump()), std::string::npos) << notes;
    // The pages get a note for every slide in both languages.
    for (const char* script : {"notes-en.js", "notes-sk.js"}) {
        const std::string text = platform::toString(files->at(script));
        for (const auto& id : order)
            EXPECT_NE(text.find("\"" + id.get<std::string>() + "\":{\"notes\":\""),
                      std::string::npos)
                << script << ": " << id << "\n"
                << text;
    }
}

// The starter's notes files are in the notes format the runtime reads: each language's file holds
// exactly one block for every slide of the deck, under that slide's id and in deck order, whose
// note is the language's declared field with the text alone (no field label left in it).
TEST(PlanNativeDerived, TheShippedStarterNotesHoldOneBlockPerSlide) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    const std::string deck = testing::readText(kStarter / "deck.html");
    auto ids = context->callJSON("Dudodozo.sectionsOf", {deck});
    ASSERT_TRUE(ids) << ids.error().message;
    ASSERT_EQ(*ids, Json::array({"welcome", "slides", "notes", "practice-draft"}));

    const Json langs = shippedLanguages();
    std::set<std::string> codes;
    for (const auto& [code, entry] : langs.items()) {
        if (code.starts_with("_")) continue;
        codes.insert(code);
        SCOPED_TRACE(code);
        const Json& fields = entry.at("fields");
        ASSERT_EQ(fields.size(), 1u);
        const std::string key = fields[0].at("key").get<std::string>();
        const std::string label = fields[0].at("label").get<std::string>();
        const std::string md = testing::readText(kStarter / entry.at("file").get<std::string>());

        // Object keys in the runtime's own order, which the derived notes follow.
        ASSERT_TRUE(context->setGlobal("__NOTES__", Json(md)));
        ASSERT_TRUE(context->setGlobal("__FIELDS__", fields));
        auto parsedIDs = context->evaluate(
            "JSON.stringify(Object.keys(Dudodozo.parseNotes(__NOTES__, __FIELDS__).notes))");
        ASSERT_TRUE(parsedIDs);
        EXPECT_EQ(*platform::parseJson(parsedIDs->toString().value()), *ids);

        auto parsed = context->callJSON("Dudodozo.parseNotes", {md, fields});
        ASSERT_TRUE(parsed) << parsed.error().message;
        for (const auto& id : *ids) {
            SCOPED_TRACE(id.get<std::string>());
            const Json& note = parsed->at("notes").at(id.get<std::string>());
            ASSERT_EQ(note.size(), 1u) << note;
            const std::string text = note.at(key).get<std::string>();
            EXPECT_FALSE(text.empty());
            for (const char* leaked : {"**", "<!--", "###", "\n"})
                EXPECT_EQ(text.find(leaked), std::string::npos) << leaked << " in " << text;
            // One block per slide: the runtime can tell them apart, and the block is the form
            // the application writes for a slide.
            auto block = context->callJSON("Dudodozo.noteBlockOf", {md, id});
            ASSERT_TRUE(block && block->is_string()) << "no single block";
            const std::string head =
                "<!-- id: " + id.get<std::string>() + " -->\n**" + label + ":** " + text + "\n";
            EXPECT_NE(block->get<std::string>().find(head), std::string::npos) << *block;
        }
    }
    EXPECT_EQ(codes, (std::set<std::string>{"en", "sk"}));
}

}  // namespace
}  // namespace dudodozo

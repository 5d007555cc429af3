#include "store/source/DeckLanguageTable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempDir.h"

namespace dudodozo {
namespace {

using testing::TempDir;
using testing::writeText;

CoordinatorCore::LanguageTableResult validate(const std::string& json,
                                              std::optional<std::string> root = std::nullopt) {
    return CoordinatorCore::validateLanguageTable(platform::asBytes(json), root);
}

TEST(LanguageTable, AcceptsAValidTableAndKeepsEveryMember) {
    const std::string table =
        R"({"_note": "made by hand", "en": {"label": "English", "file": "presenter-notes-EN.md",
            "fields": [], "extra": 1}, "de": {"label": "Deutsch", "file": "notes/de.md",
            "fields": [{"key": "say", "label": "Say"}]}})";
    TempDir deck;
    auto result = validate(table, deck.str());  // no notes file on disk: still valid
    ASSERT_TRUE(result.table) << *result.failure;
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(result.table->at("_note"), "made by hand");
}

TEST(LanguageTable, NamesTheFirstProblem) {
    struct Case {
        const char* json;
        const char* failure;
    } cases[] = {
        {"[1]", "deck-langs.json is not a JSON object"},
        {"{", "deck-langs.json is not a JSON object"},
        {R"({"../x": {}})", "unsafe language code ../x"},
        {R"({"": {}})", "unsafe language code "},
        {R"({"en": "English"})", "invalid language entry en"},
        {R"({"en": {"label": "", "file": "a.md", "fields": []}})", "invalid language entry en"},
        {R"({"en": {"label": "E", "file": "../a.md", "fields": []}})", "invalid language entry en"},
        {R"({"en": {"label": "E", "file": "a.md"}})", "invalid language entry en"},
        {R"({"en": {"label": "E", "file": "a.md", "fields": [1]}})", "invalid language entry en"},
        {R"({"de": {"label": "D", "file": "notes.md", "fields": []},
             "en": {"label": "E", "file": "notes.md", "fields": []}})",
         "duplicate language source notes.md"},
        {R"({"en": {"label": "E", "file": "a.md", "fields": [{"key": "k", "label": ""}]}})",
         "invalid field in language en"},
        {R"({"en": {"label": "E", "file": "a.md", "fields": [{}]}})",
         "invalid field in language en"},
    };
    for (const auto& c : cases) {
        auto result = validate(c.json);
        EXPECT_FALSE(result.table) << c.json;
        EXPECT_EQ(result.failure.value_or("<valid>"), c.failure) << c.json;
    }
}

TEST(LanguageTable, ReadsTheNotesFilesOfTheDeck) {
    TempDir deck;
    EXPECT_EQ(CoordinatorCore::loadLanguageTable(deck.str()).failure, "deck-langs.json is missing");
    writeText(deck / "deck-langs.json",
              R"({"en": {"label": "English", "file": "en.md", "fields": []}})");
    writeText(deck / "en.md", "caf\xe9");
    EXPECT_EQ(
        CoordinatorCore::loadLanguageTable(deck.str()).failure,
        "corvantis couldn't read \u201cen.md\u201d. Re-save that file as UTF-8, then try saving "
        "again.");
    writeText(deck / "en.md", "# Notes\n");
    EXPECT_TRUE(CoordinatorCore::loadLanguageTable(deck.str()).table);
}

TEST(DeckConfig, FindsTheLanguagesOfTheFirstScriptThatDeclaresThem) {
    struct Case {
        std::string page;
        std::optional<std::vector<std::string>> languages;
    } cases[] = {
        {"<script>DECK_CONFIG = { title: 'a', languages: ['en', 'de-AT'] }</script>",
         std::vector<std::string>{"en", "de-AT"}},
        {"<script>DECK_CONFIG = { 'languages': ['en'] }</script>", std::nullopt},
        {"<script>var "
         "x;</script><script>window.DECK_CONFIG={languages:[\"sk\",\"en\",\"sk\"]};</script>",
         std::vector<std::string>{"sk", "en", "sk"}},
        {"<!-- <script>DECK_CONFIG = {languages: ['en']}</script> -->", std::nullopt},
        {"<style>DECK_CONFIG = {languages: ['en']}</style>", std::nullopt},
        {"<script>DECK_CONFIG = {languages: ['en',\n'de']}</script>", std::nullopt},
        {"<script>DECK_CONFIG = {languages: []}</script>", std::vector<std::string>{}},
        {"<script>DECK_CONFIG = {languages: 'en'}</script>", std::nullopt},
        {"<script>DECK_CONFIG = {nested: {languages: ['fr']}, languages: ['en']}</script>",
         std::vector<std::string>{"en"}},
        {"<script>DECK_CONFIG = {/* languages: ['fr'] */ languages: ['en'] // x\n}</script>",
         std::vector<std::string>{"en"}},
        {"<script>DECK_CONFIG = {title: 'x', /* open", std::nullopt},
        {"<script>DECK_CONFIG = {languages: ['EN']}</script>", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoordinatorCore::deckConfigLanguages(c.page), c.languages) << c.page;
    }
}

TEST(DeckConfig, ValueRangeIsAByteRangeOfThePage) {
    const std::string page =
        "<p>caf\u00e9 \U0001F600</p><script>DECK_CONFIG = {slug: \"d\u00e9ck\", languages: [['a'], "
        "'b']}"
        "</script>";
    auto slug = WebChatExchange::deckConfigValueRange(page, "slug");
    ASSERT_TRUE(slug);
    EXPECT_EQ(page.substr(slug->offset, slug->length), "\"d\u00e9ck\"");
    auto nested = WebChatExchange::deckConfigValueRange(page, "languages");
    ASSERT_TRUE(nested);
    EXPECT_EQ(page.substr(nested->offset, nested->length), "[['a']");
    EXPECT_FALSE(WebChatExchange::deckConfigValueRange(page, "missing"));
}

TEST(LanguageTable, ScaffoldsTheFirstTextOfEachNotesFile) {
    auto scaffold = [](const std::string& json) {
        return CoordinatorCore::scaffoldNoteDocuments(platform::asBytes(json));
    };
    auto documents =
        scaffold(R"({"_c": 1, "de": {"file": "presenter-notes-DE.md"}, "xx": {"file": "talk.md"},
                                  "sk": {"file": "presenter-notes-SK.md"}})");
    ASSERT_TRUE(documents);
    EXPECT_EQ(documents->at("presenter-notes-DE.md"), "# Vortragsnotizen auf Deutsch\n\n");
    EXPECT_EQ(documents->at("presenter-notes-SK.md"),
              "# Slovensk\u00e9 pozn\u00e1mky predn\u00e1\u0161aj\u00faceho\n\n");
    EXPECT_EQ(documents->at("talk.md"), "# Presenter notes\n\n");
    for (const char* bad :
         {R"({"en": {"file": "notes/en.md"}})",
          R"({"en": {"file": "a.md"}, "de": {"file": "a.md"}})", R"({"en": {"file": "design.md"}})",
          R"({"en": {}})", R"({"_only": 1})", "[]"}) {
        EXPECT_FALSE(scaffold(bad)) << bad;
    }
}

TEST(DeckSharing, ListsExistingNotesAndOneLevelOfInputs) {
    TempDir deck;
    writeText(deck / "en.md", "x");
    CoordinatorCore::DeckFiles files;
    files.noteFiles = {{"sk", "sk.md"}, {"en", "en.md"}};
    auto notes = CoordinatorCore::deckNoteFiles(deck.str(), files);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], (DudodozoNativeMCPSentFeedback::Note{"en", "en.md"}));

    std::filesystem::create_directories(deck / "inputs/brief/deeper");
    std::filesystem::create_directories(deck / "inputs/.hidden");
    writeText(deck / "inputs/a.pdf", "top level");
    writeText(deck / "inputs/brief/a.pdf", "12345");
    writeText(deck / "inputs/brief/X.JPG", "j");
    writeText(deck / "inputs/brief/.secret", "s");
    writeText(deck / "inputs/brief/deeper/b.txt", "b");
    writeText(deck / "inputs/.hidden/c.txt", "c");
    std::filesystem::create_symlink(deck / "inputs/brief/a.pdf", deck / "inputs/brief/link.pdf");
    auto material = CoordinatorCore::deckMaterial(deck.str());
    ASSERT_EQ(material.size(), 2u);
    EXPECT_EQ(material[0],
              (DudodozoNativeMCPSentFeedback::Material{"inputs/brief/X.JPG", "X.JPG", "image/jpeg",
                                                       1, std::nullopt, std::nullopt}));
    EXPECT_EQ(material[1].path, "inputs/brief/a.pdf");
    EXPECT_EQ(material[1].mediaType, "application/pdf");
    EXPECT_EQ(material[1].byteCount, 5);
}

TEST(DeckSharing, MaterialStopsAt256Entries) {
    TempDir deck;
    std::filesystem::create_directories(deck / "inputs/a");
    std::filesystem::create_directories(deck / "inputs/b");
    for (int i = 0; i < 200; ++i) {
        writeText(deck / ("inputs/a/" + std::to_string(1000 + i) + ".csv"), "x");
        writeText(deck / ("inputs/b/" + std::to_string(1000 + i) + ".docx"), "x");
    }
    auto material = CoordinatorCore::deckMaterial(deck.str());
    ASSERT_EQ(material.size(), 256u);
    EXPECT_EQ(material.back().path, "inputs/b/1055.docx");
    EXPECT_EQ(material.front().mediaType, "text/csv");
}

}  // namespace
}  // namespace dudodozo

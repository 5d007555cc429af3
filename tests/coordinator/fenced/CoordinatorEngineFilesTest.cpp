// The deck's files and runtime as an engine operation reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "coordinator/CoordinatorDeckFixture.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;
using testing::CoordinatorDeckTest;
using testing::writeText;

class EngineFiles : public CoordinatorDeckTest {};

TEST_F(EngineFiles, ReadsTheSourceAndItsSidecarsWithTheLanguageTable) {
    auto deck = makeDeck(false);
    auto files = engine().readFiles(deck.string(), Json::parse(testing::kEnglishTable));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->deckFile, "deck.html");
    EXPECT_EQ(files->deck, testing::deckWithSlides({"s1", "s2"}));
    EXPECT_EQ(files->sourceClaim, files->source.claim());
    EXPECT_EQ(files->hidden, std::nullopt);
    EXPECT_EQ(files->review, std::nullopt);
    EXPECT_EQ(files->noteFiles,
              (std::map<std::string, std::string>{{"en", "presenter-notes-EN.md"}}));
    EXPECT_EQ(files->notes.at("en"), testing::englishNotes());

    // A listed notes file that is missing reads as absent; "_" members are not languages.
    auto others = engine().readFiles(
        deck.string(), Json{{"_comment", "x"}, {"de", {{"label", "D"}, {"file", "notes-de.md"}}}});
    ASSERT_TRUE(others);
    EXPECT_EQ(others->noteFiles.at("de"), "notes-de.md");
    EXPECT_EQ(others->notes.at("de"), std::nullopt);
    auto onlyComments = engine().readFiles(deck.string(), Json{{"_a", 1}});
    ASSERT_TRUE(onlyComments);
    EXPECT_TRUE(onlyComments->notes.empty());
    EXPECT_TRUE(logged_.empty());
}

TEST_F(EngineFiles, RefusesWhatItCannotReadExactly) {
    auto deck = makeDeck(false);
    // Entries without a text "file": nothing, and no log line.
    for (const Json& table : {Json{{"en", Json::object()}}, Json{{"en", {{"file", 3}}}}}) {
        EXPECT_FALSE(engine().readFiles(deck.string(), table));
    }
    EXPECT_TRUE(logged_.empty());

    // An unreadable notes file: its message reaches the callback and the log.
    stdfs::create_directory(deck / "notes-de.md");
    std::string reported;
    EXPECT_FALSE(engine().readFiles(deck.string(), Json{{"de", {{"file", "notes-de.md"}}}},
                                    [&](const std::string& m) { reported = m; }));
    EXPECT_EQ(reported,
              "corvantis couldn't open \u201cnotes-de.md\u201d. Check that the file is available "
              "and readable, then try saving again.");
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0], "native-write source sidecar refused: " + reported);

    // A source that is not UTF-8: nothing, no log line.
    logged_.clear();
    writeText(deck / "deck.html", "<section class=\"slide\" data-id=\"a\">\xff</section>");
    EXPECT_FALSE(engine().readFiles(deck.string(), Json::object()));
    EXPECT_TRUE(logged_.empty());
    // No source at all: the snapshot's refusal is logged.
    stdfs::remove(deck / "deck.html");
    EXPECT_FALSE(engine().readFiles(deck.string(), Json::object()));
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_TRUE(
        logged_[0].starts_with("native-write source snapshot refused deck=" + deck.string()));
}

TEST_F(EngineFiles, ADeckWithoutItsOwnRuntimeUsesTheToolkitTemplate) {
    auto deck = makeDeck(false);
    stdfs::remove(deck / "deck-runtime.js");
    EXPECT_EQ(engine().selectedRawRuntime(deck.string()).path,
              (temp_ / "kit/template/deck-runtime.js").string());
    EXPECT_TRUE(engine().loadContext(deck.string()));
    stdfs::remove(temp_ / "kit/template/deck-runtime.js");
    auto missing = engine().loadContext(deck.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "cannot read " + (temp_ / "kit/template/deck-runtime.js").string() + ": missing");
}

}  // namespace
}  // namespace dudodozo

namespace dudodozo {
namespace {

TEST(EngineThread, AnEngineStaysOnTheThreadThatFirstUsedIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CoordinatorCore::Engine engine({});
            (void)engine.selectedRawRuntime("/nowhere");
            std::thread other([&] { (void)engine.selectedRawRuntime("/nowhere"); });
            other.join();
        },
        "contract broken: the coordinator engine runs on its queue's thread");
}

}  // namespace
}  // namespace dudodozo

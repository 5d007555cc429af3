// The help deck's example marks: read from the release strictly, bound to one demo folder and its
// deck.html, written once and never over a store that exists.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "deckservice/refresh/HelpDeckFixture.h"
#include "deckservice/refresh/NativeHelpDeckRestoreInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Defaults.h"

namespace dudodozo::NativeHelpDeckRestore {
namespace {

using testing::HelpDeckFixture;
using testing::writeFile;
namespace stdfs = std::filesystem;
using platform::Json;

std::optional<std::string> slideOf(const std::string& source) {
    auto slide = practiceSlide(platform::asBytes(source));
    return slide ? std::optional<std::string>(platform::toString(*slide)) : std::nullopt;
}

TEST(HelpDeckMarks, ThePracticeSlideIsFoundOnlyWhenItIsUnambiguous) {
    const std::string footer =
        "<div class=\"foot\"><span>corvantis.tovrik.eu</span><span>7</span></div>\n";
    const std::string normalized =
        "<div class=\"foot\"><span>corvantis.tovrik.eu</span><span>0</span></div>\n";
    EXPECT_EQ(
        slideOf("<section class=slide DATA-ID = 'practice-draft'>x" + footer + "</section><p>"),
        "<section class=slide DATA-ID = 'practice-draft'>x" + normalized + "</section>");
    EXPECT_EQ(slideOf("<SECTION data-id=practice-draft title=\"a>b\">y</section>"),
              "<SECTION data-id=practice-draft title=\"a>b\">y</section>");
    // Another footer label keeps its page number.
    EXPECT_EQ(
        slideOf("<section data-id=\"practice-draft\"><div class=\"foot\"><span>x</span><span>7"
                "</span></div></section>"),
        "<section data-id=\"practice-draft\"><div class=\"foot\"><span>x</span><span>7</span>"
        "</div></section>");
    const std::vector<std::string> none = {
        "<section data-id=\"practice-draft\">a</section><section "
        "data-id=practice-draft>b</section>",
        "<section data-id=\"practice-draft\">closed in capitals</SECTION>",
        "<!-- <section data-id=\"practice-draft\">x</section> -->",
        "<template><section data-id=\"practice-draft\">x</section></template>",
        "<section data-id=\"Practice-Draft\">x</section>",
        "<section data-id=\"practice-draft\">never closed",
        "\xff<section data-id=\"practice-draft\">x</section>",
    };
    for (const auto& source : none)
        EXPECT_FALSE(slideOf(source)) << source;
    EXPECT_EQ(slideOf("<!-- <section data-id=\"practice-draft\">old</section> --><template>"
                      "<section data-id=\"practice-draft\"></section></template>"
                      "<section data-id=\"practice-draft\">new</section>"),
              "<section data-id=\"practice-draft\">new</section>");
    EXPECT_EQ(slideOf(testing::starterSource(9)), slideOf(testing::starterSource(4)));
}

TEST(HelpDeckMarks, TheExampleIsCheckedAgainstItsRulesAndTheReleaseTable) {
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"as shipped", [](Json&) {}, true},
        {"without nextMark", [](Json& m) { m.erase("nextMark"); }, true},
        {"an extra key", [](Json& m) { m["deleted"] = true; }, false},
        {"review done", [](Json& m) { m["review"] = "done"; }, false},
        {"annotationRevision 0", [](Json& m) { m["annotationRevision"] = 0; }, false},
        {"revision -1", [](Json& m) { m["revision"] = -1; }, false},
        {"empty png", [](Json& m) { m["annotation"]["png"] = ""; }, false},
        {"baseRevision in capitals",
         [](Json& m) { m["annotation"]["baseRevision"] = std::string(64, 'A'); }, false},
        {"callouts not an array", [](Json& m) { m["annotation"]["callouts"] = "x"; }, false},
    };
    for (const auto& c : cases) {
        auto files = testing::helpDeckKitFiles();
        Json marks = testing::exampleMarks();
        c.change(marks);
        files["starter-marks/corvantis.json"] = {marks.dump(), false};
        HelpDeckFixture f(files);
        f.shipDeck();
        auto outcome = installShippedMarks(f.kitPath(), f.deckPath(), f.kit.releaseSHA256);
        if (c.accepted) {
            EXPECT_EQ(outcome.value_or(ShippedMarksOutcome::notShipped),
                      ShippedMarksOutcome::written)
                << c.name;
        } else {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.error().description(),
                      "[native-help-restore-source-invalid] release-owned demo marks "
                      "starter-marks/corvantis.json changed")
                << c.name;
            EXPECT_FALSE(stdfs::exists(f.deck() / ".dudodozo" / "private-marks.json")) << c.name;
        }
    }
}

TEST(HelpDeckMarks, MarksAreWrittenBoundToTheDeckAndNeverOverAStore) {
    HelpDeckFixture f;
    f.shipDeck();
    writeFile(f.deck() / "deck.html", testing::starterSource(5));
    EXPECT_EQ(installShippedMarks(f.kitPath(), f.deckPath(), std::string(64, 'a')).error().detail(),
              "dudodozo-release.json does not match the selected release authority");
    ASSERT_EQ(installShippedMarks(f.kitPath(), f.deckPath(), std::nullopt).value(),
              ShippedMarksOutcome::written);
    const std::string text = testing::readText(f.deck() / ".dudodozo" / "private-marks.json");
    auto store = platform::parseJson(text).value();
    struct stat st {};
    ASSERT_EQ(::stat(f.deckPath().c_str(), &st), 0);
    EXPECT_EQ(store["rootDevice"], std::to_string(st.st_dev));
    EXPECT_EQ(store["rootInode"], std::to_string(st.st_ino));
    EXPECT_EQ(store["version"], 2);
    EXPECT_EQ(store["slides"]["practice-draft"]["annotation"]["baseRevision"],
              testing::sha256Text(testing::starterSource(5)));
    EXPECT_EQ(store["slides"]["practice-draft"]["highlights"], Json::array());
    const RootIdentity deck{f.deckPath(), static_cast<std::uint64_t>(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino)};
    Json entry = testing::exampleMarks();
    entry["highlights"] = Json::array();
    entry["annotation"]["baseRevision"] = testing::sha256Text(testing::starterSource(5));
    EXPECT_TRUE(isShippedMarks(platform::asBytes(text), entry, deck));
    EXPECT_FALSE(isShippedMarks(platform::asBytes(text), entry,
                                RootIdentity{deck.path, deck.device, deck.inode + 1}));

    ASSERT_EQ(installShippedMarks(f.kitPath(), f.deckPath(), std::nullopt).value(),
              ShippedMarksOutcome::present);
    writeFile(f.deck() / ".dudodozo" / "private-marks.json", "");
    ASSERT_EQ(installShippedMarks(f.kitPath(), f.deckPath(), std::nullopt).value(),
              ShippedMarksOutcome::present);
    EXPECT_EQ(testing::readText(f.deck() / ".dudodozo" / "private-marks.json"), "");

    HelpDeckFixture bare(testing::smallHelpDeckKitFiles());
    bare.shipDeck();
    EXPECT_EQ(installShippedMarks(bare.kitPath(), bare.deckPath(), std::nullopt).value(),
              ShippedMarksOutcome::notShipped);
}

TEST(HelpDeckMarks, TheStoreVersionFollowsWhatTheMarksUse) {
    const RootIdentity deck{"/d", 1, 2};
    const auto version = [&](const std::function<void(Json&)>& change) {
        Json entry = testing::exampleMarks();
        change(entry);
        return platform::parseJson(*marksStoreText(entry, deck, std::string(64, 'b')))
            .value()["version"];
    };
    EXPECT_EQ(version([](Json&) {}), 2);
    EXPECT_EQ(version([](Json& e) { e["annotation"]["callouts"] = Json::array(); }), 1);
    EXPECT_EQ(version([](Json& e) { e["annotation"]["rasterInk"] = Json::object(); }), 3);
    EXPECT_EQ(version([](Json& e) {
                  e["annotation"]["strokes"][0]["cuts"] = Json::array({1});
                  e["annotation"]["callouts"] = Json::array();
              }),
              3);
    EXPECT_EQ(version([](Json& e) { e["annotation"]["strokes"][0]["cuts"] = Json::array(); }), 2);
}

TEST(HelpDeckMarks, AtLaunchTheExampleIsOfferedOncePerDemoFolderAndOnlyToTheShippedSlide) {
    HelpDeckFixture f;
    f.shipDeck();
    auto defaults = platform::UserDefaults::inFolder((f.temp / "defaults").string(), "").value();
    // The page number of the shipped footer does not count as a change of the slide.
    writeFile(f.deck() / "deck.html", testing::starterSource(12));
    EXPECT_EQ(installShippedMarksOnce(f.kitPath(), f.deckPath(), *defaults).value(),
              ShippedMarksOnceOutcome::written);
    stdfs::remove(f.deck() / ".dudodozo" / "private-marks.json");
    EXPECT_EQ(installShippedMarksOnce(f.kitPath(), f.deckPath(), *defaults).value(),
              ShippedMarksOnceOutcome::lookedAtBefore);
    EXPECT_FALSE(stdfs::exists(f.deck() / ".dudodozo" / "private-marks.json"));

    // A new demo folder whose practice slide the user rewrote is left alone.
    stdfs::rename(f.deck(), f.temp / "old-demo");
    f.shipDeck();
    writeFile(f.deck() / "deck.html",
              "<section data-id=\"practice-draft\"><h2>Mine</h2></section>");
    EXPECT_EQ(installShippedMarksOnce(f.kitPath(), f.deckPath(), *defaults).value(),
              ShippedMarksOnceOutcome::slideDiffers);
    auto seen = defaults->getJson(std::string(shippedMarksOnceKey)).value();
    EXPECT_EQ(seen.size(), 2u);

    // The list keeps the last 64 folders; a failure leaves it unchanged.
    Json many = Json::array();
    for (int i = 0; i < 64; ++i)
        many.push_back("1:" + std::to_string(i));
    ASSERT_TRUE(defaults->setJson(std::string(shippedMarksOnceKey), many));
    stdfs::rename(f.deck(), f.temp / "second-demo");
    f.shipDeck();
    ASSERT_TRUE(installShippedMarksOnce(f.kitPath(), f.deckPath(), *defaults));
    seen = defaults->getJson(std::string(shippedMarksOnceKey)).value();
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(seen[0], "1:1");
    stdfs::remove(f.kitPath() + "/dudodozo-release.json");
    stdfs::rename(f.deck(), f.temp / "third-demo");
    f.shipDeck();
    EXPECT_FALSE(installShippedMarksOnce(f.kitPath(), f.deckPath(), *defaults));
    EXPECT_EQ(defaults->getJson(std::string(shippedMarksOnceKey)).value(), seen);
}

}  // namespace
}  // namespace dudodozo::NativeHelpDeckRestore

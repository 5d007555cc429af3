// The help deck the application ships: the bundled toolkit's demo passes every rule of the
// restore (inventory, release table, documents, practice slide), and its example marks land on
// its practice slide.
#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/refresh/HelpDeckFixture.h"
#include "deckservice/refresh/NativeHelpDeckRestore.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"
#include "platform/FsInspect.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;

TEST(ShippedHelpDeck, TheBundledDemoRestoresWithItsExampleMarks) {
    testing::TempDir temp{"shipped"};
    const std::string root = *platform::fs::realPath(temp.str());
    testing::ScopedEnv profile("DUDODOZO_PROFILE_STATE_ROOT", root + "/profile");
    const std::string kit = std::string(CORVANTIS_BUNDLE_DIR) + "/Contents/Resources/kit";
    const std::string deck = root + "/decks/demo";
    const std::string registryPath = root + "/.dudodozo-registry.json";
    stdfs::create_directories(deck);
    testing::writeFile(stdfs::path(deck) / "deck.html", "<section data-id=\"old\"></section>");
    NativeDeckRegistry registry(registryPath);
    auto registered = registry.registerDeck("starter", deck, registry.snapshot().value());
    ASSERT_TRUE(registered) << registered.error().description();

    NativeHelpDeckRestore::RestoreRequest request;
    request.kitRoot = kit;
    request.deckRoot = deck;
    request.registryPath = registryPath;
    request.expectedRegistrySnapshot = *registered;
    request.expectedReleaseManifestSHA256 =
        platform::sha256Hex(platform::asBytes(testing::readText(kit + "/dudodozo-release.json")));
    request.initializeDerivedWithReleaseInputs = testing::fakeDerivation();
    auto proof = NativeHelpDeckRestore::restore(request);
    ASSERT_TRUE(proof) << proof.error().description();
    EXPECT_FALSE(proof->exampleMarksMissing);
    EXPECT_EQ(proof->keptVersions, std::vector<std::string>{"deck.html"});

    const std::string source = testing::readText(stdfs::path(deck) / "deck.html");
    EXPECT_EQ(source, testing::readText(kit + "/starter/deck.html"));
    EXPECT_EQ(testing::readText(stdfs::path(deck) / "AGENTS.md"),
              testing::readText(kit + "/profile-docs/mac/AGENTS.md"));
    for (const char* derived : {"deck-presented.html", "notes-en.js", "notes-sk.js"})
        EXPECT_TRUE(stdfs::exists(stdfs::path(deck) / derived)) << derived;
    EXPECT_TRUE(NativeHelpDeckRestore::practiceSlide(platform::asBytes(source)));
    auto marks = platform::parseJson(
                     testing::readText(stdfs::path(deck) / ".dudodozo" / "private-marks.json"))
                     .value();
    EXPECT_EQ(marks["slides"]["practice-draft"]["annotation"]["baseRevision"],
              platform::sha256Hex(platform::asBytes(source)));
}

}  // namespace
}  // namespace dudodozo

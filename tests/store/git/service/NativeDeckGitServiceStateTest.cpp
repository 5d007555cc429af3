#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Crypto.h"
#include "store/git/service/ServiceFixture.h"

namespace dudodozo {
namespace {

using Service = NativeDeckGitService;
namespace stdfs = std::filesystem;

std::string sha(const std::string& text) {
    return platform::hexEncode(platform::Sha256::digest(text));
}

class NativeDeckGitServiceState : public testing::DeckGitServiceTest {};

TEST_F(NativeDeckGitServiceState, UndoOnlyAnswersWithoutGitOrTheDeck) {
    DudodozoHistoryMode::overrideCurrentForTesting(
        DudodozoHistoryMode(DudodozoHistoryMode::Kind::localUndoOnly));
    useFakeGit("touch " + (temp_ / "started").string());
    auto response = Service("/nonexistent/deck").state();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body["undoOnly"], true);
    EXPECT_EQ(response.body["git"], false);
    EXPECT_EQ(response.body["materialDirty"], true);
    EXPECT_EQ(response.body["commits"], platform::Json::array());
    EXPECT_FALSE(stdfs::exists(temp_ / "started"));
}

TEST_F(NativeDeckGitServiceState, AFolderThatIsNoRepository) {
    const auto plain = stdfs::path(*platform::fs::realPath(temp_.str())) / "plain";
    stdfs::create_directories(plain);
    testing::writeText(plain / "deck.html", testing::twoSlideDeck());
    testing::writeText(plain / "deck.config.json", R"({"git": {"auto": false, "enabled": false}})");
    auto response = Service(plain.string()).state();
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["git"], true);
    EXPECT_EQ(response.body["gitDetected"], true);
    EXPECT_EQ(response.body["repo"], false);
    EXPECT_EQ(response.body["dirty"], false);
    EXPECT_EQ(response.body["materialDirty"], false);
    EXPECT_EQ(response.body["checkInDirty"], false);
    EXPECT_EQ(response.body["auto"], false);
    EXPECT_EQ(response.body["enabled"], false);
    EXPECT_EQ(response.body["commits"], platform::Json::array());
}

TEST_F(NativeDeckGitServiceState, UnbornBranchThenCommits) {
    write("deck.html", testing::twoSlideDeck());
    auto unborn = service().state();
    ASSERT_EQ(unborn.status, 200) << unborn.body.dump();
    EXPECT_EQ(unborn.body["repo"], true);
    EXPECT_EQ(unborn.body["commits"], platform::Json::array());
    EXPECT_EQ(unborn.body["dirty"], true);
    EXPECT_EQ(unborn.body["checkInDirty"], true);
    EXPECT_EQ(unborn.body["materialDirty"], true);
    EXPECT_EQ(unborn.body["auto"], true);
    EXPECT_EQ(unborn.body["enabled"], true);

    const std::string first = commitAll("first");
    write("deck.html", testing::twoSlideDeck("Uno"));
    const std::string second = commitAll("second");
    auto state = service().state();
    ASSERT_EQ(state.status, 200);
    ASSERT_EQ(state.body["commits"].size(), 2u);
    EXPECT_EQ(state.body["commits"][0]["commit"], second);
    EXPECT_EQ(state.body["commits"][0]["subject"], "second");
    EXPECT_EQ(state.body["commits"][1]["commit"], first);
    EXPECT_TRUE(state.body["commits"][1]["ts"].is_number_integer());
    EXPECT_EQ(state.body["dirty"], false);
    EXPECT_EQ(state.body["checkInDirty"], false);
    EXPECT_EQ(state.body["materialDirty"], false);
}

TEST_F(NativeDeckGitServiceState, AutomaticCheckInSetting) {
    write("deck.html", testing::twoSlideDeck());
    struct Case {
        std::string config;
        bool automatic;
    } cases[] = {
        {R"({"git": {"auto": false}})", false},
        {R"({"git": {"auto": true}})", true},
        {R"({"git": {"auto": 0}})", true},
        {R"([1])", true},
        {"not json", true},
        {R"({"git": false})", true},
    };
    for (const auto& c : cases) {
        write("deck.config.json", c.config);
        EXPECT_EQ(service().gitAuto(), c.automatic) << c.config;
    }
}

TEST_F(NativeDeckGitServiceState, RefusedSettingsAreAnAnswer) {
    write("deck.html", testing::twoSlideDeck());
    commitAll("first");
    git(deck_, {"config", "core.pager", "less"});
    auto response = service().state();
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["refused"],
              DudodozoGitIsolation::message(DudodozoGitIsolation::Refusal::settings));
    EXPECT_EQ(response.body["repo"], true);
    EXPECT_EQ(response.body["commits"], platform::Json::array());
    EXPECT_EQ(response.body["materialDirty"], true);
}

TEST_F(NativeDeckGitServiceState, TooLargeABatchLeavesTheEstimateOpen) {
    write("deck.html", testing::twoSlideDeck());
    commitAll("first");
    for (int i = 0; i < 257; ++i)
        write("slides/s" + std::to_string(i) + ".html", "x");
    git(deck_, {"add", "slides"});
    auto response = service().state();
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_TRUE(response.body["checkInDirty"].is_null());
    EXPECT_EQ(response.body["materialDirty"], true);
    EXPECT_EQ(response.body["dirty"], true);

    auto status = git(deck_, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    auto selection = service().exactHistoryPaths(platform::toBytes(status), "deck.html", root());
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error().description(),
              "Too many deck files for one Check In. Use Git directly for this large batch; "
              "corvantis has not recorded a version.");
}

TEST_F(NativeDeckGitServiceState, OwnFilesQualifyOnlyWithTheirExactContent) {
    write("deck.html", testing::twoSlideDeck());
    commitAll("first");
    write("deck-runtime.js", "runtime");
    write("deck-presented.html", "presented");
    write("notes-en.js", "changed");
    const std::string stamp = R"({"files": {"deck-runtime.js": ")" + sha("runtime") +
                              R"("}, "modes": {"deck-runtime.js": 420}, "version": "1.0"})";
    write(".dudodozo.json", stamp);

    Service::DudodozoFileProvenance provenance;
    provenance.runtimeVersion = "1.0";
    provenance.runtimeFiles = {{"deck-runtime.js", sha("runtime")}};
    provenance.runtimeModes = {{"deck-runtime.js", 420}};
    provenance.derived = {{"deck-presented.html", sha("presented")}, {"notes-en.js", sha("old")}};
    int calls = 0;
    Service::ProvenanceSource source = [&](const std::vector<std::string>&) {
        ++calls;
        return provenance;
    };
    auto own = service().untrackedDudodozoFiles({"deck-runtime.js", "deck-presented.html",
                                                 "notes-en.js", ".dudodozo.json", "../x", "other"},
                                                root(), source);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(own.size(), 3u);
    EXPECT_TRUE(own.contains("deck-runtime.js"));
    EXPECT_TRUE(own.contains("deck-presented.html"));
    EXPECT_TRUE(own.contains(".dudodozo.json"));
    EXPECT_EQ(own[".dudodozo.json"], sha(stamp));

    EXPECT_EQ(service().state(source).body["dudodozoUntracked"], 3);

    // A stamp with one key too many is not the application's.
    write(".dudodozo.json", stamp.substr(0, stamp.size() - 1) + R"(, "extra": 1})");
    EXPECT_FALSE(service()
                     .untrackedDudodozoFiles({".dudodozo.json"}, root(), source)
                     .contains(".dudodozo.json"));
    // Without a candidate the source is not asked.
    calls = 0;
    EXPECT_TRUE(service().untrackedDudodozoFiles({"/abs"}, root(), source).empty());
    EXPECT_EQ(calls, 0);
}

TEST_F(NativeDeckGitServiceState, ExactSelection) {
    write("deck.html", testing::twoSlideDeck());
    write("old.html", "o");
    write("README", "r");
    write("media/x.html", "x");
    commitAll("first");
    git(deck_, {"mv", "old.html", "new.html"});
    write("README", "changed");
    write("notes.md", "untracked material, not taken automatically");
    write("assets/pic.png", "png");
    write("scratch.txt", "untracked, not material");
    // A tracked folder replaced by a link to a folder with the same file.
    stdfs::create_directories(temp_ / "outside");
    testing::writeText(temp_ / "outside/x.html", "x");
    stdfs::remove_all(deck_ / "media");
    stdfs::create_directory_symlink(temp_ / "outside", deck_ / "media");

    auto status = git(deck_, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    auto selection = service().exactHistoryPaths(platform::toBytes(status), "deck.html", root());
    ASSERT_TRUE(selection) << selection.error().description();
    EXPECT_EQ(selection->paths,
              (std::vector<std::string>{"assets/pic.png", "new.html", "old.html"}));
    EXPECT_EQ(selection->excludedUntracked, 1);
    EXPECT_EQ(selection->excludedSymlinks, 1);

    using namespace std::string_literals;
    auto invalid =
        service().exactHistoryPaths(platform::toBytes("?? ../x.html\0"s), "deck.html", root());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().description(), "git status returned an invalid path");
    EXPECT_TRUE(
        service().exactHistoryPaths(platform::toBytes("?? nested/\0"s), "deck.html", root()));
}

}  // namespace
}  // namespace dudodozo

#include <gtest/gtest.h>

#include <filesystem>

#include "store/git/DeckGitPathPolicy.h"
#include "store/git/service/ServiceFixture.h"

namespace dudodozo {
namespace {

using Service = NativeDeckGitService;
namespace stdfs = std::filesystem;

class NativeDeckGitServiceSettings : public testing::DeckGitServiceTest {
  protected:
    void SetUp() override {
        DeckGitServiceTest::SetUp();
        write("deck.html", testing::twoSlideDeck());
        commitAll("first");
    }
};

TEST_F(NativeDeckGitServiceSettings, AutoOffCreatesTheFileAndChecksItIn) {
    auto response = service().setAuto(false);
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["auto"], false);
    EXPECT_EQ(response.body["source"], "saved");
    EXPECT_EQ(response.wrote, std::vector<std::string>{"deck.config.json"});
    const std::string text = read("deck.config.json");
    EXPECT_TRUE(text.ends_with("}\n")) << text;
    EXPECT_NE(text.find('\n'), text.size() - 1) << "pretty-printed";
    EXPECT_EQ(*platform::parseJson(text), (platform::Json{{"git", {{"auto", false}}}}));
    EXPECT_EQ(git(deck_, {"log", "-1", "--format=%s"}), "dudodozo: git setting\n");
    EXPECT_FALSE(service().gitAuto());
}

TEST_F(NativeDeckGitServiceSettings, OtherMembersSurvive) {
    write("deck.config.json", R"({"title": "T", "git": {"auto": true, "x": [1]}})");
    commitAll("config");
    auto response = service().setUse(false);
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(*platform::parseJson(read("deck.config.json")),
              (platform::Json{{"title", "T"},
                              {"git", {{"auto", true}, {"x", {1}}, {"enabled", false}}}}));
    // A change of "enabled" is written without a check-in.
    EXPECT_EQ(git(deck_, {"log", "-1", "--format=%s"}), "config\n");
}

TEST_F(NativeDeckGitServiceSettings, EnabledOffNeedsNoGit) {
    DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{"/nonexistent/git"});
    auto response = service().setUse(false);
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["enabled"], false);
}

TEST_F(NativeDeckGitServiceSettings, EnabledOnStartsARepository) {
    const auto plain = stdfs::path(*platform::fs::realPath(temp_.str())) / "plain";
    stdfs::create_directories(plain);
    testing::writeText(plain / "deck.html", testing::twoSlideDeck());
    auto response = Service(plain.string()).setUse(true);
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["enabled"], true);
    EXPECT_TRUE(stdfs::is_directory(plain / ".git"));
    EXPECT_NE(gitStatus(plain, {"rev-parse", "--verify", "-q", "HEAD"}), 0) << "no check-in";

    // Where ".git" is a link, nothing is replaced: the publication fence already refuses, as
    // private exclusions cannot be kept through a link, and without that step the repository
    // check does.
    const auto linked = plain.parent_path() / "linked";
    stdfs::create_directories(linked);
    stdfs::create_directory_symlink(plain / ".git", linked / ".git");
    auto fenced = Service(linked.string()).setUse(true);
    EXPECT_EQ(fenced.status, 409);
    EXPECT_EQ(fenced.body["error"], "native-git-config");
    DeckGitPathPolicy::setMayWrite([](const std::string&) { return false; });
    auto refused = Service(linked.string()).setUse(true);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["error"], "git-folder-unsafe") << refused.body.dump();
    EXPECT_FALSE(stdfs::exists(linked / "deck.config.json"));
    EXPECT_TRUE(stdfs::is_symlink(linked / ".git"));
}

TEST_F(NativeDeckGitServiceSettings, UnsafeOrMalformedSettingsFile) {
    write("deck.config.json", "[1, 2]");
    auto list = service().setAuto(false);
    EXPECT_EQ(list.body["error"], "native-git-config");
    EXPECT_EQ(list.body["detail"], "deck.config.json is not a JSON object");

    stdfs::remove(deck_ / "deck.config.json");
    testing::writeText(temp_ / "real.json", "{}");
    stdfs::create_symlink(temp_ / "real.json", deck_ / "deck.config.json");
    auto link = service().setAuto(false);
    EXPECT_EQ(link.body["error"], "native-git-config");
    EXPECT_EQ(link.body["detail"], "deck.config.json is not a safe regular file");
    EXPECT_EQ(testing::readText(temp_ / "real.json"), "{}");
}

TEST_F(NativeDeckGitServiceSettings, ObservationBeginsBeforeAndFinishesAfterTheWrite) {
    NativeDeckGitObservationSink refusing;
    refusing.begin = [](const NativeDeckGitObservationPlan&) -> NativeDeckGitObservationSink::Step {
        return std::unexpected("baseline moved");
    };
    auto refused = service().setAuto(false, &refusing);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["error"], "native-git-observation");
    EXPECT_EQ(refused.body["detail"], "baseline moved");
    EXPECT_FALSE(exists("deck.config.json"));

    std::optional<NativeDeckGitObservationPlan> seen;
    NativeDeckGitObservationSink sink;
    sink.begin =
        [&](const NativeDeckGitObservationPlan& plan) -> NativeDeckGitObservationSink::Step {
        seen = plan;
        return {};
    };
    sink.checkpoint = [](const std::string&) -> NativeDeckGitObservationSink::Step { return {}; };
    sink.finish = [](const std::string&) -> NativeDeckGitObservationSink::Step { return {}; };
    auto response = service().setAuto(false, &sink);
    ASSERT_EQ(response.status, 200) << response.body.dump();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->transactionID.size(), 36u);
    ASSERT_EQ(seen->expectedRegularFiles.size(), 1u);
    EXPECT_EQ(*seen->expectedRegularFiles.at("deck.config.json").begin(),
              platform::toBytes(read("deck.config.json")));
}

}  // namespace
}  // namespace dudodozo

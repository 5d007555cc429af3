#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "store/git/service/ServiceFixture.h"

namespace dudodozo {
namespace {

using Service = NativeDeckGitService;
namespace stdfs = std::filesystem;

class NativeDeckGitServiceRevert : public testing::DeckGitServiceTest {
  protected:
    void SetUp() override {
        DeckGitServiceTest::SetUp();
        write("deck.html", "one");
        write("notes.md", "notes one");
        first_ = commitAll("first");
    }
    std::string first_;
};

TEST_F(NativeDeckGitServiceRevert, ToTheCurrentHeadWritesNothing) {
    auto response = service().revertWholeDeck(first_);
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["ok"], true);
    EXPECT_EQ(response.body["wrote"], platform::Json::array());
    EXPECT_EQ(response.body["historyHead"], first_);
    EXPECT_EQ(commitCount(), 1);
}

TEST_F(NativeDeckGitServiceRevert, RestoresRewritesAndDeletes) {
    write("deck.html", "two");
    write("added.md", "added later");
    commitAll("second");
    write("notes.md", "edited, not checked in");
    stdfs::remove(deck_ / "deck.html");  // a tracked file deleted in the working tree

    auto response = service().revertWholeDeck(first_);
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["source"], "saved");
    EXPECT_EQ(response.body["history"], "recorded");
    EXPECT_EQ(response.wrote, (std::vector<std::string>{"added.md", "deck.html", "notes.md"}));
    EXPECT_EQ(read("deck.html"), "one");
    EXPECT_EQ(read("notes.md"), "notes one");
    EXPECT_FALSE(exists("added.md"));
    EXPECT_EQ(commitCount(), 3);
    EXPECT_EQ(response.body["historyHead"], head());
    EXPECT_EQ(git(deck_, {"log", "-1", "--format=%s"}),
              "revert deck to " + first_.substr(0, 10) + "\n");
    EXPECT_EQ(git(deck_, {"status", "--porcelain"}), "");
}

TEST_F(NativeDeckGitServiceRevert, ExecutablesAreNeverRewritten) {
    write("run.sh", "#!/bin/sh\necho one\n");
    ::chmod((deck_ / "run.sh").c_str(), 0755);
    const std::string withScript = commitAll("script");
    write("deck.html", "two");
    commitAll("second");

    // Same content on disk and in the commit: left alone.
    auto same = service().revertWholeDeck(withScript);
    ASSERT_EQ(same.status, 200) << same.body.dump();
    EXPECT_EQ(same.wrote, std::vector<std::string>{"deck.html"});

    write("run.sh", "#!/bin/sh\necho two\n");
    write("deck.html", "three");
    commitAll("third");
    const std::string before = head();
    auto refused = service().revertWholeDeck(withScript);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["error"], "native-whole-deck-revert");
    EXPECT_EQ(refused.body["detail"], "run.sh is executable and cannot yet be rewritten safely");
    EXPECT_EQ(read("deck.html"), "three");
    EXPECT_EQ(head(), before);
}

TEST_F(NativeDeckGitServiceRevert, RefusalsLeaveTheDeckUntouched) {
    stdfs::create_symlink("deck.html", deck_ / "link.html");
    const std::string withLink = commitAll("link");
    stdfs::remove(deck_ / "link.html");
    write("deck.html", "two");
    commitAll("second");

    struct Case {
        std::string commit;
        int status;
        std::string code;
    } cases[] = {
        {"HEAD", 400, "git-commit-invalid"},
        {first_.substr(0, 10), 400, "git-commit-invalid"},
        {std::string(40, '7'), 404, "git-commit-missing"},
        {withLink, 409, "native-whole-deck-revert"},
    };
    for (const auto& c : cases) {
        auto response = service().revertWholeDeck(c.commit);
        EXPECT_EQ(response.status, c.status) << c.code;
        EXPECT_EQ(response.body["error"], c.code);
        EXPECT_EQ(read("deck.html"), "two");
    }
    EXPECT_EQ(commitCount(), 3);

    // A git that hangs: the time-out is the answer and nothing moved.
    Service::overrideTimeoutForTesting(0.5);
    useFakeGit("sleep 30");
    auto hung = service().revertWholeDeck(first_);
    EXPECT_EQ(hung.status, 409);
    EXPECT_EQ(hung.body["error"], "native-whole-deck-revert");
    EXPECT_EQ(read("deck.html"), "two");
}

TEST_F(NativeDeckGitServiceRevert, PrivateFeedbackKeepsItsContent) {
    write("feedback/open.md", "- committed long ago");
    git(deck_, {"add", "-f", "feedback/open.md"});
    const std::string withFeedback = commitAll("feedback in history");
    git(deck_, {"rm", "-q", "--cached", "feedback/open.md"});
    commitAll("feedback out");
    write("feedback/open.md", "- current");
    write("deck.html", "two");
    commitAll("second");

    auto response = service().revertWholeDeck(withFeedback);
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(read("feedback/open.md"), "- current");
    EXPECT_EQ(read("deck.html"), "one");
}

TEST_F(NativeDeckGitServiceRevert, ObservedRevert) {
    write("deck.html", "two");
    write("added.md", "x");
    commitAll("second");
    std::optional<NativeDeckGitObservationPlan> plan;
    std::vector<std::string> ids;
    NativeDeckGitObservationSink sink;
    sink.begin = [&](const NativeDeckGitObservationPlan& p) -> NativeDeckGitObservationSink::Step {
        plan = p;
        return {};
    };
    sink.checkpoint = [&](const std::string& id) -> NativeDeckGitObservationSink::Step {
        ids.push_back(id);
        return {};
    };
    sink.finish = [&](const std::string& id) -> NativeDeckGitObservationSink::Step {
        ids.push_back(id);
        return {};
    };
    auto response = service().revertWholeDeck(first_, &sink);
    ASSERT_EQ(response.status, 200) << response.body.dump();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->expectedMissingFiles, std::set<std::string>{"added.md"});
    EXPECT_EQ(plan->expectedRegularFiles.at("deck.html"),
              std::set<platform::Bytes>{platform::toBytes("one")});
    EXPECT_EQ(ids, (std::vector<std::string>{plan->transactionID, plan->transactionID}));
}

}  // namespace
}  // namespace dudodozo

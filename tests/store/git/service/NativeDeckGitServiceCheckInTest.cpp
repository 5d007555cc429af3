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

class NativeDeckGitServiceCheckIn : public testing::DeckGitServiceTest {
  protected:
    void SetUp() override {
        DeckGitServiceTest::SetUp();
        write("deck.html", testing::twoSlideDeck());
        commitAll("first");
    }
};

TEST_F(NativeDeckGitServiceCheckIn, GitOffAnswersBeforeAnyGitRuns) {
    write("deck.config.json", R"({"git": {"enabled": false}})");
    DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{"/nonexistent/git"});
    auto response = service().commit("message");
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body["error"], "git-off");
    EXPECT_EQ(response.body["detail"],
              "Git recording is off for this deck. Turn on Use Git in Settings to make a "
              "check-in.");
    EXPECT_EQ(service().recordDudodozoFiles().body["error"], "git-off");
}

TEST_F(NativeDeckGitServiceCheckIn, ACleanTreeRecordsNothing) {
    auto response = service().commit("nothing");
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["ok"], true);
    EXPECT_EQ(response.body["history"], "recorded");
    EXPECT_EQ(response.body["wrote"], platform::Json::array());
    EXPECT_EQ(response.body["excludedUntracked"], 0);
    EXPECT_EQ(response.body["excludedSymlinks"], 0);
    EXPECT_EQ(commitCount(), 1);
}

TEST_F(NativeDeckGitServiceCheckIn, RecordsTheSelectionAsOneCommit) {
    write("deck.html", testing::twoSlideDeck("Changed"));
    write("assets/pic.png", "png");
    write("notes.md", "left out");
    auto response = service().commit("My check-in");
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["ok"], true);
    EXPECT_EQ(response.body["source"], "saved");
    EXPECT_EQ(response.body["history"], "recorded");
    EXPECT_EQ(response.body["excludedUntracked"], 1);
    EXPECT_EQ(commitCount(), 2);
    EXPECT_EQ(git(deck_, {"log", "-1", "--format=%s"}), "My check-in\n");
    EXPECT_EQ(git(deck_, {"show", "--name-only", "--format=", "HEAD"}),
              "assets/pic.png\ndeck.html\n");
    EXPECT_NE(git(deck_, {"status", "--porcelain"}).find("notes.md"), std::string::npos);
}

TEST_F(NativeDeckGitServiceCheckIn, GitMissingOrNoRepository) {
    DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{"/nonexistent/git"});
    auto response = service().commit("m");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body["error"], "git-not-available");
}

TEST_F(NativeDeckGitServiceCheckIn, AHangingGitLeavesTheDeckAsItWas) {
    write("deck.html", testing::twoSlideDeck("Changed"));
    Service::overrideTimeoutForTesting(0.5);
    useFakeGit("sleep 30");
    auto response = service().commit("m");
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body["error"], "native-git-commit");
    EXPECT_EQ(response.body["detail"],
              Service::Failure::of(Service::Failure::Kind::timedOut).description());
    DeckGitExecutable::overrideCandidatesForTesting(std::nullopt);
    EXPECT_EQ(commitCount(), 1);
    EXPECT_EQ(read("deck.html"), testing::twoSlideDeck("Changed"));
}

TEST_F(NativeDeckGitServiceCheckIn, OwnFilesAreRecordedWhenTheyStillMatch) {
    write("deck-runtime.js", "runtime");
    write("deck-presented.html", "presented");
    stdfs::create_directories(temp_ / "outside");
    stdfs::create_directory_symlink(temp_ / "outside", deck_ / "linked");
    write("linked/notes-x.js", "linked");
    Service::DudodozoFileProvenance provenance;
    provenance.runtimeFiles = {{"deck-runtime.js", sha("runtime")}};
    provenance.derived = {{"deck-presented.html", sha("presented")},
                          {"linked/notes-x.js", sha("linked")}};
    auto source = [&](const std::vector<std::string>&) { return provenance; };

    EXPECT_EQ(service().recordDudodozoFiles().body["wrote"], platform::Json::array());
    EXPECT_EQ(commitCount(), 1);

    auto response = service().recordDudodozoFiles(source);
    ASSERT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["recorded"],
              (platform::Json{"deck-presented.html", "deck-runtime.js"}));
    EXPECT_EQ(git(deck_, {"log", "-1", "--format=%s"}), "dudodozo: record corvantis's own files\n");
    EXPECT_EQ(git(deck_, {"show", "--name-only", "--format=", "HEAD"}),
              "deck-presented.html\ndeck-runtime.js\n");
}

TEST_F(NativeDeckGitServiceCheckIn, StoreResponseAndObservation) {
    FileStore::Outcome outcome;
    outcome.source = FileStore::SourceState::saved;
    outcome.history = FileStore::HistoryState::pending;
    outcome.wrote = {"a.html"};
    outcome.historyReason = "git-busy";
    outcome.historyFailure = FileStore::HistoryFailure{"c", "m", "r", std::nullopt};
    auto response = Service::storeResponse(outcome, platform::Json{{"history", "x"}, {"k", 1}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body["ok"], true);
    EXPECT_EQ(response.body["history"], "x");
    EXPECT_EQ(response.body["k"], 1);
    EXPECT_EQ(response.body["historyFailure"],
              (platform::Json{{"code", "c"}, {"message", "m"}, {"receiptID", "r"}}));
    EXPECT_EQ(response.wrote, outcome.wrote);

    outcome.error = "write precondition refused";
    EXPECT_EQ(Service::storeResponse(outcome).body["error"], "native-storage-refused");

    EXPECT_FALSE(Service::finishObservation(nullptr, "id", outcome));
    std::vector<std::string> calls;
    NativeDeckGitObservationSink sink;
    sink.checkpoint = [&](const std::string& id) -> NativeDeckGitObservationSink::Step {
        calls.push_back("checkpoint " + id);
        return {};
    };
    sink.finish = [&](const std::string& id) -> NativeDeckGitObservationSink::Step {
        calls.push_back("finish " + id);
        return std::unexpected("watcher lost");
    };
    auto observed = Service::finishObservation(&sink, "id", outcome);
    ASSERT_TRUE(observed);
    EXPECT_EQ(calls, (std::vector<std::string>{"checkpoint id", "finish id"}));
    EXPECT_EQ(observed->status, 409);
    EXPECT_EQ(observed->body["error"], "native-git-observation");
    EXPECT_EQ(observed->body["detail"], "watcher lost");
    EXPECT_EQ(observed->body["source"], "saved");
    EXPECT_EQ(observed->wrote, outcome.wrote);
}

}  // namespace
}  // namespace dudodozo

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/FileStore.h"
#include "store/GitFixture.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::toBytes;
using platform::toString;
using testing::readText;
using testing::writeText;

class StoreGitTest : public testing::GitTest {
  protected:
    void TearDown() override {
        FileStore::overrideGitRunTimeoutForTesting(std::nullopt);
        GitTest::TearDown();
    }
    // Points the runner at a fake git that logs its last argument and runs body.
    void useFakeGit(const std::string& body) {
        auto script = writeScript("fake-git", "for a; do last=$a; done\necho \"$last\" >> " +
                                                  (temp_ / "calls").string() + "\n" + body);
        DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{script});
    }
    std::vector<std::string> calls() {
        return std::filesystem::exists(temp_ / "calls") ? testing::lines(readText(temp_ / "calls"))
                                                        : std::vector<std::string>{};
    }
    FileStore::GitRun run(const std::filesystem::path& deck, std::vector<std::string> args,
                          bool checkConfig = false, std::size_t limit = FileStore::gitOutputLimit,
                          std::optional<Bytes> input = std::nullopt) {
        return FileStore::spawnGit(nullptr, deck.string(), args, true, input, checkConfig, limit);
    }
};

TEST_F(StoreGitTest, RunsRealGitWithTheAuthoritysFolder) {
    auto deck = makeRepository();
    writeText(deck / "deck.html", "x");
    auto authority = FileStore::MutationRootAuthority::bind(deck.string(), std::nullopt);
    ASSERT_TRUE(authority);
    auto status = FileStore::spawnGit(authority.get(), std::nullopt, {"status", "--porcelain"},
                                      true, std::nullopt, true, FileStore::gitOutputLimit);
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(toString(status.data), "?? deck.html\n");
    auto head = run(deck, {"rev-parse", "--verify", "-q", "HEAD"}, true);
    EXPECT_EQ(head.status, 1);
    auto ignored = FileStore::spawnGit(nullptr, deck.string(), {"check-ignore", "--stdin", "-z"},
                                       true, toBytes(std::string("x\0", 2)), true, 1024);
    EXPECT_EQ(ignored.status, 1);
    EXPECT_EQ(FileStore::spawnGit(nullptr, std::nullopt, {"status"}, true, std::nullopt, false, 16)
                  .status,
              FileStore::gitRootChanged);
}

TEST_F(StoreGitTest, RefusedSettingsStopEveryCommandButInit) {
    auto deck = makeRepository();
    git(deck, {"config", "core.pager", "cat"});
    EXPECT_EQ(run(deck, {"status"}, true).status, FileStore::gitConfigRefused);
    EXPECT_EQ(run(deck, {"-C", deck.string(), "init", "-q"}, true).status, 0);
    // Without the check the command runs.
    EXPECT_EQ(run(deck, {"status"}, false).status, 0);
}

TEST_F(StoreGitTest, NoPromptFreeGit) {
    auto deck = makeRepository();
    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::localUndoOnly);
    EXPECT_EQ(run(deck, {"status"}).status, FileStore::gitUnavailable);
    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::dudodozoCurrent);
    DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{});
    EXPECT_EQ(run(deck, {"status"}).status, FileStore::gitUnavailable);
}

TEST_F(StoreGitTest, TimeOutCoolsTheDeckDown) {
    auto deck = temp_ / "deck";
    std::filesystem::create_directories(deck);
    useFakeGit("sleep 30");
    FileStore::overrideGitRunTimeoutForTesting(0.4);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(deck, {"first"}).status, FileStore::gitTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(run(deck, {"second"}).status, FileStore::gitTimedOut);
    EXPECT_EQ(calls(), std::vector<std::string>{"first"});
    std::this_thread::sleep_for(450ms);
    useFakeGit("exit 3");
    EXPECT_EQ(run(deck, {"third"}).status, 3);
}

TEST_F(StoreGitTest, OutputLimitSignalsAndNulBytes) {
    auto deck = temp_ / "deck";
    std::filesystem::create_directories(deck);
    useFakeGit("head -c 100 /dev/zero");
    auto exact = run(deck, {"x"}, false, 100);
    EXPECT_EQ(exact.status, 0);
    EXPECT_EQ(exact.data.size(), 100u);
    EXPECT_EQ(run(deck, {"x"}, false, 99).status, FileStore::gitNotRun);
    EXPECT_TRUE(run(deck, {"x"}, false, 99).data.empty());

    useFakeGit("kill -9 $$");
    EXPECT_EQ(run(deck, {"x"}).status, FileStore::gitNotRun);

    std::filesystem::remove(temp_ / "calls");
    useFakeGit("exit 0");
    EXPECT_EQ(run(deck, {std::string("a\0b", 3)}).status, FileStore::gitNotRun);
    EXPECT_TRUE(calls().empty());
}

TEST_F(StoreGitTest, RootReplacedWhileGitRunsDropsTheOutput) {
    auto deck = temp_ / "deck";
    std::filesystem::create_directories(deck);
    auto authority = FileStore::MutationRootAuthority::bind(deck.string(), std::nullopt);
    ASSERT_TRUE(authority);
    // Git runs in the folder the descriptor holds; it moves that folder away and puts another in
    // its place, then succeeds.
    useFakeGit("d=\"" + deck.string() + "\"; mv \"$d\" \"$d.moved\"; mkdir \"$d\"; echo out");
    auto result = FileStore::spawnGit(authority.get(), std::nullopt, {"status"}, true, std::nullopt,
                                      false, 1024);
    EXPECT_EQ(result.status, FileStore::gitRootChanged);
    EXPECT_TRUE(result.data.empty());
    EXPECT_EQ(FileStore::spawnGit(authority.get(), std::nullopt, {"status"}, true, std::nullopt,
                                  false, 1024)
                  .status,
              FileStore::gitRootChanged);
}

TEST(StoreGitUse, ReadsTheSwitch) {
    struct Case {
        std::string text;
        std::optional<bool> enabled;
    };
    const Case cases[] = {
        {"{}", true},
        {"{\"title\":\"x\"}", true},
        {"{\"git\":{}}", true},
        {"{\"git\":{\"enabled\":false}}", false},
        {"{\"git\":{\"enabled\":true,\"auto\":false}}", true},
        {"{\"git\":{\"enabled\":0}}", false},
        {"{\"git\":{\"enabled\":1}}", true},
        {"{\"git\":{\"enabled\":\"no\"}}", std::nullopt},
        {"{\"git\":{\"enabled\":2}}", std::nullopt},
        {"{\"git\":true}", std::nullopt},
        {"[]", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileStore::gitUseEnabled(toBytes(c.text)), c.enabled) << c.text;
    }
    std::string big = "{\"pad\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}";
    EXPECT_EQ(FileStore::gitUseEnabled(toBytes(big)), std::nullopt);
}

TEST(StoreGitUse, ReadsTheDecksFile) {
    testing::TempDir temp;
    auto deck = temp.path() / "deck";
    std::filesystem::create_directories(deck);
    EXPECT_EQ(FileStore::gitUseEnabled(deck.string(), std::nullopt), true);
    writeText(deck / "deck.config.json", "{\"git\":{\"enabled\":false}}");
    EXPECT_EQ(FileStore::gitUseEnabled(deck.string(), std::nullopt), false);
    std::filesystem::remove(deck / "deck.config.json");
    std::filesystem::create_symlink(temp.path() / "elsewhere.json", deck / "deck.config.json");
    EXPECT_EQ(FileStore::gitUseEnabled(deck.string(), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace dudodozo

#include "coordinator/document/DocumentCoordinatorGit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/FsInspect.h"
#include "platform/Log.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class DocumentCoordinatorGitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::writeText(temp_ / "gitconfig", "");
        global_ = std::make_unique<testing::ScopedEnv>("GIT_CONFIG_GLOBAL",
                                                       (temp_ / "gitconfig").string());
        noSystem_ = std::make_unique<testing::ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1");
        deck_ = stdfs::path(*platform::fs::realPath(temp_.str())) / "deck";
        stdfs::create_directories(deck_);
        run("git init -q -b main");
    }
    void run(const std::string& command) {
        const std::string line = "cd '" + deck_.string() +
                                 "' && git -c user.name=T -c user.email=t@e " + command.substr(4) +
                                 " >/dev/null";
        ASSERT_EQ(std::system(line.c_str()), 0) << command;
    }
    void commit(const std::string& text, const std::string& message) {
        testing::writeText(deck_ / "deck.html", text);
        run("git add -A");
        run("git commit -q -m '" + message + "'");
    }
    template <class T>
    T await(std::optional<T>& slot) {
        EXPECT_TRUE(platform::MainQueue::shared().runUntil([&] { return slot.has_value(); }, 20s));
        return slot.value_or(T{});
    }

    testing::TempDir temp_{"coordgit"};
    std::unique_ptr<testing::ScopedEnv> global_;
    std::unique_ptr<testing::ScopedEnv> noSystem_;
    stdfs::path deck_;
    platform::SerialQueue queue_{"coordinator"};
};

TEST_F(DocumentCoordinatorGitTest, PastVersionsPageOnTheQueue) {
    commit("<section data-id=\"a\">1</section>", "first");
    DocumentCoordinatorGit coordinator(queue_);
    std::optional<CoordinatorResponse> answer;
    coordinator.gitVersions(deck_.string(), 0, std::nullopt,
                            [&](CoordinatorResponse response) { answer = std::move(response); });
    auto response = await(answer);
    EXPECT_EQ(response.status, 200) << response.body.dump();
    EXPECT_EQ(response.body["versions"].size(), 1u);

    CoordinatorResponse busy{503, {{"ok", false}, {"error", "busy"}}, {}};
    DocumentCoordinatorGit held(queue_, [&](const std::string&) { return busy; });
    answer.reset();
    held.gitVersions(deck_.string(), 0, std::nullopt,
                     [&](CoordinatorResponse response) { answer = std::move(response); });
    EXPECT_EQ(await(answer), busy);
}

TEST_F(DocumentCoordinatorGitTest, WholeDeckUndoObservedByTheWatcher) {
    commit("one", "h1");
    commit("two", "h0");
    auto context = NativeDeckWatcherContext::make(deck_.string(), 1, "test");
    ASSERT_TRUE(context);
    std::vector<NativeDeckWatcherEvent> events;
    auto watcher = NativeDeckWatcher::make(
        *context, [&](const NativeDeckWatcherEvent& event) { events.push_back(event); });
    ASSERT_TRUE(watcher->start()) << "watcher";

    DocumentCoordinatorGit coordinator(queue_);
    std::optional<NativeDeckHistoryExecution> answer;
    coordinator.performNativeHistoryTransition(
        NativeDeckHistoryDirection::undo, {}, deck_.string(), watcher,
        [&](NativeDeckHistoryExecution execution) { answer = std::move(execution); });
    auto execution = await(answer);
    EXPECT_EQ(execution.disposition, NativeDeckHistoryStorageDisposition::landed)
        << (execution.failure    ? execution.failure->description()
            : execution.response ? execution.response->body.dump()
                                 : "");
    EXPECT_EQ(testing::readText(deck_ / "deck.html"), "one");
    watcher->stop();

    // Without a watcher nothing is written.
    answer.reset();
    coordinator.performNativeHistoryTransition(
        NativeDeckHistoryDirection::undo, {}, deck_.string(), nullptr,
        [&](NativeDeckHistoryExecution e) { answer = std::move(e); });
    execution = await(answer);
    EXPECT_EQ(execution.disposition, NativeDeckHistoryStorageDisposition::prewriteRefused);
    EXPECT_EQ(execution.failure, NativeDeckHistoryFailure::prewriteRefused(
                                     std::string(DocumentCoordinatorGit::kWatcherUnavailable)));
    EXPECT_EQ(testing::readText(deck_ / "deck.html"), "one");
}

TEST_F(DocumentCoordinatorGitTest, VersionFailureCause) {
    platform::log::setCapture(true);
    EXPECT_EQ(DocumentCoordinatorGit::gitVersionFailureCause(
                  NativeDeckGitService::Failure::unsafeTree("x")),
              "unsupportedVersion");
    EXPECT_EQ(
        DocumentCoordinatorGit::gitVersionFailureCause(NativeDeckGitService::Failure::other("y")),
        "versionUnavailable");
    auto lines = platform::log::captured();
    platform::log::setCapture(false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "corvantis Past Versions preview refused: unsupportedVersion");
}

}  // namespace
}  // namespace dudodozo

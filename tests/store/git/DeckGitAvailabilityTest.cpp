#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/FsInspect.h"
#include "store/git/DeckGitAvailability.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using Action = DeckGitAvailabilityMonitor::Action;

// A monitor whose background work waits until the test runs it; delivery is immediate.
struct Harness {
    std::vector<Action> pending;
    int checks = 0;
    bool answer = false;
    std::vector<std::pair<std::optional<bool>, bool>> changes;
    std::shared_ptr<DeckGitAvailabilityMonitor> monitor = DeckGitAvailabilityMonitor::make(
        [this] {
            ++checks;
            return answer;
        },
        [this](Action action) { pending.push_back(std::move(action)); },
        [](Action action) { action(); });
    Harness() {
        monitor->setOnChange([this](std::optional<bool> previous, bool current) {
            changes.push_back({previous, current});
        });
    }
    void runOne() {
        auto action = std::move(pending.front());
        pending.erase(pending.begin());
        action();
    }
};

TEST(DeckGitAvailabilityMonitor, CoalescesRefreshesAndReportsChanges) {
    Harness h;
    EXPECT_FALSE(h.monitor->wantsPeriodicCheck());
    h.monitor->refresh();
    for (int i = 0; i < 10; ++i)
        h.monitor->refresh();
    ASSERT_EQ(h.pending.size(), 1u);
    h.runOne();
    // The first answer is a change, even when it is false; the follow-up check starts.
    EXPECT_EQ(h.changes,
              (std::vector<std::pair<std::optional<bool>, bool>>{{std::nullopt, false}}));
    EXPECT_TRUE(h.monitor->wantsPeriodicCheck());
    ASSERT_EQ(h.pending.size(), 1u);
    h.runOne();
    EXPECT_TRUE(h.pending.empty());
    EXPECT_EQ(h.checks, 2);
    EXPECT_EQ(h.changes.size(), 1u);  // the same answer again calls nothing

    h.answer = true;
    h.monitor->refresh();
    h.runOne();
    EXPECT_EQ(h.changes.back(), (std::pair<std::optional<bool>, bool>{false, true}));
    EXPECT_FALSE(h.monitor->wantsPeriodicCheck());

    // A check that ends after the monitor is gone is dropped.
    h.monitor->refresh();
    auto action = std::move(h.pending.front());
    h.monitor.reset();
    action();
}

TEST(DeckGitAvailabilityMonitor, PollingTimer) {
    auto monitor = DeckGitAvailabilityMonitor::make([] { return false; });
    EXPECT_FALSE(monitor->polling());
    monitor->setPolling(true);
    EXPECT_TRUE(monitor->polling());
    monitor->setPolling(false);
    EXPECT_FALSE(monitor->polling());
}

TEST(DeckGitReadiness, Rules) {
    EXPECT_TRUE(DeckGitReadiness::becameWorking(false, true, true));
    EXPECT_FALSE(DeckGitReadiness::becameWorking(std::nullopt, true, true));
    EXPECT_FALSE(DeckGitReadiness::becameWorking(true, true, true));
    EXPECT_FALSE(DeckGitReadiness::becameWorking(false, false, true));
    EXPECT_FALSE(DeckGitReadiness::becameWorking(false, true, false));

    EXPECT_TRUE(DeckGitReadiness::wantsTick(true, false, true, true));
    EXPECT_TRUE(DeckGitReadiness::wantsTick(false, true, true, true));
    EXPECT_FALSE(DeckGitReadiness::wantsTick(false, false, true, true));
    EXPECT_FALSE(DeckGitReadiness::wantsTick(true, true, false, true));
    EXPECT_FALSE(DeckGitReadiness::wantsTick(true, true, true, false));
}

TEST(DeckGitReadiness, FolderTests) {
    testing::TempDir temp("ready");
    const stdfs::path base = *platform::fs::realPath(temp.str());
    const auto deck = base / "project/decks/deck";
    stdfs::create_directories(deck / ".git");
    EXPECT_FALSE(DeckGitReadiness::insideAnotherProject(deck.string()));
    for (int kind = 0; kind < 3; ++kind) {
        const auto marker = base / "project/.git";
        stdfs::remove_all(marker);
        if (kind == 0) stdfs::create_directories(marker);
        if (kind == 1) testing::writeText(marker, "gitdir: elsewhere");
        if (kind == 2) stdfs::create_symlink("nowhere", marker);
        EXPECT_TRUE(DeckGitReadiness::insideAnotherProject(deck.string())) << kind;
        EXPECT_TRUE(DeckGitReadiness::insideAnotherProject(deck.string() + "/")) << kind;
    }

    const auto home = base / "home";
    const auto cloud = home / "Library/CloudStorage/Drive/deck";
    stdfs::create_directories(cloud);
    stdfs::create_directory_symlink(cloud, base / "shortcut");
    EXPECT_TRUE(DeckGitReadiness::inSyncedFolder(cloud.string(), home.string()));
    EXPECT_TRUE(DeckGitReadiness::inSyncedFolder((base / "shortcut").string(), home.string()));

    const auto dropbox = home / "Dropbox/decks/deck";
    stdfs::create_directories(dropbox);
    EXPECT_FALSE(DeckGitReadiness::inSyncedFolder(dropbox.string(), home.string()));
    stdfs::create_directories(home / ".dropbox.cache");
    EXPECT_FALSE(DeckGitReadiness::inSyncedFolder(dropbox.string(), home.string()));
    stdfs::create_directories(home / "Dropbox/.dropbox.cache");
    EXPECT_TRUE(DeckGitReadiness::inSyncedFolder(dropbox.string(), home.string()));
}

}  // namespace
}  // namespace dudodozo

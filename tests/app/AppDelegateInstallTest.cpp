#include <gtest/gtest.h>

#include <filesystem>

#include "app/AppDelegate.h"
#include "app/BundleFixture.h"
#include "install/DeckRuntimeSyncPairGuard.h"
#include "install/KitInstaller.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Ui.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
namespace ui = platform::ui;
using testing::BundleFixture;
using testing::readText;
using testing::writeText;

class EnsureInstalled : public ::testing::Test {
  protected:
    BundleFixture bundle;
    std::shared_ptr<AppDelegate> app = AppDelegate::create();
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    std::string home = *platform::paths::home();

    void SetUp() override { platform::log::setCapture(true); }
    void TearDown() override {
        platform::log::setCapture(false);
        stdfs::remove(DeckRuntimeSyncPairGuard::canonicalJournalPath());
        stdfs::remove_all(home + "/.claude");
    }

    std::vector<std::string> alertTitles() {
        std::vector<std::string> titles;
        for (const auto& shown : ui::shownAlerts())
            titles.push_back(shown.alert.messageText);
        return titles;
    }
};

TEST_F(EnsureInstalled, AFirstLaunchInstallsSetsUpAndSaysSoOnce) {
    ASSERT_TRUE(app->ensureInstalled());
    EXPECT_EQ(app->kitInstallDisposition, KitInstallDisposition::installed);
    EXPECT_TRUE(KitInstaller::inspectInstalled(bundle.installRoot()));
    EXPECT_EQ(defaults.getString("kitRoot"), bundle.installRoot());
    EXPECT_EQ(defaults.getBool("DudodozoManagedKitSetupCompleteV2"), true);
    EXPECT_TRUE(stdfs::exists(bundle.decksRoot() + "/starter/deck.html"));
    ASSERT_EQ(alertTitles(), std::vector<std::string>{"corvantis is set up"});
    EXPECT_EQ(ui::shownAlerts()[0].alert.informativeText,
              "corvantis is ready. Its files are in \u201c" + bundle.installRoot() +
                  "\u201d.\nYour default deck folder is \u201c" + bundle.decksRoot() +
                  "\u201d.\n\nUse Choose Deck or the welcome screen to get started.");

    // The next launch touches neither the starter deck nor the user.
    writeText(bundle.decksRoot() + "/starter/deck.html", "edited by the user");
    ui::clearRecords();
    ASSERT_TRUE(AppDelegate::create()->ensureInstalled());
    EXPECT_TRUE(alertTitles().empty());
    EXPECT_EQ(readText(bundle.decksRoot() + "/starter/deck.html"), "edited by the user");

    // Without the marker the set-up runs again, still without a notice.
    (void)defaults.remove("DudodozoManagedKitSetupCompleteV2");
    stdfs::remove_all(bundle.decksRoot());
    ASSERT_TRUE(AppDelegate::create()->ensureInstalled());
    EXPECT_TRUE(alertTitles().empty());
    EXPECT_TRUE(stdfs::exists(bundle.decksRoot() + "/starter/deck.html"));
}

TEST_F(EnsureInstalled, AnUnfinishedPairingStopsTheLaunch) {
    writeText(DeckRuntimeSyncPairGuard::canonicalJournalPath(), "{}");
    EXPECT_FALSE(app->ensureInstalled());
    EXPECT_EQ(alertTitles(),
              std::vector<std::string>{"corvantis needs its installer to finish setup"});
    EXPECT_EQ(ui::shownAlerts()[0].alert.alertStyle, ui::AlertStyle::critical);
    EXPECT_EQ(platform::log::captured(),
              std::vector<std::string>{"corvantis startup stopped [pair-install-unresolved]"});
    EXPECT_FALSE(stdfs::exists(bundle.installRoot()));

    stdfs::remove(DeckRuntimeSyncPairGuard::canonicalJournalPath());
    EXPECT_TRUE(AppDelegate::create()->ensureInstalled());
}

TEST_F(EnsureInstalled, AMixedBundleRunsNoInstaller) {
    bundle.rewrite({{"CFBundleVersion", "999"}});
    EXPECT_FALSE(app->ensureInstalled());
    EXPECT_EQ(platform::log::captured(),
              std::vector<std::string>{"corvantis installation stopped: operation=preflight"});
    ASSERT_EQ(ui::shownAlerts().size(), 1u);
    EXPECT_EQ(ui::shownAlerts()[0].alert.messageText, "corvantis could not update its files");
    EXPECT_FALSE(stdfs::exists(bundle.installRoot()));
}

TEST_F(EnsureInstalled, WithoutTheStarterOnlyTheSkillIsSetUp) {
    bundle.rewrite({{"DudodozoStarterDeck", "NO"}, {"DudodozoLocksInstallRoot", "YES"}});
    stdfs::create_directories(home + "/.claude");
    ASSERT_TRUE(app->ensureInstalled());
    EXPECT_FALSE(stdfs::exists(bundle.decksRoot()));
    EXPECT_TRUE(stdfs::exists(home + "/.claude/skills/dudodozo/SKILL.md"));
    EXPECT_EQ(defaults.getBool("DudodozoManagedKitSetupCompleteV2"), true);
    // A locked install root is never recorded.
    EXPECT_FALSE(defaults.getString("kitRoot"));
}

TEST_F(EnsureInstalled, ADeckDriveRefusalEndsTheSetUp) {
    ManagedFirstRunSetup::newDeckRefusal() = [](const std::string&) {
        return std::optional<std::string>("corvantis can\u2019t save decks on that drive.");
    };
    EXPECT_FALSE(app->ensureInstalled());
    auto alerts = ui::shownAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].alert.messageText, "corvantis could not finish setup");
    EXPECT_EQ(alerts[0].alert.informativeText,
              "corvantis can\u2019t save decks on that drive. Nothing was created.");
    EXPECT_EQ(platform::log::captured().back(), "corvantis setup stopped: operation=decksDrive");
    EXPECT_FALSE(defaults.getBool("DudodozoManagedKitSetupCompleteV2"));
}

TEST_F(EnsureInstalled, RetainedCopiesAreExplainedAndShown) {
    auto keep = [](KitInstallOperation op) {
        return KitInstallFailure::keepingCopies(op, "/x", "kept", "extra.txt");
    };
    ui::setResponder([](const ui::Alert&) { return std::optional<int>(ui::kFirstButtonResponse); });
    app->showKitInstallFailure(keep(KitInstallOperation::recover));
    ui::setResponder(nullptr);
    app->showKitInstallFailure(keep(KitInstallOperation::preflight));

    auto alerts = ui::shownAlerts();
    ASSERT_EQ(alerts.size(), 2u);
    const std::string hint =
        "\n\nSome items may be hidden. In the file manager, press Ctrl-Shift-Period to show them.";
    EXPECT_EQ(alerts[0].alert.informativeText.rfind("An unfinished toolkit recovery for \u201c", 0),
              0u);
    EXPECT_TRUE(alerts[0].alert.informativeText.ends_with(hint));
    EXPECT_EQ(alerts[0].alert.buttons,
              (std::vector<std::string>{"Show in the file manager", "Cancel"}));
    EXPECT_EQ(alerts[1].alert.informativeText.rfind("The toolkit folder \u201c", 0), 0u);
    EXPECT_NE(alerts[1].alert.informativeText.find("\u201cdudodozo.quarantine-\u2026\u201d"),
              std::string::npos);
    // Only the first was answered with its first button.
    EXPECT_EQ(ui::revealedPaths(), std::vector<std::string>{bundle.installRoot()});
    EXPECT_EQ(platform::log::captured(),
              (std::vector<std::string>{
                  "corvantis installation stopped: operation=recover",
                  "corvantis toolkit retention: unexpectedRelativePath=extra.txt",
                  "corvantis installation stopped: operation=preflight",
                  "corvantis toolkit retention: unexpectedRelativePath=extra.txt"}));
}

}  // namespace
}  // namespace dudodozo

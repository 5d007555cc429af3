#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/AppDelegate.h"
#include "app/BundleFixture.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Ui.h"

namespace dudodozo {
namespace {

namespace ui = platform::ui;
using AdmissionError = DudodozoUpdateInstallation::AdmissionError;
using Copy = DudodozoEarlierCopies::Copy;
using testing::BundleFixture;

constexpr auto kPump = std::chrono::seconds(10);

// The update start-up with every neighbour scripted and every delay shortened.
class UpdateStartup : public ::testing::Test {
  protected:
    BundleFixture bundle;
    std::shared_ptr<AppDelegate> app = AppDelegate::create();
    DudodozoUpdaterConfiguration config;
    std::vector<UpdateStartupServices::Admission>
        admissions;  // answered in turn, the last repeated
    std::atomic<int> admitted{0};
    int moveOffers = 0;

    void SetUp() override {
        config.downloadPage = "https://example.com/download";
        config.installRoot = bundle.root() + "/support";
        config.decksRoot = bundle.decksRoot();
        config.bundleID = "eu.tovrik.corvantis.mac";
        auto& s = app->updateServices;
        s.readConfiguration = [this](const platform::Json&, const std::string&) {
            return std::expected<std::optional<DudodozoUpdaterConfiguration>,
                                 DudodozoUpdateFailure>(config);
        };
        s.verifiedIdentity = [](const std::string& path, const std::string& id) {
            return std::expected<DudodozoInstalledUpdateIdentity, platform::Error>(
                DudodozoInstalledUpdateIdentity{path, id, 1, "0.1"});
        };
        s.prepareFirstRun = [](const DudodozoFirstRun::Plan&) {
            return std::expected<DudodozoFirstRun::Outcome, DudodozoFirstRun::Failure>(
                DudodozoFirstRun::Outcome::alreadySetUp);
        };
        s.admit = [this](const DudodozoUpdaterConfiguration&, const platform::Bundle&)
            -> std::expected<DudodozoUpdateInstallation, DudodozoUpdateInstallation::Error> {
            int n = admitted++;
            const auto& answer = admissions[std::min<std::size_t>(n, admissions.size() - 1)];
            if (answer) return *answer;
            if (const auto* e = std::get_if<AdmissionError>(&answer.error())) {
                return std::unexpected<DudodozoUpdateInstallation::Error>(
                    std::in_place, std::in_place_index<0>, *e);
            }
            return std::unexpected<DudodozoUpdateInstallation::Error>(
                std::in_place, std::in_place_index<1>, platform::Error::other("scripted"));
        };
        s.offerMove = [this](const DudodozoFirstLaunch::Environment&) {
            ++moveOffers;
            return false;
        };
        s.scanEarlierCopies = [](const Copy&, const std::string&, const std::string&) {
            return std::vector<Copy>{};
        };
        s.waitRetryDelay = s.finishOfferDelay = s.earlierCopyDelay = std::chrono::milliseconds(1);
        platform::log::setCapture(true);
    }
    void TearDown() override { platform::log::setCapture(false); }

    static UpdateStartupServices::Admission refusal(AdmissionError e) {
        return std::unexpected<UpdateStartupServices::Error>(std::in_place, std::in_place_index<0>,
                                                             e);
    }

    // Starts the launch and pumps the main queue until the start-up has settled.
    void launch() {
        app->applicationDidFinishLaunching({});
        platform::MainQueue::shared().runUntil(
            [&] {
                return !app->updateStartupInFlight &&
                       (app->updateStartupComplete || app->updateRecoveryWindow);
            },
            kPump);
    }
};

TEST_F(UpdateStartup, ABuildWithoutAnUpdaterLaunchesStraightThrough) {
    app->updateServices.readConfiguration = [](const platform::Json&, const std::string&) {
        return std::expected<std::optional<DudodozoUpdaterConfiguration>, DudodozoUpdateFailure>(
            std::nullopt);
    };
    app->applicationDidFinishLaunching({});
    EXPECT_TRUE(app->updateStartupComplete);
    EXPECT_EQ(app->kitInstallDisposition, KitInstallDisposition::installed);
}

TEST_F(UpdateStartup, WaitIsRetriedFourTimesThenTheWindowWaits) {
    admissions = {refusal(AdmissionError::wait)};
    app->applicationDidFinishLaunching({});
    platform::MainQueue::shared().runUntil([&] { return app->updateRecoveryWindow != nullptr; },
                                           kPump);
    ASSERT_TRUE(app->updateRecoveryWindow);
    EXPECT_EQ(admitted.load(), 5);
    EXPECT_EQ(app->updateStartupWaitRetries, 4);
    EXPECT_EQ(app->updateRecoveryWindow->message().rfind(
                  "Another corvantis copy or an earlier update", 0),
              0u);
    EXPECT_TRUE(app->kitInstallFailed);
    EXPECT_FALSE(app->kitInstallDisposition);
    EXPECT_EQ(platform::log::captured().front(), "corvantis update startup held: admission wait");
}

TEST_F(UpdateStartup, ANewerCopyIsNamedAndTheLaunchStaysHeld) {
    admissions = {refusal(AdmissionError::newer)};
    launch();
    ASSERT_TRUE(app->updateRecoveryWindow);
    std::string name = DudodozoAppName::current();
    EXPECT_EQ(app->updateRecoveryWindow->message(),
              "A newer " + name +
                  " was used on this computer. Open that one, or download the latest " + name +
                  ". Your decks are not changed.");
    EXPECT_EQ(app->updateRecoveryWindow->downloadPage(), config.downloadPage);
    EXPECT_FALSE(app->kitInstallDisposition);
}

TEST_F(UpdateStartup, AFirstRunOutsideTheApplicationsFolderOffersTheMoveFirst) {
    admissions = {DudodozoUpdateInstallation{config}};
    app->updateServices.prepareFirstRun = [](const DudodozoFirstRun::Plan&) {
        return std::expected<DudodozoFirstRun::Outcome, DudodozoFirstRun::Failure>(
            std::unexpected(DudodozoFirstRun::Failure{
                DudodozoFirstRun::Failure::Kind::moveToApplications, "Move me first."}));
    };
    launch();
    EXPECT_EQ(moveOffers, 1);
    ASSERT_TRUE(app->updateRecoveryWindow);
    EXPECT_EQ(app->updateRecoveryWindow->message(), "Move me first.");
    EXPECT_EQ(admitted.load(), 0);
}

TEST_F(UpdateStartup, AnAdmissionAfterTheWindowRunsTheLaunchAndHidesIt) {
    admissions = {refusal(AdmissionError::checkAgain), DudodozoUpdateInstallation{config}};
    launch();
    ASSERT_TRUE(app->updateRecoveryWindow);
    EXPECT_EQ(app->updateRecoveryWindow->message().rfind("corvantis could not confirm", 0), 0u);
    auto window = app->updateRecoveryWindow;
    window->checkAgain();
    platform::MainQueue::shared().runUntil([&] { return app->updateStartupComplete; }, kPump);
    EXPECT_TRUE(app->updateStartupComplete);
    EXPECT_FALSE(app->updateRecoveryWindow);
    EXPECT_FALSE(window->visible());
    EXPECT_TRUE(app->updaterInstallation);
    EXPECT_FALSE(app->kitInstallFailed);
    EXPECT_EQ(app->kitInstallDisposition, KitInstallDisposition::installed);
}

TEST_F(UpdateStartup, EarlierCopiesAreOfferedOncePerCopy) {
    std::vector<Copy> copies{{"/apps/Old.app", "eu.tovrik.corvantis.mac", 0, "0.0"},
                             {"/apps/Older.app", "eu.tovrik.corvantis.mac", 0, "0.0-a"}};
    std::vector<std::string> trashed;
    app->updateServices.scanEarlierCopies = [&](const Copy&, const std::string&,
                                                const std::string&) { return copies; };
    app->updateServices.moveToTrash = [&](const Copy& copy) {
        trashed.push_back(copy.path);
        return true;
    };
    ui::setResponder([](const ui::Alert&) { return std::optional<int>(ui::kFirstButtonResponse); });
    auto offer = [&] {
        std::size_t before = ui::notices().size();
        app->offerEarlierCopy(false, bundle.decksRoot());
        platform::MainQueue::shared().runUntil([&] { return ui::notices().size() > before; },
                                               kPump);
    };
    offer();
    offer();
    ASSERT_EQ(trashed, (std::vector<std::string>{"/apps/Old.app", "/apps/Older.app"}));
    auto asked = platform::UserDefaults::standard().getJson(DudodozoEarlierCopies::askedKey);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, platform::Json({"/apps/Old.app|eu.tovrik.corvantis.mac|0",
                                      "/apps/Older.app|eu.tovrik.corvantis.mac|0"}));
    EXPECT_EQ(ui::notices().back().rfind("Moved ", 0), 0u);

    // Nothing left to offer: the fallback notice, when asked for.
    app->offerEarlierCopy(true, bundle.decksRoot());
    platform::MainQueue::shared().runUntil(
        [&] { return ui::notices().back().rfind("Your earlier app", 0) == 0; }, kPump);
    EXPECT_EQ(ui::notices().back().rfind(
                  "Your earlier app and its slideshows are still on this computer.", 0),
              0u);
    EXPECT_EQ(ui::shownAlerts().size(), 2u);
}

}  // namespace
}  // namespace dudodozo

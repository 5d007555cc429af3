// Terms at launch: the question asked until the user agrees or quits, the full terms opened in
// between, the agreement remembered in the profile state root, and a failed save that only logs.
#include <gtest/gtest.h>

#include <deque>

#include "app/AppDelegate.h"
#include "app/BundleFixture.h"
#include "install/DudodozoTerms.h"
#include "platform/Log.h"
#include "platform/Ui.h"
#include "platform/ui/Application.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace ui = platform::ui;
using testing::BundleFixture;
using testing::ScopedEnv;
using testing::TempDir;

constexpr int kAgree = ui::kFirstButtonResponse;
constexpr int kRead = ui::kFirstButtonResponse + 1;
constexpr int kQuit = ui::kFirstButtonResponse + 2;

class Terms : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setCapture(true);
        ui::clearRecords();
    }
    void TearDown() override {
        ui::setResponder(nullptr);
        platform::log::setCapture(false);
        ui::Application::shared().reset();
    }

    // Answers the alerts with the given buttons, in order.
    void answer(std::deque<int> responses) {
        ui::setResponder([responses](const ui::Alert&) mutable -> std::optional<int> {
            if (responses.empty()) return std::nullopt;
            int next = responses.front();
            responses.pop_front();
            return next;
        });
    }

    BundleFixture bundle_{{{"DudodozoShipTerms", "YES"}, {"DudodozoTermsHost", "terms.test"}}};
    TempDir state_{"state"};
    ScopedEnv stateRoot_{"DUDODOZO_PROFILE_STATE_ROOT", state_.str() + "/Dudodozo"};
    std::string record_ = state_.str() + "/Dudodozo/terms.json";
};

TEST_F(Terms, TheQuestionRepeatsUntilAgreedOrQuit) {
    struct Case {
        const char* name;
        std::deque<int> responses;
        bool agreed;
        std::size_t openedTerms;
    };
    const Case cases[] = {
        {"agreed at once", {kAgree}, true, 0},
        {"read twice, then agreed", {kRead, kRead, kAgree}, true, 2},
        {"quit", {kQuit}, false, 0},
        {"read, then quit", {kRead, kQuit}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state_.str() + "/Dudodozo");
        ui::clearRecords();
        ui::Application::shared().deactivate();
        answer(c.responses);
        auto app = AppDelegate::create();

        EXPECT_EQ(app->agreeToShipTermsAtLaunch(), c.agreed);
        auto alerts = ui::shownAlerts();
        ASSERT_EQ(alerts.size(), c.responses.size());
        for (const auto& shown : alerts) {
            EXPECT_EQ(shown.alert.messageText, DudodozoTerms::sheetTitle);
            EXPECT_EQ(shown.alert.informativeText, DudodozoTerms::sheetText());
            EXPECT_EQ(
                shown.alert.buttons,
                (std::vector<std::string>{"Agree and Continue", "Read the Full Terms", "Quit"}));
            EXPECT_FALSE(shown.asSheet);
        }
        EXPECT_TRUE(ui::Application::shared().isActive());
        EXPECT_EQ(ui::openedURLs(),
                  std::vector<std::string>(c.openedTerms, "https://terms.test/terms/"));
        // Agreeing remembers it; quitting writes nothing.
        EXPECT_EQ(DudodozoTerms::isAccepted(record_), c.agreed);
        EXPECT_EQ(std::filesystem::exists(record_), c.agreed);
        EXPECT_TRUE(platform::log::captured().empty());
    }
}

TEST_F(Terms, AnAgreementIsNotAskedAgainUntilTheVersionChanges) {
    answer({kAgree});
    ASSERT_TRUE(AppDelegate::create()->agreeToShipTermsAtLaunch());
    ASSERT_EQ(ui::shownAlerts().size(), 1u);

    // The next launch asks nothing.
    ui::clearRecords();
    answer({});
    EXPECT_TRUE(AppDelegate::create()->agreeToShipTermsAtLaunch());
    EXPECT_TRUE(ui::shownAlerts().empty());

    // A record of other terms is asked again.
    testing::writeText(record_, R"({"accepted":"2025-01-01T00:00:00Z","version":"2025-01-01"})");
    answer({kQuit});
    EXPECT_FALSE(AppDelegate::create()->agreeToShipTermsAtLaunch());
    EXPECT_EQ(ui::shownAlerts().size(), 1u);
}

TEST_F(Terms, AnAgreementThatCannotBeSavedIsLoggedAndTheLaunchGoesOn) {
    // A file stands where the profile state root's folder belongs.
    testing::writeText(state_.str() + "/Dudodozo", "not a folder");
    answer({kAgree});
    EXPECT_TRUE(AppDelegate::create()->agreeToShipTermsAtLaunch());
    EXPECT_EQ(platform::log::captured(),
              std::vector<std::string>{"corvantis could not save the agreed Terms"});

    // Asked again at the next launch.
    ui::clearRecords();
    answer({kAgree});
    EXPECT_TRUE(AppDelegate::create()->agreeToShipTermsAtLaunch());
    EXPECT_EQ(ui::shownAlerts().size(), 1u);
}

}  // namespace
}  // namespace dudodozo

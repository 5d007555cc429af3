// A fresh delegate's state, the current deck's derived state, and the appearance applied to the
// application and its windows.
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/BundleFixture.h"
#include "platform/Defaults.h"
#include "platform/ui/Application.h"
#include "platform/web/FakeWebView.h"

namespace dudodozo {
namespace {

namespace ui = platform::ui;
using testing::BundleFixture;

TEST(AppDelegateState, AFreshDelegateHoldsOnlyInitialValues) {
    BundleFixture bundle;
    auto app = AppDelegate::create();
    EXPECT_EQ(app->window, nullptr);
    EXPECT_EQ(app->current(), std::nullopt);
    EXPECT_EQ(app->deckSaveStateLabel, "No deck");
    EXPECT_EQ(app->gitHistoryBadge, "Local");
    EXPECT_EQ(app->gitHistoryTip, "Git check-ins: unavailable for this deck.");
    EXPECT_EQ(app->recentHistoryStatus, "disabled");
    EXPECT_TRUE(app->audienceWantsFullscreen);
    EXPECT_EQ(app->chaptersAllState, "all");
    EXPECT_EQ(app->thumbnailPasteboardType, "app.dudodozo.slide-selection");
    EXPECT_EQ(app->filmstripRequestedWidth, 176);
    EXPECT_EQ(app->feedbackSentAt.key, "dudodozo.feedback.sent-at");
    EXPECT_EQ(app->webTabRead.key, "dudodozo.webchat.tab-read-at");
    EXPECT_EQ(app->layoutPreferences.profile, "combined");
    EXPECT_FALSE(app->nativeClaudePreparationGeneration.empty());
    EXPECT_EQ(app->nativeClaudeHostKind, AppDelegate::NativeClaudeHostKind::codeTab);
    EXPECT_FALSE(app->launchUIReady);
    EXPECT_EQ(app->nativeMenuTrackingCount, 0);
}

TEST(AppDelegateState, TheDeckStateAttentionFollowsGitOnlyForTheActiveContext) {
    BundleFixture bundle;
    auto app = AppDelegate::create();
    EXPECT_EQ(app->deckSaveStateAttention(), std::nullopt);
    app->deckSaveSnapshotAttention =
        DudodozoDeckStateAttention{"Not checked in", "Check in", DudodozoDeckStateAttention::CheckIn{}};
    DeckContext active;
    active.slug = "a";
    active.canonicalRoot = "/d/a";
    app->deckContextAuthority.active = active;
    AppDelegate::GitState off;
    off.enabled = false;
    struct Case {
        std::optional<AppDelegate::GitMenuState> git;
        std::string cause;
    };
    DeckContext other = active;
    other.slug = "b";
    const Case cases[] = {
        {std::nullopt, "Not checked in"},
        {AppDelegate::GitMenuState{active, off}, "History is off"},
        {AppDelegate::GitMenuState{active, AppDelegate::GitState{}}, "Not checked in"},
        {AppDelegate::GitMenuState{other, off}, "Not checked in"},
    };
    for (const auto& c : cases) {
        app->gitMenuState = c.git;
        EXPECT_EQ(app->deckSaveStateAttention()->cause, c.cause);
    }
}

TEST(AppDelegateState, SettingTheCurrentDeckTellsTheWebChatsEveryTimeAndCancelsADriveSignIn) {
    BundleFixture bundle;
    auto app = AppDelegate::create();
    int told = 0, cancelled = 0;
    app->webLLMController = std::make_shared<WebLLMController>();
    app->webLLMController->activeDeckChanged = [&] { ++told; };
    app->driveSignIn = AppDelegate::DriveSignIn{"a", "gemini", {[&] { ++cancelled; }}};
    app->setCurrent("a");
    app->setCurrent("a");
    EXPECT_EQ(told, 2);
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(app->driveSignIn);
    app->setCurrent(std::nullopt);
    EXPECT_EQ(told, 3);
}

TEST(Appearance, AChoiceIsStoredAndAppliedToTheApplicationAndItsWindows) {
    BundleFixture bundle;
    auto app = AppDelegate::create();
    auto engine = std::make_shared<platform::web::FakeWebEngine>();
    app->windowServices.webEngine = engine;
    app->buildMainWindow();
    app->showMainWindow();
    auto& application = ui::Application::shared();
    auto& defaults = platform::UserDefaults::standard();
    auto page = engine->views().front().lock();

    // With no stored choice the application is dark.
    EXPECT_EQ(AppearanceChoice::current(defaults), DudodozoAppearanceChoice::dark);
    app->applyAppearance(AppearanceChoice::current(defaults), false);
    EXPECT_EQ(application.appearance(), ui::Appearance::dark());
    EXPECT_EQ(app->window->effectiveAppearance(), ui::Appearance::dark());
    EXPECT_TRUE(page->calls().empty());  // no refresh asked: nothing sent to the page

    struct Case {
        void (AppDelegate::*action)();
        DudodozoAppearanceChoice stored;
        ui::Appearance system;
        ui::Appearance effective;
    };
    const Case cases[] = {
        {&AppDelegate::selectLightAppearance, DudodozoAppearanceChoice::light,
         ui::Appearance::dark(), ui::Appearance::light()},
        {&AppDelegate::selectDarkAppearance, DudodozoAppearanceChoice::dark,
         ui::Appearance::light(), ui::Appearance::dark()},
        // Following the system: the system's appearance, and again when it changes.
        {&AppDelegate::selectAutomaticAppearance, DudodozoAppearanceChoice::system,
         ui::Appearance::dark(), ui::Appearance::dark()},
        {&AppDelegate::selectAutomaticAppearance, DudodozoAppearanceChoice::system,
         ui::Appearance::light(), ui::Appearance::light()},
    };
    for (const auto& c : cases) {
        application.setSystemAppearance(c.system);
        ((*app).*c.action)();
        EXPECT_EQ(AppearanceChoice::current(defaults), c.stored);
        EXPECT_EQ(defaults.getString("dudodozo.ui.appearance.v1"), AppearanceChoice::rawValue(c.stored));
        EXPECT_EQ(app->window->effectiveAppearance(), c.effective);
        ASSERT_FALSE(page->calls().empty());
        EXPECT_EQ(page->calls().back().arguments,
                  (platform::Json{{"dark", c.effective == ui::Appearance::dark()}}));
    }
    EXPECT_EQ(AppearanceChoice::title(DudodozoAppearanceChoice::system),
              "Automatic (follows the system)");
    application.reset();
}

TEST(MainWindow, RegistersThePageChannelsOfItsProfile) {
    for (const bool mac : {false, true}) {
        BundleFixture bundle(mac ? std::map<std::string, std::string>{
                                       {"DudodozoRuntimeProfile", "mac"},
                                       {"DudodozoRuntimeMode", "native"}}
                                 : std::map<std::string, std::string>{});
        auto app = AppDelegate::create();
        auto engine = std::make_shared<platform::web::FakeWebEngine>();
        app->windowServices.webEngine = engine;
        app->buildMainWindow();
        auto page = engine->views().front().lock();
        for (const char* name : {"deckExport", "deckShadow", "deckShadowDone", "deckWrite",
                                 "deckFlushBarrier", "deckUI"}) {
            EXPECT_TRUE(page->hasMessageHandler(name, platform::web::ContentWorld::page())) << name;
        }
        EXPECT_EQ(page->hasMessageHandler("deckService", platform::web::ContentWorld::page()), mac);
        EXPECT_EQ(page->configuration().applicationNameForUserAgent, "DudodozoShell");
        ASSERT_EQ(page->userScripts().size(), 1u);
        EXPECT_NE(page->userScripts()[0].source.find(std::string("dudodozo.annotation-globals.") +
                                                     (mac ? "mac" : "combined")),
                  std::string::npos);
        EXPECT_EQ(app->window->title(), "corvantis");
        EXPECT_EQ(app->toolbar->identifier(), "dudodozo.main.toolbar.grouped.v1");
        EXPECT_FALSE(app->toolbar->allowsUserCustomization);

        // The panes are laid out around the slide: empty panes at zero size, the welcome view
        // collapsed while hidden, the page filling the rest under the edge band.
        app->window->layoutIfNeeded();
        const auto content = app->mainContentView()->frame();
        EXPECT_EQ(content.size, (ui::Size{1440, 900 - ui::Toolbar::height}));
        EXPECT_EQ(app->feedbackStrip->frame().height(), 0);
        EXPECT_EQ(app->marksColumn->frame().width(), 0);
        EXPECT_EQ(app->aiLoopColumn->frame().width(), 0);
        EXPECT_TRUE(app->aiLoopColumn->isHidden());
        EXPECT_EQ(app->mainChromeEdgeBand->frame().height(), 14);
        EXPECT_EQ(app->filmstripContainer->frame().width(), 176);
        EXPECT_EQ(app->welcomeView->frame().size, (ui::Size{0, 0}));
        EXPECT_TRUE(app->chaptersAllButton->isHidden());
        const auto pageFrame = app->webView->view()->frame();
        EXPECT_EQ(pageFrame.width(), 1440 - 176);
        EXPECT_EQ(pageFrame.height(), content.height() - 14);
        ui::Application::shared().reset();
    }
}

}  // namespace
}  // namespace dudodozo

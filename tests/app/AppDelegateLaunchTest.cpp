// The launch sequence, headless, with every step of other subsystems replaced by a recorder:
// the order of the steps in both runtime profiles, each stop point with its log line and alert,
// and a held launch entered again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/BundleFixture.h"
#include "app/kit/DudodozoExperience.h"
#include "platform/Log.h"
#include "platform/Ui.h"
#include "platform/ui/Application.h"
#include "platform/web/FakeWebView.h"

namespace dudodozo {
namespace {

namespace ui = platform::ui;
using testing::BundleFixture;

struct Recorder {
    std::vector<std::string> steps;
    std::function<void()> note(const std::string& name) {
        return [this, name] { steps.push_back(name); };
    }
};

// Replaces every step with a recorder; the answers of the deciding steps are the case's.
struct Answers {
    bool holdForUpdate = false;
    bool terms = true;
    bool launchFlagsValid = true;
    bool pairPending = false;
    std::string kitRoot = {};  // empty: the install root
    bool installed = true;
    bool display = true;
};

void record(AppDelegate& app, Recorder& r, const Answers& a, const std::string& installRoot) {
    auto& s = app.launchSteps;
    s.recoverKeyFrameDrafts = {};
    s.installServiceHooksPartOne = r.note("hooks-1");
    s.observeInputSourceChanges = {};
    s.holdForInstalledUpdate = [&r, a](const LaunchNotification&) {
        r.steps.push_back("update-gate");
        return a.holdForUpdate;
    };
    s.applyLaunchAppearance = r.note("appearance");
    s.migrateLegacyIdentity = r.note("legacy-identity");
    s.chatStorageUpgradeNotice = r.note("chat-storage-notice");
    s.installServiceHooksPartTwo = r.note("hooks-2");
    s.readLayoutPreferences = r.note("layout-preferences");
    s.configureSavePanelDefaults = r.note("save-panels");
    s.agreeToShipTerms = [&r, a] {
        r.steps.push_back("terms");
        return a.terms;
    };
    s.parseProfileLaunchRequest =
        [&r, a]() -> std::expected<std::optional<DudodozoProfileLaunchRequest>, std::string> {
        r.steps.push_back("launch-flags");
        if (!a.launchFlagsValid) return std::unexpected("invalid");
        return std::nullopt;
    };
    s.parseNewWindowRequest = [&r]() -> std::optional<std::pair<std::string, std::string>> {
        r.steps.push_back("new-window-request");
        return std::nullopt;
    };
    s.observeFocusDeckRequests = r.note("observe-focus");
    s.observeTransitionGlyphChanges = r.note("observe-glyphs");
    s.observeSlideDrags = r.note("observe-drags");
    s.pairInstallPending = [&r, a] {
        r.steps.push_back("pair-install");
        return a.pairPending;
    };
    s.resolveKitRoot = [&r, a, installRoot] {
        r.steps.push_back("kit-root");
        return a.kitRoot.empty() ? installRoot : a.kitRoot;
    };
    s.ensureInstalled = [&r, a] {
        r.steps.push_back("install");
        return a.installed;
    };
    s.recoverHTMLBundleImports = r.note("bundle-imports");
    s.syncRegisteredDecks = r.note("sync-decks");
    s.offerGitInstall = r.note("offer-git");
    s.graphicalSession = [a] { return a.display; };
    s.buildMenu = r.note("menu");
    s.setupStatusItem = r.note("status-item");
    s.registerObservers = r.note("observers");
    s.buildMainWindow = r.note("window");
    s.updateFilmstripLayout = r.note("filmstrip-layout");
    s.installWebLLMAutomation = r.note("webllm-automation");
    s.startLocalResultsTimer = r.note("local-results-timer");
    s.showMainWindow = [&r, &app] {
        r.steps.push_back("show-window");
        app.launchUIReady = true;
    };
    s.installNativeMCPReadOwner = r.note("read-owner");
    s.startInstalledUpdater = r.note("updater");
    s.recoverNativeLifecycleBeforeBoot = r.note("native-boot");
    s.bootServer = r.note("server-boot");
}

using Steps = std::vector<std::string>;

const Steps kPrefix{"hooks-1", "update-gate", "appearance", "legacy-identity",
                    "chat-storage-notice", "hooks-2", "layout-preferences", "save-panels"};

Steps join(const Steps& a, const Steps& b) {
    Steps all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    Answers answers;
    Steps expected;          // after the common prefix
    std::string logLine;     // the stop's log line, empty when none
    std::string alertTitle;  // the stop's alert, empty when none
    bool terminates = false;
};

const Steps kCombinedTail{"menu", "status-item", "observers", "window", "filmstrip-layout",
                          "show-window", "read-owner", "server-boot"};
const Steps kMacTail{"menu", "status-item", "observers", "window", "filmstrip-layout",
                     "webllm-automation", "local-results-timer", "show-window", "read-owner",
                     "native-boot"};
const Steps kMacPrepare{"launch-flags", "new-window-request", "observe-focus", "observe-glyphs",
                        "observe-drags", "pair-install", "kit-root"};
const std::map<std::string, std::string> kMac{{"DudodozoRuntimeProfile", "mac"},
                                              {"DudodozoRuntimeMode", "native"},
                                              {"DudodozoProfileArtifactRoot", "/profiles/a"}};

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& more) {
    for (const auto& [k, v] : more)
        base[k] = v;
    return base;
}

class Launch : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setCapture(true);
        ui::clearRecords();
    }
    void TearDown() override {
        platform::log::setCapture(false);
        ui::Application::shared().reset();
    }
};

TEST_F(Launch, RunsItsStepsInOrderAndStopsWhereAGuardFails) {
    const std::string combinedStop1 = "corvantis startup stopped [profile-runtime-mismatch]";
    const std::string macStop3 = "corvantis startup stopped [native-profile-identity-unavailable]";
    const Case cases[] = {
        {"combined", {}, {}, join({"launch-flags", "install", "bundle-imports", "sync-decks",
                                   "offer-git"}, kCombinedTail), "", "", false},
        {"mac", kMac, {}, join(kMacPrepare, kMacTail), "", "", false},
        {"combined with the native mode", {{"DudodozoRuntimeMode", "native"}}, {}, {},
         combinedStop1, "corvantis could not start this build", true},
        {"mac with the server mode", with(kMac, {{"DudodozoRuntimeMode", "server"}}), {}, {},
         combinedStop1, "corvantis could not start this build", true},
        {"terms declined", {{"DudodozoShipTerms", "YES"}}, {.terms = false}, {"terms"}, "", "",
         true},
        {"terms agreed", {{"DudodozoShipTerms", "YES"}}, {},
         join({"terms", "launch-flags", "install", "bundle-imports", "sync-decks", "offer-git"},
              kCombinedTail),
         "", "", false},
        {"invalid launch flags", {}, {.launchFlagsValid = false}, {"launch-flags"},
         "corvantis launch stopped: profile-launch-request-invalid",
         "corvantis could not use this launch request", true},
        {"mac with an install pair pending", kMac, {.pairPending = true}, kMacPrepare, macStop3,
         "corvantis could not start this installation", true},
        {"mac without a profile artifact root",
         with(kMac, {{"DudodozoProfileArtifactRoot", ""}}), {}, kMacPrepare, macStop3,
         "corvantis could not start this installation", true},
        {"mac with another toolkit root", kMac, {.kitRoot = "/elsewhere"}, kMacPrepare, macStop3,
         "corvantis could not start this installation", true},
        {"combined install failed", {}, {.installed = false}, {"launch-flags", "install"}, "", "",
         true},
        {"no display", {}, {.display = false},
         {"launch-flags", "install", "bundle-imports", "sync-decks", "offer-git"}, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BundleFixture bundle(c.settings);
        platform::log::setCapture(true);
        ui::clearRecords();
        auto app = AppDelegate::create();
        Recorder r;
        record(*app, r, c.answers, bundle.installRoot());
        app->applicationDidFinishLaunching({});

        EXPECT_EQ(r.steps, join(kPrefix, c.expected));
        EXPECT_EQ(app->terminationRequested, c.terminates);
        auto logged = platform::log::captured();
        if (c.logLine.empty()) {
            EXPECT_TRUE(logged.empty()) << logged.front();
        } else {
            EXPECT_EQ(logged, std::vector<std::string>{c.logLine});
        }
        auto alerts = ui::shownAlerts();
        if (c.alertTitle.empty()) {
            EXPECT_TRUE(alerts.empty());
        } else {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].alert.messageText, c.alertTitle);
            EXPECT_EQ(alerts[0].alert.alertStyle, ui::AlertStyle::critical);
        }
        EXPECT_EQ(DudodozoExperience::runtimeProfile,
                  c.settings.count("DudodozoRuntimeProfile") ? "mac" : "combined");
    }
}

TEST_F(Launch, AHeldLaunchEnteredAgainBuildsOneWindowAndRegistersObserversOnce) {
    BundleFixture bundle;
    auto app = AppDelegate::create();
    Recorder r;
    record(*app, r, {.holdForUpdate = true}, bundle.installRoot());
    app->applicationDidFinishLaunching({});
    EXPECT_EQ(r.steps, (Steps{"hooks-1", "update-gate"}));

    // The update start-up completes: the launch runs again from the top, past the gate.
    app->updateStartupComplete = true;
    app->applicationDidFinishLaunching({});
    app->applicationDidFinishLaunching({});
    auto count = [&](const std::string& step) {
        return std::count(r.steps.begin(), r.steps.end(), step);
    };
    EXPECT_EQ(count("update-gate"), 1);
    EXPECT_EQ(count("hooks-1"), 3);
    EXPECT_EQ(count("observers"), 1);
}

TEST_F(Launch, AnUpdaterThatCannotStartIsReportedAndTheLaunchGoesOn) {
    struct Case {
        const char* name;
        bool installation;  // an admitted update installation
        bool uiReady;       // the window came up
        bool attempted;
    };
    const Case cases[] = {
        {"an installed build", true, true, true},
        {"a build without an update installation", false, true, false},
        {"a window that did not come up", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BundleFixture bundle;
        platform::log::setCapture(true);
        ui::clearRecords();
        auto app = AppDelegate::create();
        auto startUpdater = app->launchSteps.startInstalledUpdater;
        Recorder r;
        record(*app, r, {}, bundle.installRoot());
        app->launchSteps.startInstalledUpdater = [&r, startUpdater] {
            r.steps.push_back("updater");
            startUpdater();
        };
        if (!c.uiReady) app->launchSteps.showMainWindow = r.note("show-window");
        if (c.installation) app->updaterInstallation = DudodozoUpdateInstallation{};
        app->applicationDidFinishLaunching({});

        EXPECT_FALSE(app->terminationRequested);
        EXPECT_EQ(r.steps.back(), "server-boot");
        EXPECT_EQ(std::count(r.steps.begin(), r.steps.end(), "updater"), c.attempted ? 1 : 0);
        EXPECT_FALSE(app->installedUpdater);
        if (c.attempted) {
            EXPECT_EQ(platform::log::captured(),
                      std::vector<std::string>{"corvantis updater could not start: the updater "
                                               "is not available in this build"});
            EXPECT_EQ(ui::notices(),
                      std::vector<std::string>{"Updates are unavailable in this build. You can "
                                               "keep working; use the corvantis download page "
                                               "for a fresh installer."});
        } else {
            EXPECT_TRUE(platform::log::captured().empty());
            EXPECT_TRUE(ui::notices().empty());
        }
    }
}

}  // namespace
}  // namespace dudodozo

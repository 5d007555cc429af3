// The launch sequence: one path, in a fixed order, with its stop points.
#include "app/AppDelegate.h"
#include "app/KitRoot.h"
#include "app/kit/DudodozoExperience.h"
#include "install/Inst.h"
#include "platform/GlobalQueue.h"
#include "platform/Log.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"

namespace dudodozo {

namespace {

// The input-source observer is registered once per process, whatever the launch's entries.
bool inputSourceObserverRegistered = false;

void run(const std::function<void()>& step) {
    if (step) step();
}

}  // namespace

void AppDelegate::applicationDidFinishLaunching(const LaunchNotification& notification) {
    auto& steps = launchSteps;
    const DudodozoRuntimeProfile profile = Inst::runtimeProfile();
    const bool mac = profile == DudodozoRuntimeProfile::mac;

    if (steps.recoverKeyFrameDrafts) {
        platform::GlobalQueue::async(steps.recoverKeyFrameDrafts);
    }
    run(steps.installServiceHooksPartOne);
    if (!inputSourceObserverRegistered) {
        inputSourceObserverRegistered = true;
        run(steps.observeInputSourceChanges);
    }
    if (!updateStartupComplete && steps.holdForInstalledUpdate &&
        steps.holdForInstalledUpdate(notification)) {
        return;
    }
    run(steps.applyLaunchAppearance);
    run(steps.migrateLegacyIdentity);
    run(steps.chatStorageUpgradeNotice);
    DudodozoExperience::runtimeProfile = toString(profile);
    run(steps.installServiceHooksPartTwo);
    run(steps.readLayoutPreferences);
    run(steps.configureSavePanelDefaults);

    const bool paired = mac ? Inst::runtimeMode() == DudodozoRuntimeMode::native
                            : Inst::runtimeMode() == DudodozoRuntimeMode::server;
    if (!paired) {
        stopLaunch("corvantis startup stopped [profile-runtime-mismatch]",
                   "corvantis could not start this build",
                   "This build\u2019s startup settings do not match. No deck was opened. Ask for a "
                   "fresh build, then open corvantis again.");
        return;
    }
    if (Inst::showsShipTerms() && steps.agreeToShipTerms && !steps.agreeToShipTerms()) {
        terminate();
        return;
    }
    std::optional<DudodozoProfileLaunchRequest> request;
    if (steps.parseProfileLaunchRequest) {
        auto parsed = steps.parseProfileLaunchRequest();
        if (!parsed) {
            stopLaunch("corvantis launch stopped: profile-launch-request-invalid",
                       "corvantis could not use this launch request",
                       "Open corvantis normally, then choose your deck from Choose Deck. If this "
                       "build still cannot start, ask for a fresh build.");
            return;
        }
        request = *parsed;
    }
    profileLaunchRequest = request;
    if (!pendingDeckURL) {
        if (!pendingSlug && request) pendingSlug = request->requestedDeck;
    }

    if (mac) {
        if (!pendingDeckURL && !pendingSlug && steps.parseNewWindowRequest) {
            if (auto deck = steps.parseNewWindowRequest()) {
                pendingSlug = deck->first;
                pendingOpenRootSHA256 = deck->second;
            }
        }
        run(steps.observeFocusDeckRequests);
        run(steps.observeTransitionGlyphChanges);
        run(steps.observeSlideDrags);
        const bool pairPending = steps.pairInstallPending && steps.pairInstallPending();
        const std::string kitRoot = steps.resolveKitRoot ? steps.resolveKitRoot() : "";
        if (pairPending || Inst::profileArtifactRoot().empty() || kitRoot != Inst::installRoot()) {
            stopLaunch("corvantis startup stopped [native-profile-identity-unavailable]",
                       "corvantis could not start this installation",
                       "No deck was opened. Quit corvantis and reopen this build. If it still "
                       "cannot start, ask for the matching installer or a fresh build.");
            return;
        }
    } else {
        if (steps.ensureInstalled && !steps.ensureInstalled()) {
            kitInstallFailed = true;
            terminate();
            return;
        }
        run(steps.recoverHTMLBundleImports);
        run(steps.syncRegisteredDecks);
        run(steps.offerGitInstall);
    }

    // Without a graphical session there is no window to build: the headless steps are done.
    if (steps.graphicalSession && !steps.graphicalSession()) {
        stoppedWithoutDisplay = true;
        terminate();
        return;
    }
    // Windows are never merged into tabs on this desktop: nothing to turn off.
    run(steps.buildMenu);
    run(steps.setupStatusItem);
    if (!launchObserversRegistered_) {
        launchObserversRegistered_ = true;
        run(steps.registerObservers);
    }
    if (!window) run(steps.buildMainWindow);
    run(steps.updateFilmstripLayout);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    agentStore.onChange = [weak] {
        if (auto self = weak.lock()) self->refreshAIPill(false);
    };
    if (mac) {
        run(steps.installWebLLMAutomation);
        run(steps.startLocalResultsTimer);
    }
    run(steps.showMainWindow);
    run(steps.installNativeMCPReadOwner);
    if (!installedUpdater && updaterInstallation && launchUIReady) {
        run(steps.startInstalledUpdater);
    }
    run(mac ? steps.recoverNativeLifecycleBeforeBoot : steps.bootServer);
}

void AppDelegate::stopLaunch(const std::string& logLine, const std::string& message,
                             const std::string& informative) {
    platform::log::write(logLine);
    (void)runPrivateModalShown({platform::ui::AlertStyle::critical, message, informative, {}});
    terminate();
}

void AppDelegate::installDefaultLaunchSteps() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto with = [weak](auto member) {
        return [weak, member] {
            if (auto self = weak.lock()) ((*self).*member)();
        };
    };
    auto& s = launchSteps;
    s.installServiceHooksPartOne = with(&AppDelegate::installServiceHooksPartOne);
    s.holdForInstalledUpdate = [weak](const LaunchNotification& notification) {
        auto self = weak.lock();
        return self && self->beginInstalledUpdateStartup(notification);
    };
    s.applyLaunchAppearance = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->applyAppearance(AppearanceChoice::current(platform::UserDefaults::standard()), false);
        self->observeAppearance();
    };
    s.migrateLegacyIdentity = [] { Inst::migrateLegacyIdentity(); };
    s.installServiceHooksPartTwo = with(&AppDelegate::installServiceHooksPartTwo);
    s.configureSavePanelDefaults = [] { Inst::configureSavePanelDefaults(); };
    s.agreeToShipTerms = [weak] {
        auto self = weak.lock();
        return self && self->agreeToShipTermsAtLaunch();
    };
    s.pairInstallPending = [weak] {
        auto self = weak.lock();
        return self && self->pairInstallPending();
    };
    s.resolveKitRoot = [] { return KitRoot::resolve(); };
    s.ensureInstalled = [weak] {
        auto self = weak.lock();
        return self && self->ensureInstalled();
    };
    // A window needs the interface started (the process entry starts it when there is a
    // display and gives the window its web engine).
    s.graphicalSession = [weak] {
        auto self = weak.lock();
        return self && self->windowServices.webEngine != nullptr;
    };
    s.setupStatusItem = with(&AppDelegate::setupStatusItem);
    s.registerObservers = with(&AppDelegate::registerLaunchObservers);
    s.buildMainWindow = with(&AppDelegate::buildMainWindow);
    s.showMainWindow = with(&AppDelegate::showMainWindow);
    s.startInstalledUpdater = [weak] {
        auto self = weak.lock();
        if (!self || !self->updaterInstallation) return;
        DudodozoUpdateUIHooks hooks;
        hooks.present = [weak](const platform::ui::Alert& alert, std::function<void(int)> reply) {
            auto me = weak.lock();
            return me && me->beginPrivateAsyncSheet(alert, std::move(reply));
        };
        hooks.presenting = [] { return false; };
        hooks.indicator = [weak](const std::optional<std::string>& text) {
            auto me = weak.lock();
            if (!me || !me->updateStatusMenuItem) return;
            std::string shown = text.value_or("").substr(0, 100);
            me->updateStatusMenuItem->setTitle(shown);
            me->updateStatusMenuItem->setHidden(!text);
        };
        auto updater = std::make_shared<DudodozoUpdater>(*self->updaterInstallation, hooks);
        if (auto started = updater->start(); !started) {
            platform::log::write("corvantis updater could not start: " + started.error().message);
            self->showMessageBriefly(
                "Updates are unavailable in this build. You can keep working; use the corvantis "
                "download page for a fresh installer.");
            return;
        }
        self->installedUpdater = updater;
        if (self->automaticUpdateChecksMenuItem) {
            self->automaticUpdateChecksMenuItem->setState(updater->automaticallyChecks()
                                                              ? platform::ui::ControlState::on
                                                              : platform::ui::ControlState::off);
        }
    };
    s.recoverNativeLifecycleBeforeBoot = with(&AppDelegate::recoverNativeLifecycleBeforeBoot);
    s.bootServer = with(&AppDelegate::bootServer);
}

void AppDelegate::registerLaunchObservers() {
    // The observers and event monitors of the window's features (menu tracking, feedback routing,
    // audience focus, key routing) arrive with those features; the screen layout is measured now.
    audienceFocusScreenLayout = audienceFocusPhysicalScreenLayout();
}

}  // namespace dudodozo

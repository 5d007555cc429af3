// AppDelegate: the application's delegate: the launch sequence, the main window, the appearance
// and the state every feature of the window keeps (AppDelegateState.h, AppDelegateToolsState.h).
// Its members are defined in one file per concern (AppDelegateLaunch, AppDelegateMainWindow,
// AppDelegateAppearance, AppDelegateCurrentDeck, AppDelegateServiceHooks, AppDelegateTerms,
// AppDelegateDecks, AppDelegateInstall, AppDelegateUpdateStartup, AppDelegateMessages,
// AppDelegatePrivateModal).
//
// Main thread only: every member is called and every field read and written on the main thread.
// Work that leaves it (the update admission, the earlier-copy scan) comes back by posting to the
// main queue and holds the delegate weakly, doing nothing once it is gone. Made with create()
// so that those continuations can hold it weakly. Non-copyable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "install/DudodozoUpdateInstallation.h"
#include "install/KitInstallFailure.h"
#include "install/ManagedFirstRunSetup.h"
#include "install/UpdateStartupServices.h"
#include "app/AppDelegateToolsState.h"
#include "platform/Ui.h"
#include "platform/web/WebView.h"

namespace dudodozo {

// What the launch is started with. It carries nothing yet; a held launch is resumed with the
// same one.
struct LaunchNotification {};

// The operations of the launch that belong to other subsystems (or to the system), each called at
// its step. AppDelegate::create() fills every member with the application's own behaviour; tests
// replace members to record the order and to decide the stops. An empty member is skipped.
struct LaunchSteps {
    std::function<void()> recoverKeyFrameDrafts;           // 1, queued on a utility queue
    std::function<void()> installServiceHooksPartOne;      // 2
    std::function<void()> observeInputSourceChanges;       // 3, once per process
    std::function<bool(const LaunchNotification&)> holdForInstalledUpdate;  // 4
    std::function<void()> applyLaunchAppearance;           // 5
    std::function<void()> migrateLegacyIdentity;           // 6
    std::function<void()> chatStorageUpgradeNotice;        // 7
    std::function<void()> installServiceHooksPartTwo;      // 9
    std::function<void()> readLayoutPreferences;           // 10
    std::function<void()> configureSavePanelDefaults;      // 11
    std::function<bool()> agreeToShipTerms;                // 13
    // 14: the profile launch flags; an error text when they are invalid.
    std::function<std::expected<std::optional<DudodozoProfileLaunchRequest>, std::string>()>
        parseProfileLaunchRequest;
    // 16 "mac": the new-window request's deck (slug, root digest), the observers between copies
    // and the deck identity's facts.
    std::function<std::optional<std::pair<std::string, std::string>>()> parseNewWindowRequest;
    std::function<void()> observeFocusDeckRequests;
    std::function<void()> observeTransitionGlyphChanges;
    std::function<void()> observeSlideDrags;
    std::function<bool()> pairInstallPending;
    std::function<std::string()> resolveKitRoot;
    // 16 "combined".
    std::function<bool()> ensureInstalled;
    std::function<void()> recoverHTMLBundleImports;
    std::function<void()> syncRegisteredDecks;
    std::function<void()> offerGitInstall;
    // Whether a graphical session exists; without one the launch ends after step 16.
    std::function<bool()> graphicalSession;
    std::function<void()> buildMenu;                       // 18
    std::function<void()> setupStatusItem;                 // 18
    std::function<void()> registerObservers;               // 19
    std::function<void()> buildMainWindow;                 // 20
    std::function<void()> updateFilmstripLayout;           // 21
    std::function<void()> installWebLLMAutomation;         // 23 "mac"
    std::function<void()> startLocalResultsTimer;          // 23 "mac"
    std::function<void()> showMainWindow;                  // 24
    std::function<void()> installNativeMCPReadOwner;       // 25
    std::function<void()> startInstalledUpdater;           // 26
    std::function<void()> recoverNativeLifecycleBeforeBoot;  // 27 "mac"
    std::function<void()> bootServer;                      // 27 "combined"
};

// What the main window is built with: the web engine its slide web view comes from, and how a
// web view becomes a view of the window's tree (the GTK backend hosts it; headless, a stand-in).
struct WindowServices {
    std::shared_ptr<platform::web::WebEngine> webEngine;
    std::function<std::shared_ptr<platform::ui::View>(std::shared_ptr<platform::web::WebView>)>
        hostWebView;
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate>,
                    public AppDelegateWindowState,
                    public AppDelegateToolsState {
  public:
    static std::shared_ptr<AppDelegate> create();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // ---- Launch (application shell) ----------------------------------------------------------

    // The launch sequence, in its fixed order (LaunchSteps names the steps); it may stop with a
    // critical alert and ask the application to terminate, or hold at the installed-update gate.
    // Entered again, with the same notification, when a held update start-up is admitted.
    void applicationDidFinishLaunching(const LaunchNotification& notification);

    // Holds the launch while an installed update is admitted. True when the launch must stop
    // here (held or refused), false when it may go on.
    bool beginInstalledUpdateStartup(const LaunchNotification& notification);

    // The application is asked to end.
    void terminate() { terminationRequested = true; }

    // Asks for agreement to the terms when they are not yet agreed; false when the user quits.
    bool agreeToShipTermsAtLaunch();

    // The hooks lower subsystems reach the interface through (part one before the update gate,
    // part two after the runtime profile is published).
    void installServiceHooksPartOne();
    void installServiceHooksPartTwo();
    // The AI presets host's and the agent menu's hooks.
    void installAIPresetHooks();
    // Closes the AI session sheet when one is open.
    void closeAISessionSheet();

    // ---- Main window and appearance ----------------------------------------------------------

    // Builds the one deck window: toolbar, slide web view with its handlers and scripts per
    // runtime profile, status line, notice, panes, edge band, chapters button, welcome view.
    void buildMainWindow();
    // Makes the main window key and front; the launch's interface is ready.
    void showMainWindow();
    // Registers a window as private and places it away from the audience's display (keeping it
    // on the display that holds most of it when preservingCurrentScreen); a placement already
    // under way leaves it where it is.
    void placePrivateWindow(const shell::WindowRef& window, bool preservingCurrentScreen);
    // The display of the main window, none without one.
    std::optional<std::uint32_t> privateMainDisplay() const;
    // The view the window's content panes are laid out in (below the toolbar strip).
    const std::shared_ptr<platform::ui::View>& mainContentView() const { return mainContent_; }

    void applyAppearance(DudodozoAppearanceChoice choice, bool refreshWindows);
    void refreshAppearanceChrome();
    void selectLightAppearance();
    void selectAutomaticAppearance();
    void selectDarkAppearance();
    void refreshStatusAppearance();

    // ---- Current deck and derived state ------------------------------------------------------

    const std::optional<std::string>& current() const { return current_; }
    void setCurrent(std::optional<std::string> slug);
    bool noDeckLandingIsVisible() const { return noDeckLandingIsVisible_; }
    void setNoDeckLandingIsVisible(bool visible);
    void refreshNoDeckToolbar();
    void refreshAIPill(bool force);
    std::optional<DudodozoDeckStateAttention> deckSaveStateAttention() const;
    void scheduleDeferredNativeWatcherReadoption();
    // Deferred watcher re-adoption; re-checks everything before it acts (not built: nothing to
    // re-adopt yet).
    void completeDeferredNativeWatcherReadoption() {}
    bool gitOnThisMac();
    // Git availability asked without any prompt (tests replace it).
    std::function<bool()> gitInstalledWithoutPrompt;

    // ---- Toolkit install at launch -----------------------------------------------------------

    // Brings the install root to the release this build carries and runs the managed first-run
    // set-up once per user. True when the launch may go on; false after one critical alert.
    bool ensureInstalled();
    // Logs and presents an install failure; returns when the alert is closed.
    void showKitInstallFailure(const KitInstallFailure& failure);
    // Sets up the starter deck from the toolkit root kit (force: rebuild it).
    ManagedSetupResult installHelpDeck(const std::string& kit, bool force);

    // ---- Serving decks and the status item -------------------------------------------------

    // "combined": connects to (or starts) the local deck server; the first deck it lists opens.
    void bootServer();
    // Builds the status item (its button, the status menu and the health dot). In the "combined"
    // profile it also makes the sleep observation (once) and starts the five-second status poll,
    // polling once now; in the "mac" profile the dot stays hidden and nothing polls.
    void setupStatusItem();
    // The tag of the status menu's first item, the status line.
    static constexpr int statusLineTag = 9;
    // Shows the server's health: the dot's colour, the button's tooltip and the status line.
    void showStatusIndicator(const ServerStatusIndicator& indicator);
    // The application ends: the sleep observation stops and the owned deck server is stopped.
    void applicationWillTerminate();
    // "mac": opens the first registered deck from its folder.
    void recoverNativeLifecycleBeforeBoot();
    // Loads a deck's document address in the slide web view and makes it current.
    void showDeckDocument(const std::string& slug, const std::string& url);

    // ---- Windows, messages and modals ---------------------------------------------------------

    // True while an app/kit pair installation has left its journal behind.
    bool pairInstallPending() const;
    // Logs and presents a set-up failure; returns when the alert is closed.
    void showManagedSetupFailure(const ManagedSetupFailure& failure);
    // Shows the alert as a sheet on a private window and calls back with the response on the
    // main queue. False when it cannot be shown.
    bool beginPrivateAsyncSheet(const platform::ui::Alert& alert,
                                std::function<void(int)> completion);
    // Runs the alert as a private modal; the response (1000 for the first button), or nothing.
    std::optional<int> runPrivateModalShown(const platform::ui::Alert& alert);
    // Shows a short message for a moment.
    void showMessageBriefly(const std::string& text);

    // ---- Update start-up and earlier copies ---------------------------------------------------

    // Offers, once per earlier copy, to move an earlier copy of the application to the Trash;
    // with notice, falls back to telling where this copy keeps its decks. Returns at once.
    void offerEarlierCopy(bool notice, const std::string& decksRoot);

    // ---- Launch bookkeeping -------------------------------------------------------------------

    LaunchSteps launchSteps;
    WindowServices windowServices;
    bool terminationRequested = false;
    // The launch ran its headless steps and stopped because there is no graphical session.
    bool stoppedWithoutDisplay = false;
    // What this launch's toolkit install did, once it ran.
    std::optional<KitInstallDisposition> kitInstallDisposition;
    // Whether a deck folder's drive can hold decks (the deck-volume test; tests replace it).
    std::function<bool(const std::string&)> canSaveDecks;
    // The neighbours the update start-up calls; tests replace them.
    UpdateStartupServices updateServices;

    // Every screen with a display number, by that number, with its frame.
    std::map<std::uint32_t, platform::ui::Rect> audienceFocusPhysicalScreenLayout() const;

  private:
    AppDelegate() = default;
    // The local deck server and the connection to it, made once ("combined" profile).
    ServerConnection& ensureServerConnection();
    // Puts the status item into the main window's toolbar strip once both exist.
    void placeStatusItem();
    void installDefaultLaunchSteps();
    // Logs, shows the critical alert of a launch stop and asks the application to terminate.
    void stopLaunch(const std::string& logLine, const std::string& message,
                    const std::string& informative);
    void registerLaunchObservers();
    void observeAppearance();

    // Shows the recovery window, creating it (with downloadPage) when there is none.
    void showUpdateRecoveryWindow(const std::optional<std::string>& downloadPage,
                                  const LaunchNotification& notification,
                                  const std::function<void(DudodozoUpdateRecoveryWindow&)>& show);
    // Runs the admission on a background thread; its result comes back through
    // finishUpdateStartup on the main queue.
    void startBackgroundAdmission(const DudodozoUpdaterConfiguration& configuration,
                                  const LaunchNotification& notification);
    // The admission's result, on the main queue.
    void finishUpdateStartup(const UpdateStartupServices::Admission& result,
                             const DudodozoUpdaterConfiguration& configuration,
                             const LaunchNotification& notification);

    std::optional<std::string> current_;
    bool noDeckLandingIsVisible_ = false;
    std::optional<bool> gitOnThisMac_;
    bool launchObserversRegistered_ = false;
    std::shared_ptr<platform::ui::View> mainContent_;
    std::vector<platform::ui::ConstraintRef> welcomeShown_, welcomeCollapsed_;
};

}  // namespace dudodozo

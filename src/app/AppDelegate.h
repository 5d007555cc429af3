// AppDelegate: the application's delegate: the launch sequence and the state the launch, the
// update start-up and the toolkit install share. Its members are defined in one file per concern
// (AppDelegateInstall, AppDelegateUpdateStartup, AppDelegateMessages, AppDelegatePrivateModal).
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
#include "platform/Ui.h"

namespace dudodozo {

// What the launch is started with. It carries nothing yet; a held launch is resumed with the
// same one.
struct LaunchNotification {};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
  public:
    static std::shared_ptr<AppDelegate> create();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // ---- Launch (application shell) ----------------------------------------------------------

    // The launch sequence: the update start-up gate, the legacy migration, the save-panel
    // defaults, the deck-volume hooks and, in the "combined" profile, the toolkit install. A
    // failed install sets kitInstallFailed and asks the application to terminate. Entered again,
    // with the same notification, when a held update start-up is admitted.
    void applicationDidFinishLaunching(const LaunchNotification& notification);

    // Holds the launch while an installed update is admitted. True when the launch must stop
    // here (held or refused), false when it may go on.
    bool beginInstalledUpdateStartup(const LaunchNotification& notification);

    // The application is asked to end (the launch failed for good).
    void terminate() { terminationRequested = true; }

    // ---- Toolkit install at launch -----------------------------------------------------------

    // Brings the install root to the release this build carries and runs the managed first-run
    // set-up once per user. True when the launch may go on; false after one critical alert.
    bool ensureInstalled();
    // Logs and presents an install failure; returns when the alert is closed.
    void showKitInstallFailure(const KitInstallFailure& failure);
    // Sets up the starter deck from the toolkit root kit (force: rebuild it).
    ManagedSetupResult installHelpDeck(const std::string& kit, bool force);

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

    // ---- State ----------------------------------------------------------------------------------

    bool updateStartupInFlight = false;
    int updateStartupWaitRetries = 0;
    std::shared_ptr<DudodozoUpdateRecoveryWindow> updateRecoveryWindow;
    std::optional<DudodozoUpdateInstallation> updaterInstallation;
    bool updateStartupComplete = false;
    bool kitInstallFailed = false;
    bool olderMaplendInstallKept = false;
    bool terminationRequested = false;
    // What this launch's toolkit install did, once it ran.
    std::optional<KitInstallDisposition> kitInstallDisposition;
    // Whether a deck folder's drive can hold decks (the deck-volume test; tests replace it).
    std::function<bool(const std::string&)> canSaveDecks;
    // The neighbours the update start-up calls; tests replace them.
    UpdateStartupServices updateServices;

  private:
    AppDelegate() = default;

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
};

}  // namespace dudodozo

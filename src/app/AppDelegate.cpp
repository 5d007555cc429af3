#include "app/AppDelegate.h"

#include "app/DeckVolumeAlert.h"
#include "deckservice/DevelopmentCheckout.h"
#include "deckservice/refresh/NativeRuntimePublisher.h"
#include "install/DeckRuntimeSyncPairGuard.h"
#include "install/DeckRuntimeSyncRunner.h"
#include "install/Inst.h"
#include "platform/Bundle.h"
#include "platform/FsTree.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "store/deck/DeckVolumeSupport.h"

namespace dudodozo {

std::shared_ptr<AppDelegate> AppDelegate::create() {
    auto delegate = std::shared_ptr<AppDelegate>(new AppDelegate());
    delegate->canSaveDecks = [](const std::string& path) {
        return DeckVolumeSupport::canSave(path);
    };
    return delegate;
}

void AppDelegate::applicationDidFinishLaunching(const LaunchNotification& notification) {
    // The deck-volume test is in place before anything may create a deck folder.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    ManagedFirstRunSetup::newDeckRefusal() = [weak](const std::string& folder) {
        return DeckVolumeAlert::newDeckRefusal(folder, [weak](const std::string& path) {
            auto self = weak.lock();
            return !self || self->canSaveDecks(path);
        });
    };
    DeckRuntimeSyncRunner::mayWrite() = [](const std::string& deck) {
        return DeckVolumeSupport::canSave(deck);
    };
    NativeRuntimePublisher::mayWrite() = [](const std::string& deck) {
        return DeckVolumeSupport::canSave(deck);
    };
    if (!updateStartupComplete && beginInstalledUpdateStartup(notification)) return;
    Inst::migrateLegacyIdentity();
    Inst::configureSavePanelDefaults();
    if (Inst::runtimeProfile() == DudodozoRuntimeProfile::combined && !ensureInstalled()) {
        kitInstallFailed = true;
        terminate();
    }
}

bool AppDelegate::beginInstalledUpdateStartup(const LaunchNotification& notification) {
    if (updateStartupInFlight) return true;
    auto bundle = platform::Bundle::main();
    platform::Json info = bundle ? (*bundle)->infoDictionary() : platform::Json::object();
    std::string home = platform::paths::home().value_or("");
    auto configuration = updateServices.readConfiguration(info, home);
    if (!configuration) {
        kitInstallFailed = true;
        platform::log::write("corvantis updater configuration refused: " +
                             configuration.error().description());
        showUpdateRecoveryWindow(std::nullopt, notification,
                                 [](DudodozoUpdateRecoveryWindow& w) { w.show(false); });
        return true;
    }
    if (!*configuration) {
        updateStartupComplete = true;
        return false;
    }
    const auto& config = **configuration;
    if (bundle && DevelopmentCheckout::root((*bundle)->bundlePath(), Inst::installRoot())) {
        kitInstallFailed = true;
        showUpdateRecoveryWindow(config.downloadPage, notification,
                                 [](DudodozoUpdateRecoveryWindow& w) { w.show(false); });
        return true;
    }
    kitInstallFailed = true;
    updateStartupInFlight = true;
    startBackgroundAdmission(config, notification);
    return true;
}

void AppDelegate::showUpdateRecoveryWindow(
    const std::optional<std::string>& downloadPage, const LaunchNotification& notification,
    const std::function<void(DudodozoUpdateRecoveryWindow&)>& show) {
    if (!updateRecoveryWindow) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        updateRecoveryWindow =
            std::make_shared<DudodozoUpdateRecoveryWindow>(downloadPage, [weak, notification] {
                if (auto self = weak.lock()) self->beginInstalledUpdateStartup(notification);
            });
    }
    show(*updateRecoveryWindow);
}

bool AppDelegate::pairInstallPending() const {
    return platform::fs::exists(DeckRuntimeSyncPairGuard::canonicalJournalPath());
}

void AppDelegate::showManagedSetupFailure(const ManagedSetupFailure& failure) {
    platform::log::write("corvantis setup stopped: operation=" + toString(failure.operation));
    std::string text;
    switch (failure.operation) {
        case ManagedSetupOperation::starter:
            text =
                "corvantis could not finish setting up the demo deck. Reopen corvantis to retry, "
                "or use Restore Demo Deck in Settings if you were restoring it.";
            break;
        case ManagedSetupOperation::registry:
            text =
                "corvantis could not read or update the saved deck list. Reopen corvantis to "
                "retry. If this continues, ask for help before changing that list.";
            break;
        case ManagedSetupOperation::claudeSkill:
            text =
                "corvantis could not add its Claude skill. Reopen corvantis to retry. If setup "
                "still stops here, ask for help checking the Claude skills folder.";
            break;
        case ManagedSetupOperation::decksDrive:
            text = failure.detail + " Nothing was created.";
            break;
    }
    (void)runPrivateModalShown(
        {platform::ui::AlertStyle::critical, "corvantis could not finish setup", text, {}});
}

bool AppDelegate::beginPrivateAsyncSheet(const platform::ui::Alert& alert,
                                         std::function<void(int)> completion) {
    return platform::ui::beginSheet(alert, std::move(completion));
}

}  // namespace dudodozo

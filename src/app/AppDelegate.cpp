#include "app/AppDelegate.h"

#include "app/DeckVolumeAlert.h"
#include "deckservice/DevelopmentCheckout.h"
#include "install/DeckRuntimeSyncPairGuard.h"
#include "install/DeckRuntimeSyncRunner.h"
#include "install/Inst.h"
#include "platform/Bundle.h"
#include "platform/FsTree.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Crypto.h"
#include "platform/ui/Application.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/git/service/NativeDeckGitService.h"

namespace dudodozo {

std::shared_ptr<AppDelegate> AppDelegate::create() {
    auto delegate = std::shared_ptr<AppDelegate>(new AppDelegate());
    delegate->canSaveDecks = [](const std::string& path) {
        return DeckVolumeSupport::canSave(path);
    };
    delegate->gitInstalledWithoutPrompt = [] { return NativeDeckGitService::isInstalledWithoutPrompt(); };
    delegate->nativeClaudePreparationGeneration = platform::randomUUID().value_or("");
    delegate->layoutPreferences.profile = toString(Inst::runtimeProfile());
    delegate->feedbackApplicationActive = platform::ui::Application::shared().isActive();
    delegate->installDefaultLaunchSteps();
    return delegate;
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

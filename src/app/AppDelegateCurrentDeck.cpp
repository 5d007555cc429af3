// The current deck and what the window derives from it.
#include "app/AppDelegate.h"
#include "platform/Dispatch.h"

namespace dudodozo {

void AppDelegate::setCurrent(std::optional<std::string> slug) {
    const auto old = current_;
    current_ = std::move(slug);
    if (webLLMController && webLLMController->activeDeckChanged) {
        webLLMController->activeDeckChanged();
    }
    if (old == current_) return;
    if (driveSignIn) {
        if (driveSignIn->attempt.cancel) driveSignIn->attempt.cancel();
        driveSignIn.reset();
    }
    refreshNoDeckToolbar();
    refreshAIPill(false);
}

void AppDelegate::setNoDeckLandingIsVisible(bool visible) {
    noDeckLandingIsVisible_ = visible;
    if (visible || !noDeckHelp) return;
    noDeckHelp->removeMessageHandler("dudodozoNoDeckHelp", platform::web::ContentWorld::page());
    noDeckHelp.reset();
    if (helpButton) {
        helpButton->setState(platform::ui::ControlState::off);
        helpButton->setAccessibilityValue("Closed");
    }
}

void AppDelegate::refreshNoDeckToolbar() {
    // The toolbar's capsules and their segment buttons arrive with the window chrome; until then
    // no item needs a deck.
}

void AppDelegate::refreshAIPill(bool force) {
    (void)force;
    // The AI pill lives in the history group of each toolbar, which the chrome does not build
    // yet: there is nothing to rebuild.
}

std::optional<DudodozoDeckStateAttention> AppDelegate::deckSaveStateAttention() const {
    if (!deckSaveSnapshotAttention) return std::nullopt;
    std::optional<bool> usesGit;
    const auto& active = deckContextAuthority.active;
    if (active && gitMenuState && gitMenuState->context == *active) {
        usesGit = gitMenuState->state.usesGit();
    }
    return deckSaveSnapshotAttention->forGitRecording(usesGit);
}

void AppDelegate::scheduleDeferredNativeWatcherReadoption() {
    if (!nativeWatcherReadoptionAfterBusy) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    platform::MainQueue::shared().post([weak] {
        if (auto self = weak.lock()) self->completeDeferredNativeWatcherReadoption();
    });
}

bool AppDelegate::gitOnThisMac() {
    if (!gitOnThisMac_) gitOnThisMac_ = gitInstalledWithoutPrompt && gitInstalledWithoutPrompt();
    return *gitOnThisMac_;
}

}  // namespace dudodozo

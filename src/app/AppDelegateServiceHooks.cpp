// The hooks lower subsystems reach the interface through, installed at launch. Every closure that
// needs the delegate holds it weakly and does nothing once it is gone; closures called from other
// queues only capture their arguments and hop to the main queue.
#include "agents/DudodozoAIPresetsHost.h"
#include "app/AppDelegate.h"
#include "app/DeckVolumeAlert.h"
#include "coordinator/fenced/CoordinatorUndoStep.h"
#include "deckservice/refresh/NativeRuntimePublisher.h"
#include "install/DeckRuntimeSyncRunner.h"
#include "install/ManagedFirstRunSetup.h"
#include "platform/Dispatch.h"
#include "store/deck/DeckVolumeSupport.h"

namespace dudodozo {

namespace {
// More stored undo steps than this are pruned to the ones the history still points at.
constexpr std::size_t kUndoStepLimit = 256;
}  // namespace

void AppDelegate::installServiceHooksPartOne() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    CoordinatorCore::setOnUnifiedHistoryStep([weak](const CoordinatorUndoStep& step) {
        platform::MainQueue::shared().post([weak, step] {
            auto self = weak.lock();
            if (!self) return;
            const auto& active = self->deckContextAuthority.active;
            if (!active || !self->deckContextAuthority.ownsActive(*active) ||
                step.deckPath != active->canonicalRoot) {
                return;
            }
            self->undoLedger.lastDeckEntryID = step.entryID;
            self->deckUndoSteps[step.entryID] = step;
            if (self->deckUndoSteps.size() > kUndoStepLimit) {
                std::erase_if(self->deckUndoSteps, [&](const auto& entry) {
                    return entry.first != step.entryID &&
                           entry.first != self->recentHistoryUndoTopEntryID &&
                           entry.first != self->recentHistoryRedoTopEntryID;
                });
            }
        });
    });
    DeckRuntimeSyncRunner::mayWrite() = [](const std::string& deck) {
        return DeckVolumeSupport::canSave(deck);
    };
    NativeRuntimePublisher::mayWrite() = [](const std::string& deck) {
        return DeckVolumeSupport::canSave(deck);
    };
    // The deck-volume test is in place before anything may create a deck folder.
    ManagedFirstRunSetup::newDeckRefusal() = [weak](const std::string& folder) {
        return DeckVolumeAlert::newDeckRefusal(folder, [weak](const std::string& path) {
            auto self = weak.lock();
            return !self || self->canSaveDecks(path);
        });
    };
}

void AppDelegate::installServiceHooksPartTwo() {
    // The AI library's files, PDF text readers and role hooks belong to subsystems not built
    // yet; the presets host and the agent menu's Review As are installed here.
    installAIPresetHooks();
}

void AppDelegate::closeAISessionSheet() {
    if (!aiSessionSheet) return;
    auto sheet = std::move(aiSessionSheet);
    if (auto* parent = sheet->sheetParent()) parent->endSheet(sheet.get());
    sheet->orderOut();
}

void AppDelegate::installAIPresetHooks() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto& host = DudodozoAIPresetsHost();
    // The places and models of an AI come from the AI menu's session model and the chat and API
    // model lists, none of which exist yet: no place is offered.
    host.places = [](const std::string&) { return std::vector<DudodozoAIPresetPlace>{}; };
    host.models = [](const std::string&, const std::string&) {
        return std::vector<DudodozoAIPresetModel>{};
    };
    host.loadPlanModels = [](const std::string&,
                             std::function<void(std::vector<DudodozoAIPresetModel>, bool)> done) {
        done({}, false);
    };
    host.modelsComplete = [](const std::string& ai, const std::string& place) {
        return ai == "claude" && place == "chat";
    };
    host.apiKey = [](const std::string&) { return false; };
    host.chatGPTPlanEnabledInSettings = [] { return false; };
    host.deckSessions = [] { return std::vector<DudodozoAISession>{}; };
    host.deckOpen = [weak] {
        auto self = weak.lock();
        return self && self->deckContextAuthority.active.has_value();
    };
    host.addToDeck = [weak](const DudodozoAIPreset& preset) {
        auto self = weak.lock();
        if (!self) return;
        self->closeAISessionSheet();
        if (!setupAI(preset.ai) || !self->deckContextAuthority.active) {
            self->showMessageBriefly("Open a deck first. An AI works on the deck that is open.");
        }
        // Adding an AI session to the open deck arrives with the AI menu.
    };
    host.openSettings = [] {};
    EmbeddedAgentMenu().reviewAs = [weak](const std::string&, const std::string&,
                                          const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        const auto& active = self->deckContextAuthority.active;
        if (self->quitting || !active || !self->deckContextAuthority.ownsActive(*active)) {
            self->showMessageBriefly("Open this deck, then choose Review As again.");
            return;
        }
        // No AI session can be on a deck until the AI menu exists.
        self->showMessageBriefly("Nothing was asked: that AI is no longer on this deck.");
    };
}

}  // namespace dudodozo

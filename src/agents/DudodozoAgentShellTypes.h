// The AI types the application delegate keeps: configured agents, their settings dialog and
// local results, agent edit ports, the AI column's chat host and router, and the AI loop's
// settings.
//
// Not built yet: agent edits, embedded chats and their adapters, chat storage, the agent panel,
// the agent menu, roles, presets and sessions, the AI column's chats and the AI menu. These types
// only hold their initial state; the AI loop is off and not offered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dudodozo {

// The configured AI agents; onChange runs after every change.
struct DudodozoAgentStore {
    std::function<void()> onChange;
};

struct DudodozoAgentsDialog {};
struct DudodozoAgentHandoffNotice {
    std::string text;
};
// Drafts of new decks made with an agent, kept in the user defaults.
struct DudodozoNewDeckDraftStore {};
struct DudodozoAttachmentImportOperation {};
struct DudodozoAgentRoundObservation {
    std::string roundID;
};
// Which agent results the user has seen, kept in the user defaults.
struct DudodozoAgentResultSeenStore {};

// The agent results panel, a private window of the delegate once built.
struct DudodozoAgentResultsPanel {
    std::function<void()> onPlacePrivateWindow;
    std::function<void(bool entering)> onPrivateFullscreenFailure;
    std::function<bool()> canChangePrivateWindowFrame;
};

// The per-deck edit port of AI edits.
struct AgentEditPort {
    std::string deckPath;
};

// One chat of the agent panel.
struct AgentPanelViewController {
    std::string deck;
};

// Hosts chats inside the AI column.
struct DudodozoAILoopChatHost {
    std::function<void()> onShow;
    std::function<void()> onEscape;
};

// Routes a deck's chat to the AI column or to a window.
struct DudodozoAILoopChatRouter {
    std::shared_ptr<DudodozoAILoopChatHost> host;
};

// What to restore when the AI column steps back.
struct DudodozoAILoopStepBack {
    bool columnWasShown = false;
};

struct DudodozoAskAllReceipt {
    std::string question;
};

namespace DudodozoAIDoorGo {
struct Uncopied {
    std::string text;
};
}  // namespace DudodozoAIDoorGo

struct DudodozoAISession {
    std::string id;
    std::string ai;
};

// The AI loop's settings.
namespace DudodozoAILoop {
inline constexpr const char* name = "AI";
// Whether the AI loop is offered and on; neither until the AI column is built.
inline bool offered = false;
inline bool isOn() {
    return false;
}
}  // namespace DudodozoAILoop

}  // namespace dudodozo

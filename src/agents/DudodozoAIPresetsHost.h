// DudodozoAIPresetsHost and the Review As hook of the embedded agent menu: the callbacks that AI
// presets and the agent menu reach the application through. The application installs them at
// launch; each answers its empty value until then.
//
// Not built yet: the presets pane and the agent menu that call these hooks, and the AI sessions,
// models and settings the application's answers would come from.
//
// Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/DudodozoAgentShellTypes.h"

namespace dudodozo {

struct DudodozoAIPresetPlace {
    std::string id;
    std::string title;
    bool operator==(const DudodozoAIPresetPlace&) const = default;
};

struct DudodozoAIPresetModel {
    std::string id;
    std::string title;
    bool operator==(const DudodozoAIPresetModel&) const = default;
};

// What an added AI may do without asking.
struct DudodozoAIMayDo {
    bool edit = false;
    bool operator==(const DudodozoAIMayDo&) const = default;
};

struct DudodozoAIPreset {
    std::string id;
    std::optional<std::string> roleID;
    std::string ai;
    std::string place;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    DudodozoAIMayDo can;
    bool asksBeforeApplying = true;
};

// The AIs a preset can name.
enum class DudodozoSetupAI { claude, chatgpt, gemini };
inline std::optional<DudodozoSetupAI> setupAI(const std::string& raw) {
    if (raw == "claude") return DudodozoSetupAI::claude;
    if (raw == "chatgpt") return DudodozoSetupAI::chatgpt;
    if (raw == "gemini") return DudodozoSetupAI::gemini;
    return std::nullopt;
}

struct DudodozoAIPresetsHostHooks {
    std::function<std::vector<DudodozoAIPresetPlace>(const std::string& ai)> places;
    std::function<std::vector<DudodozoAIPresetModel>(const std::string& ai,
                                                     const std::string& place)>
        models;
    std::function<void(const std::string& ai,
                       std::function<void(std::vector<DudodozoAIPresetModel>, bool)>)>
        loadPlanModels;
    std::function<bool(const std::string& ai, const std::string& place)> modelsComplete;
    std::function<bool(const std::string& ai)> apiKey;
    std::function<bool()> chatGPTPlanEnabledInSettings;
    std::function<std::vector<DudodozoAISession>()> deckSessions;
    std::function<bool()> deckOpen;
    std::function<void(const DudodozoAIPreset&)> addToDeck;
    std::function<void()> openSettings;
};

// The process's hooks.
inline DudodozoAIPresetsHostHooks& DudodozoAIPresetsHost() {
    static DudodozoAIPresetsHostHooks hooks;
    return hooks;
}

struct EmbeddedAgentMenuHooks {
    // Asks one AI session of a deck (deck, session id, role id) for a review in that role.
    std::function<void(const std::string& deck, const std::string& session,
                       const std::string& role)>
        reviewAs;
};

inline EmbeddedAgentMenuHooks& EmbeddedAgentMenu() {
    static EmbeddedAgentMenuHooks hooks;
    return hooks;
}

}  // namespace dudodozo

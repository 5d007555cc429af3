// New files for a deck's "assets/" folder that a gestured write brings with it: the files pasted
// together with slides and the pictures an AI agent attaches to its change. Each is admitted
// against the deck folder as it is: a file that already holds the same bytes is left out, any
// other existing file refuses the write, and an absent one becomes a new file of the write.
//
// REQUIRES: the engine's thread, under the write's runtime-sync lock and publication fence.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/unified/DeckUnifiedHistoryTypes.h"
#include "platform/Json.h"
#include "store/source/CoordinatorDeckFiles.h"

namespace dudodozo::CoordinatorCore {

struct AssetAdmission {
    std::map<std::string, DeckUnifiedHistoryAuthoredState> states;
    std::vector<std::string> additions;  // ascending
};

// additions maps relative paths under "assets/" to Base64 text. The failure is the user's text,
// worded for pasted files or for an agent's attached pictures.
std::expected<AssetAdmission, std::string> assetAdditions(
    Engine& engine, const std::map<std::string, std::string>& additions,
    const std::string& deckPath, const DeckFiles& files, bool pasted);

// The body's "slidePaste" "assetData" admitted as pasted files.
std::expected<AssetAdmission, std::string> slidePasteAssets(Engine& engine,
                                                            const platform::Json& body,
                                                            const std::string& deckPath,
                                                            const DeckFiles& files);

}  // namespace dudodozo::CoordinatorCore

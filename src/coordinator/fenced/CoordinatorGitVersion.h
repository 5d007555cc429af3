// The content of a past git version as the coordinator reads it through its installed reader, the
// plan of restoring it (what the restore writes and what the preview shows), and the two hooks the
// document coordinator installs (the reader, over the deck's git service, and the cause of a
// failed read).
//
// Plain values; the hooks are called on the engine's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "coordinator/unified/DeckUnifiedHistoryTypes.h"
#include "platform/Bytes.h"
#include "platform/JsContext.h"
#include "store/git/service/NativeDeckGitService.h"
#include "store/source/CoordinatorDeckFiles.h"
#include "store/source/CoordinatorDerivedOutputs.h"
#include "store/source/CoordinatorResponse.h"

namespace dudodozo::CoordinatorCore {

// What the reader gives for one commit.
using GitVersionContent = NativeDeckGitVersion;

struct GitVersionPlan {
    std::string head;
    std::string current;  // digest of the current files the plan rests on
    std::map<std::string, DeckUnifiedHistoryAuthoredState> states;
    std::vector<std::string> assets;
    std::string detail;
    bool hasChanges = false;
    std::vector<std::string> versionChangedSlideIDs;
    std::vector<std::int64_t> currentChangedPositions;  // 1-based
    std::vector<std::string> currentChangedSlideIDs;
};

struct GitVersionHooks {
    // (deck path, commit, source file name, sorted notes file paths) to the version's content.
    std::function<NativeDeckGitService::Result<GitVersionContent>(
        const std::string&, const std::string&, const std::string&,
        const std::vector<std::string>&)>
        reader;
    // The Past Versions issue word of a failed read (the hook also logs it).
    std::function<std::string(const NativeDeckGitService::Failure&)> failureCause;
};

class Engine;

// A refusal of the plan ("A file changed or is unsafe: <path>.", ...) or the reader's failure.
using GitVersionPlanFailure =
    std::variant<CoordinatorNativeDerivedFailure, NativeDeckGitService::Failure>;

// What restoring commit would write, from the version the installed reader gives and the deck's
// files as captured. REQUIRES the runtime-sync lock and the content publication fence.
std::expected<GitVersionPlan, GitVersionPlanFailure> gitVersionPlan(Engine& engine,
                                                                    const std::string& deckPath,
                                                                    const std::string& commit,
                                                                    const DeckFiles& files,
                                                                    platform::JsContext& context);

// The preview the page shows before a restore: 200 with the plan's identity, its sentence and
// the slides that differ, or a refusal. Writes nothing.
CoordinatorResponse previewGitVersion(Engine& engine, const std::string& deckPath,
                                      const std::string& commit);

}  // namespace dudodozo::CoordinatorCore

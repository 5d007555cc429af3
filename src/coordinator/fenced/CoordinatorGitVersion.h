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
#include <vector>

#include "coordinator/unified/DeckUnifiedHistoryTypes.h"
#include "platform/Bytes.h"
#include "store/git/service/NativeDeckGitService.h"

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

}  // namespace dudodozo::CoordinatorCore

// Live content history after a landing, and the lineage of the engine's own writes.
#include "coordinator/fenced/CoordinatorEngine.h"
#include "store/source/CoordinatorNativeFingerprint.h"
#include "store/source/CoordinatorRuntimeSync.h"

namespace dudodozo::CoordinatorCore {

CoordinatorStoreResult Engine::recordLiveContentHistory(
    const std::string& deckPath, const std::vector<std::string>& paths, const std::string& message,
    bool commit, const std::string& receiptID,
    const std::map<std::string, std::string>& expectedSHA256, FileStore::StableRootIdentity root) {
    checkThread();
    std::vector<std::string> kept;
    std::map<std::string, std::string> digests = expectedSHA256;
    for (const auto& path : paths) {
        if (FileStore::FeedbackFile::record(path)) {
            digests.erase(path);
        } else {
            kept.push_back(path);
        }
    }
    return store_->record(deckPath, kept, message, commit && !kept.empty(), receiptID, digests,
                          root);
}

bool Engine::recordDerivedTransitionUnderRuntimeBoundary(const std::string& deckPath,
                                                         const std::string& beforeDeck,
                                                         const std::string& afterDeck) {
    checkThread();
    auto runtime = loadRawContext(deckPath);
    if (!runtime) return false;
    platform::JsContext& context = *runtime->context;
    if (validateABI(context, "coordinatorABI", 1, requiredABI())) return false;
    auto before = fingerprint(beforeDeck, context);
    auto after = fingerprint(afterDeck, context);
    if (!before || !after) return false;
    auto found = lineage_.find(deckPath);
    if (found == lineage_.end() || !found->second.revisions.contains(before->revision))
        return false;

    Lineage next = found->second;
    next.revisions.insert(before->revision);
    next.revisions.insert(after->revision);
    if (next.revisions.size() > Lineage::bound)
        next.revisions = {before->revision, after->revision};
    if (!after->sectionTokens.empty()) {
        for (const auto& [id, token] : before->sectionTokens) {
            auto now = after->sectionTokens.find(id);
            if (now == after->sectionTokens.end() || now->second == token) continue;
            auto& retired = next.retiredSectionTokens[id];
            retired.insert(token);
            if (retired.size() > Lineage::bound) retired = {token};
        }
    }
    found->second = std::move(next);
    return true;
}

bool Engine::recordDerivedTransition(const std::string& deckPath, const std::string& beforeDeck,
                                     const std::string& afterDeck) {
    auto lock = CoordinatorRuntimeSyncGuard::acquire(deckPath);
    if (!lock) return false;
    return recordDerivedTransitionUnderRuntimeBoundary(deckPath, beforeDeck, afterDeck);
}

}  // namespace dudodozo::CoordinatorCore

namespace dudodozo::CoordinatorCore {

void Engine::resetLineage(const std::string& deckPath, const std::string& revision) {
    checkThread();
    Lineage lineage;
    lineage.revisions.insert(revision);
    lineage_[deckPath] = std::move(lineage);
}

}  // namespace dudodozo::CoordinatorCore

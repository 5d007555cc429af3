#include "coordinator/document/DocumentCoordinatorGit.h"

#include "platform/Log.h"

namespace dudodozo {

void DocumentCoordinatorGit::gitVersions(const std::string& canonicalRoot, std::int64_t offset,
                                         const std::optional<std::string>& expectedHead,
                                         std::function<void(CoordinatorResponse)> done) {
    queue_.async(
        [canonicalRoot, offset, expectedHead, done = std::move(done), busy = webTurnBusy_] {
            std::optional<CoordinatorResponse> response;
            if (busy) response = busy(canonicalRoot);
            if (!response)
                response = NativeDeckGitService(canonicalRoot).versions(offset, expectedHead);
            platform::MainQueue::shared().post(
                [done, response = std::move(*response)] { done(response); });
        });
}

void DocumentCoordinatorGit::performNativeHistoryTransition(
    NativeDeckHistoryDirection direction, const NativeDeckHistoryWalk& walk,
    const std::string& canonicalRoot, std::shared_ptr<NativeDeckWatcher> watcher,
    std::function<void(NativeDeckHistoryExecution)> done) {
    queue_.async([direction, walk, canonicalRoot, watcher = std::move(watcher),
                  done = std::move(done), busy = webTurnBusy_] {
        auto refuse = [&](std::string_view detail) {
            return NativeDeckHistoryExecution::beforeWrite(
                NativeDeckHistoryFailure::prewriteRefused(std::string(detail)), walk);
        };
        NativeDeckHistoryExecution execution;
        std::optional<std::string> baseline;
        if (watcher) baseline = watcher->runningMaterialRevision();
        if (busy && busy(canonicalRoot)) {
            execution = refuse(kWebTurnHoldsDeck);
        } else if (!baseline) {
            execution = refuse(kWatcherUnavailable);
        } else {
            const auto sink = watcherSink(watcher, baseline);
            execution = NativeDeckGitService(canonicalRoot)
                            .executeWholeDeckHistoryTransition(direction, walk, &sink);
        }
        platform::MainQueue::shared().post(
            [done, execution = std::move(execution)] { done(execution); });
    });
}

NativeDeckGitObservationSink DocumentCoordinatorGit::watcherSink(
    std::shared_ptr<NativeDeckWatcher> watcher, std::optional<std::string> baseline) {
    using Step = NativeDeckGitObservationSink::Step;
    auto described = [](const NativeDeckWatcherResult<>& result) -> Step {
        if (result) return {};
        return std::unexpected(result.error().description());
    };
    NativeDeckGitObservationSink sink;
    sink.begin = [watcher, baseline, described](const NativeDeckGitObservationPlan& plan) -> Step {
        if (!watcher || !baseline) return std::unexpected(std::string(kWatcherUnavailable));
        std::map<std::string, std::set<NativeDeckWatcherPathRevision>> expected;
        for (const auto& [path, contents] : plan.expectedRegularFiles) {
            for (const auto& content : contents) {
                expected[path].insert(NativeDeckWatcherPathRevision::regular(content));
            }
        }
        for (const auto& path : plan.expectedMissingFiles) {
            expected[path].insert(NativeDeckWatcherPathRevision::missing());
        }
        return described(watcher->beginSelfTransaction(plan.transactionID, expected, baseline));
    };
    sink.checkpoint = [watcher, described](const std::string& id) -> Step {
        if (!watcher) return std::unexpected(std::string(kWatcherUnavailable));
        return described(watcher->checkpointSelfTransaction(id));
    };
    sink.finish = [watcher, described](const std::string& id) -> Step {
        if (!watcher) return std::unexpected(std::string(kWatcherUnavailable));
        return described(watcher->finishSelfTransaction(id));
    };
    return sink;
}

NativeDeckGitService::Result<NativeDeckGitVersion> DocumentCoordinatorGit::readGitVersion(
    const std::string& canonicalRoot, const std::string& commit, const std::string& sourcePath,
    const std::vector<std::string>& notePaths) {
    return NativeDeckGitService(canonicalRoot).contentVersion(commit, sourcePath, notePaths);
}

std::string DocumentCoordinatorGit::gitVersionFailureCause(
    const NativeDeckGitService::Failure& failure) {
    const auto issue = NativeDeckGitService::historyReadIssue(
        failure, NativeDeckHistoryReadIssue::versionUnavailable);
    const std::string raw(NativeDeckHistoryReadIssues::rawValue(issue));
    platform::log::write("corvantis Past Versions preview refused: " + raw);
    return raw;
}

}  // namespace dudodozo

// NativeDeckGitService: the git facts of a source deck that decide what a copy's first commit may
// hold.
#include <fcntl.h>

#include "platform/Environment.h"
#include "platform/Fs.h"
#include "platform/FsInspect.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;

bool NativeDeckCopyHistoryObservation::admits(const std::string& path,
                                              const std::string& selectedSource) const {
    if (!canRecordInitialHistory) return false;
    if (indexOwned.contains(path) || headOwned.contains(path)) return true;
    return nonignoredUntracked.contains(path) &&
           DeckGitPathPolicy::isAutoCheckInUntrackedMaterial(path, selectedSource);
}

Service::Result<NativeDeckCopyHistoryObservation> Service::copyHistoryObservation() const {
    auto root = captureRoot();
    if (!root) return fail(root.error());
    // The isolation environment: GIT_ variables other than the settings files are dropped, and
    // git may never ask for credentials on a terminal.
    const auto environment = DudodozoGitIsolation::environment(platform::processEnvironment());

    NativeDeckCopyHistoryObservation observation;
    observation.rootDevice = root->device;
    observation.rootInode = root->inode;

    const std::string dotGit = canonicalRoot_ + "/.git";
    auto entry = platform::fs::statAt(AT_FDCWD, dotGit);
    if (!entry) {
        if (entry.error().code != ENOENT) {
            return fail(Failure::gitFailed("Git metadata could not be inspected"));
        }
        auto again = validateRoot(*root);
        if (!again) return fail(again.error());
        return observation;
    }
    if (entry->owner != platform::fs::effectiveUserId() ||
        !(entry->isDirectory() || (entry->isRegular() && entry->linkCount == 1))) {
        return fail(
            Failure::gitFailed("Git metadata is not a safe directory or worktree reference"));
    }
    observation.gitDevice = entry->device;
    observation.gitInode = entry->inode;
    if (DudodozoHistoryMode::undoOnly() || !isInstalledWithoutPrompt()) return observation;

    auto verdict = guardDeckConfig({"status"}, *root, environment);
    if (!verdict) {
        if (verdict.error().kind == Failure::Kind::configRefused) return observation;
        return fail(verdict.error());
    }

    auto read = [&](std::vector<std::string> words) -> Result<platform::Bytes> {
        words.insert(words.begin(), "--no-optional-locks");
        auto run = guardedGit(words, *root, environment);
        if (!run) return fail(run.error());
        if (!run->succeeded()) return fail(Failure::gitFailed("Git copy ownership read failed"));
        return std::move(run->standardOutput);
    };
    auto names = [&](std::vector<std::string> words,
                     bool directoriesListed) -> Result<std::set<std::string>> {
        auto output = read(std::move(words));
        if (!output) return fail(output.error());
        if (!output->empty() && output->back() != 0) {
            return fail(Failure::invalidOutput("Incomplete Git names"));
        }
        auto fields = utf8NULFields(*output);
        if (!fields) return fail(fields.error());
        std::set<std::string> set;
        for (const auto& field : *fields) {
            if (directoriesListed && field.ends_with('/')) {
                if (!safeRelativePath(std::string_view(field).substr(0, field.size() - 1))) {
                    return fail(Failure::invalidOutput("Unsafe Git directory name"));
                }
                continue;
            }
            if (!safeRelativePath(field))
                return fail(Failure::invalidOutput("Unsafe Git copy name"));
            set.insert(field);
        }
        return set;
    };

    auto topLevel = read({"rev-parse", "--show-toplevel"});
    if (!topLevel) return fail(topLevel.error());
    if (platform::toString(*topLevel) != canonicalRoot_ + "\n") {
        return fail(Failure::of(Failure::Kind::rootChanged));
    }
    auto index = names({"ls-files", "--cached", "-z"}, false);
    if (!index) return fail(index.error());
    observation.indexOwned = std::move(*index);

    auto head =
        guardedGit({"--no-optional-locks", "rev-parse", "--verify", "HEAD"}, *root, environment);
    if (!head) return fail(head.error());
    if (head->succeeded()) {
        const std::string commit = trimmedLines(platform::toString(head->standardOutput));
        if (!NativeDeckHistorySnapshot::validCommit(commit)) {
            return fail(Failure::invalidOutput("Git copy HEAD is not an exact commit"));
        }
        auto owned = names({"ls-tree", "--name-only", "--full-tree", "-r", "-z", commit}, false);
        if (!owned) return fail(owned.error());
        observation.head = commit;
        observation.headOwned = std::move(*owned);
    } else {
        auto unborn = unbornBranch(*this, *root, {"--no-optional-locks"}, environment);
        if (!unborn) return fail(unborn.error());
        if (!*unborn) {
            return fail(Failure::gitFailed(
                "Git HEAD is neither an exact commit nor a verified unborn branch"));
        }
    }
    auto untracked = names({"ls-files", "--others", "--exclude-standard", "-z"}, true);
    if (!untracked) return fail(untracked.error());
    observation.nonignoredUntracked = std::move(*untracked);

    auto after = platform::fs::statAt(AT_FDCWD, dotGit);
    if (!after || after->device != entry->device || after->inode != entry->inode ||
        after->mode != entry->mode) {
        return fail(Failure::of(Failure::Kind::rootChanged));
    }
    auto again = validateRoot(*root);
    if (!again) return fail(again.error());
    observation.canRecordInitialHistory = true;
    return observation;
}

}  // namespace dudodozo

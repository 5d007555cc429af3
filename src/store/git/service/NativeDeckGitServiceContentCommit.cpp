// NativeDeckGitService: a commit's tree, and the one commit that provably holds a settled AI
// turn's content.
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;

namespace {

constexpr std::size_t kClaimLimit = 1024;
constexpr std::size_t kClaimPathLimit = 1024;
constexpr std::size_t kBlobBudget = 268'435'456;

Failure invalidClaim() {
    return Failure::invalidOutput("Invalid native settlement content claim");
}

bool validDigest(const std::string& value) {
    if (value.size() != 64) return false;
    for (char c : value) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

Service::Result<Service::Tree> Service::tree(
    const std::string& commit, const RootIdentity& root,
    const std::optional<std::set<std::string>>& selectedPaths) const {
    auto run = guardedGit({"ls-tree", "-r", "-z", commit}, root);
    if (!run) return fail(run.error());
    if (!run->succeeded())
        return fail(Failure::gitFailed(diagnostic(*run, "git tree read failed")));
    return decodeTree(run->standardOutput, false, selectedPaths);
}

Service::Result<std::optional<std::string>> Service::verifiedContentCommit(
    const ContentClaim& claim) const {
    if (DudodozoHistoryMode::undoOnly()) {
        return fail(Failure::gitUnavailable(std::string(DudodozoHistoryMode::refusalDetail)));
    }
    auto root = captureRoot();
    if (!root) return fail(root.error());
    if (root->device != claim.rootDevice || root->inode != claim.rootInode ||
        claim.expectedSHA256.empty() || claim.expectedSHA256.size() > kClaimLimit) {
        return fail(invalidClaim());
    }
    std::set<std::string> claimed;
    for (const auto& [path, value] : claim.expectedSHA256) {
        if (path.size() > kClaimPathLimit || !safeRelativePath(path) ||
            (value != "missing" && !validDigest(value))) {
            return fail(invalidClaim());
        }
        claimed.insert(path);
    }

    std::vector<std::string> candidates;
    if (claim.commitHint) {
        if (!NativeDeckHistorySnapshot::validCommit(*claim.commitHint)) {
            return fail(Failure::invalidOutput("Invalid retained commit"));
        }
        candidates.push_back(*claim.commitHint);
    } else {
        auto log = guardedGit({"log", "-n", "30", "--format=%H%x00%ct%x00%s%x00"}, *root);
        if (!log) return fail(log.error());
        if (!log->succeeded())
            return fail(Failure::gitFailed("Native turn history is unavailable"));
        auto rows = decodeLog(log->standardOutput);
        if (!rows) return fail(rows.error());
        for (const auto& row : *rows) {
            if (row.subject == claim.message) candidates.push_back(row.commit);
        }
    }

    std::vector<std::string> verified;
    for (const auto& candidate : candidates) {
        // Only the checks of one candidate drop it; a guard or runner failure ends the search.
        auto subject = guardedGit({"show", "-s", "--format=%s", candidate}, *root);
        if (!subject) return fail(subject.error());
        auto subjectText = utf8Text(subject->standardOutput);
        if (!subject->succeeded() || !subjectText || trimmedLines(*subjectText) != claim.message) {
            continue;
        }
        auto parents = guardedGit({"rev-list", "--parents", "-n", "1", candidate}, *root);
        if (!parents) return fail(parents.error());
        if (!parents->succeeded()) continue;
        std::vector<std::string> words;
        for (auto& word : split(platform::toString(parents->standardOutput), ' ')) {
            for (auto& piece : split(word, '\n'))
                words.push_back(piece);
        }
        if (words.size() > 2 || (claim.requireInitial && words.size() != 1)) continue;

        auto changed = guardedGit({"diff-tree", "--root", "--no-commit-id", "--name-only",
                                   "--no-renames", "-r", "-z", candidate, "--"},
                                  *root);
        if (!changed) return fail(changed.error());
        if (!changed->succeeded()) continue;
        auto changedPaths = utf8NULFields(changed->standardOutput);
        if (!changedPaths) return fail(changedPaths.error());
        bool onlyClaimed = !changedPaths->empty();
        for (const auto& path : *changedPaths) {
            if (!claimed.contains(path)) onlyClaimed = false;
        }
        if (!onlyClaimed) continue;

        auto entries = tree(candidate, *root, claimed);
        if (!entries) return fail(entries.error());
        bool matches = true;
        std::size_t budget = 0;
        for (const auto& [path, expected] : claim.expectedSHA256) {
            auto entry = entries->find(path);
            if (expected == "missing") {
                if (entry != entries->end()) matches = false;
            } else if (entry == entries->end()) {
                matches = false;
            } else {
                auto blob = guardedGit({"cat-file", "blob", entry->second.object}, *root);
                if (!blob) return fail(blob.error());
                budget += blob->standardOutput.size();
                if (!blob->succeeded() || budget > kBlobBudget ||
                    sha256(blob->standardOutput) != expected) {
                    matches = false;
                }
            }
            if (!matches) break;
        }
        if (matches) verified.push_back(candidate);
    }

    auto again = validateRoot(*root);
    if (!again) return fail(again.error());
    if (verified.size() != 1) return std::optional<std::string>();
    return std::optional<std::string>(verified.front());
}

}  // namespace dudodozo

// NativeDeckGitService: the git state shown on the page, the application's own untracked files
// and the exact selection of one check-in.
#include <fcntl.h>

#include <set>

#include "platform/Fs.h"
#include "store/FileStore.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;

namespace {

constexpr std::size_t kStampLimit = platform::kMiB;
constexpr std::size_t kSelectionPathLimit = 256;
constexpr std::size_t kSelectionByteLimit = 24'576;

bool stampMatches(platform::ByteView bytes, const Service::DudodozoFileProvenance& provenance) {
    if (bytes.size() > kStampLimit || !provenance.runtimeVersion) return false;
    auto parsed = platform::parseJson(bytes);
    if (!parsed || !parsed->is_object() || parsed->size() != 3) return false;
    const auto& stamp = *parsed;
    if (!stamp.contains("version") || !stamp.contains("files") || !stamp.contains("modes")) {
        return false;
    }
    if (!stamp["version"].is_string() ||
        stamp["version"].get<std::string>() != *provenance.runtimeVersion) {
        return false;
    }
    if (!stamp["files"].is_object() || !stamp["modes"].is_object()) return false;
    std::map<std::string, std::string> files;
    for (const auto& [key, value] : stamp["files"].items()) {
        if (!value.is_string()) return false;
        files[key] = value.get<std::string>();
    }
    std::map<std::string, std::int64_t> modes;
    for (const auto& [key, value] : stamp["modes"].items()) {
        if (!value.is_number_integer()) return false;
        modes[key] = value.get<std::int64_t>();
    }
    return files == provenance.runtimeFiles && modes == provenance.runtimeModes;
}

}  // namespace

Service::Result<bool> Service::gitIsAvailable(const RootIdentity& root,
                                              std::optional<bool> detected) const {
    const bool found = detected ? *detected : isInstalledWithoutPrompt();
    if (!found) return false;
    auto run = guardedGit({"--version"}, root);
    if (!run) {
        if (run.error().kind == Failure::Kind::timedOut) return fail(run.error());
        return false;
    }
    return run->succeeded();
}

bool Service::gitRepositoryExists(const RootIdentity& root) const {
    auto status = platform::fs::statAt(AT_FDCWD, canonicalRoot_ + "/.git");
    if (!status || !(status->isDirectory() || status->isRegular())) return false;
    return validateRoot(root).has_value();
}

bool Service::gitAuto() const {
    auto snapshot =
        FileStore::captureRegularFileSnapshot(canonicalRoot_, "deck.config.json", std::nullopt);
    if (snapshot.kind != FileStore::RegularFileSnapshot::Kind::present) return true;
    auto parsed = platform::parseJson(snapshot.bytes);
    if (!parsed || !parsed->is_object()) return true;
    auto git = parsed->find("git");
    if (git == parsed->end() || !git->is_object()) return true;
    auto automatic = git->find("auto");
    if (automatic == git->end() || !automatic->is_boolean()) return true;
    return automatic->get<bool>();
}

std::map<std::string, std::string> Service::untrackedDudodozoFiles(
    const std::vector<std::string>& paths, const RootIdentity& root,
    const ProvenanceSource& provenance) const {
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        if (safeRelativePath(path)) kept.push_back(path);
    }
    if (kept.empty()) return {};
    const DudodozoFileProvenance known =
        provenance ? provenance(kept) : DudodozoFileProvenance::none();

    std::map<std::string, std::string> own;
    for (const auto& path : kept) {
        std::optional<std::string> expected;
        if (auto found = known.runtimeFiles.find(path); found != known.runtimeFiles.end()) {
            expected = found->second;
        } else if (auto derived = known.derived.find(path); derived != known.derived.end()) {
            expected = derived->second;
        } else if (path != ".dudodozo.json" || !known.runtimeVersion) {
            continue;
        }
        auto snapshot =
            FileStore::captureRootBoundFileSnapshot(canonicalRoot_, path, root.device, root.inode,
                                                    false, FileStore::maximumSnapshotBytes, false);
        if (snapshot.kind != FileStore::RegularFileSnapshot::Kind::present) continue;
        const std::string digest = sha256(snapshot.bytes);
        if (expected ? digest == *expected : stampMatches(snapshot.bytes, known)) {
            own[path] = digest;
        }
    }
    return own;
}

Service::Result<Service::ExactHistorySelection> Service::exactHistoryPaths(
    platform::ByteView status, const std::string& selectedSource, const RootIdentity& root,
    const ProvenanceSource& dudodozoFiles) const {
    auto pinned = validateRoot(root);
    if (!pinned) return fail(pinned.error());
    auto fields = utf8NULFields(status);
    if (!fields) return fail(fields.error());
    auto untracked = untrackedPaths(status);
    if (!untracked) return fail(untracked.error());
    const auto own = untrackedDudodozoFiles(*untracked, root, dudodozoFiles);

    ExactHistorySelection selection;
    std::set<std::string> selected;
    // Selects a material path unless a link lies on its way.
    auto take = [&](const std::string& path) -> Result<> {
        auto linked = containsSymlinkComponent(path);
        if (!linked) return fail(linked.error());
        if (*linked) {
            ++selection.excludedSymlinks;
        } else {
            selected.insert(path);
        }
        return {};
    };
    auto invalidPath = [] { return Failure::invalidOutput("git status returned an invalid path"); };

    for (std::size_t i = 0; i < fields->size(); ++i) {
        const std::string& row = (*fields)[i];
        if (row.size() < 4)
            return fail(Failure::invalidOutput("git status returned an invalid row"));
        if (row[2] != ' ') return fail(invalidPath());
        const std::string code = row.substr(0, 2);
        const std::string path = row.substr(3);

        bool tracked = code != "??";
        if (!tracked) {
            if (path.ends_with('/')) {
                if (!safeRelativePath(std::string_view(path).substr(0, path.size() - 1))) {
                    return fail(Failure::invalidOutput("git status returned an invalid directory"));
                }
                continue;
            }
            if (!safeRelativePath(path)) return fail(invalidPath());
            if (own.contains(path)) {
                auto taken = take(path);
                if (!taken) return fail(taken.error());
            } else if (DeckGitPathPolicy::isDeckMaterial(path) &&
                       !DeckGitPathPolicy::isAutoCheckInUntrackedMaterial(path, selectedSource)) {
                ++selection.excludedUntracked;
            } else {
                tracked = true;
            }
        }
        if (tracked) {
            if (!safeRelativePath(path)) return fail(invalidPath());
            if (DeckGitPathPolicy::isDeckMaterial(path)) {
                auto taken = take(path);
                if (!taken) return fail(taken.error());
            }
        }
        if (code.find('R') != std::string::npos || code.find('C') != std::string::npos) {
            if (i + 1 >= fields->size() || !safeRelativePath((*fields)[i + 1])) {
                return fail(Failure::invalidOutput("git status returned an incomplete rename"));
            }
            const std::string& former = (*fields)[++i];
            if (DeckGitPathPolicy::isDeckMaterial(former)) {
                auto taken = take(former);
                if (!taken) return fail(taken.error());
            }
        }
    }

    std::size_t bytes = 0;
    for (const auto& path : selected)
        bytes += path.size() + 1;
    if (selected.size() > kSelectionPathLimit || bytes > kSelectionByteLimit) {
        return fail(Failure::invalidOutput(
            "Too many deck files for one Check In. Use Git directly for this large batch; "
            "corvantis has not recorded a version."));
    }
    auto again = validateRoot(root);
    if (!again) return fail(again.error());
    selection.paths.assign(selected.begin(), selected.end());
    return selection;
}

namespace gitservice {

Service::Result<bool> unbornBranch(
    const Service& service, const Service::RootIdentity& root,
    const std::vector<std::string>& prefix,
    const std::optional<DudodozoGitIsolation::Environment>& environment) {
    auto words = prefix;
    words.insert(words.end(), {"symbolic-ref", "-q", "HEAD"});
    auto symbolic = service.guardedGit(words, root, environment);
    if (!symbolic) return fail(symbolic.error());
    if (!symbolic->succeeded()) return false;
    auto text = utf8Text(symbolic->standardOutput);
    if (!text) return false;
    const std::string reference = trimmedSpace(*text);
    if (!reference.starts_with("refs/heads/")) return false;
    words = prefix;
    words.insert(words.end(), {"show-ref", "--verify", "--quiet", reference});
    auto shown = service.guardedGit(words, root, environment);
    if (!shown) return fail(shown.error());
    return shown->exited(1);
}

}  // namespace gitservice

CoordinatorResponse Service::state(const ProvenanceSource& dudodozoFiles) const {
    if (DudodozoHistoryMode::undoOnly()) {
        CoordinatorResponse response;
        response.body = platform::Json{
            {"git", false},           {"gitDetected", false},
            {"repo", false},          {"auto", false},
            {"enabled", false},       {"dirty", false},
            {"materialDirty", true},  {"checkInDirty", false},
            {"dudodozoUntracked", 0}, {"commits", platform::Json::array()},
            {"undoOnly", true},
        };
        return response;
    }
    auto body = [&]() -> Result<platform::Json> {
        auto root = captureRoot();
        if (!root) return fail(root.error());
        const bool detected = isInstalledWithoutPrompt();
        auto git = gitIsAvailable(*root, detected);
        if (!git) return fail(git.error());

        platform::Json answer = {
            {"git", *git},
            {"gitDetected", detected},
            {"repo", false},
            {"dirty", false},
            {"materialDirty", false},
            {"checkInDirty", false},
            {"dudodozoUntracked", 0},
            {"commits", platform::Json::array()},
        };
        auto finish = [&](platform::Json& out) -> Result<platform::Json> {
            auto again = validateRoot(*root);
            if (!again) return fail(again.error());
            out["auto"] = gitAuto();
            out["enabled"] = FileStore::gitUseEnabled(
                                 canonicalRoot_,
                                 FileStore::StableRootIdentity{root->device, root->inode}) == true;
            return out;
        };
        if (!*git || !gitRepositoryExists(*root)) return finish(answer);

        auto verdict = guardDeckConfig({"status"}, *root, std::nullopt);
        if (!verdict && verdict.error().kind == Failure::Kind::configRefused) {
            answer["repo"] = true;
            answer["materialDirty"] = true;
            answer["refused"] = std::string(DudodozoGitIsolation::message(verdict.error().refusal));
            return finish(answer);
        }
        if (!verdict) return fail(verdict.error());

        auto log = guardedGit({"log", "-n", "30", "--format=%H%x00%ct%x00%s%x00"}, *root);
        if (!log) return fail(log.error());
        platform::Json commits = platform::Json::array();
        if (log->succeeded()) {
            auto rows = decodeLog(log->standardOutput);
            if (!rows) return fail(rows.error());
            for (const auto& row : *rows)
                commits.push_back(row.json());
        } else {
            auto unborn = unbornBranch(*this, *root, {}, std::nullopt);
            if (!unborn) return fail(unborn.error());
            if (!*unborn) return fail(Failure::gitFailed(diagnostic(*log, "git log failed")));
        }

        auto status = guardedGit(checkInStatusWords(), *root);
        if (!status) return fail(status.error());
        if (!status->succeeded()) {
            return fail(Failure::gitFailed(diagnostic(*status, "git status failed")));
        }
        auto statusText = utf8Text(status->standardOutput);
        if (!statusText) {
            return fail(Failure::invalidOutput("git status returned a non-UTF-8 path"));
        }
        auto untracked = untrackedPaths(status->standardOutput);
        if (!untracked) return fail(untracked.error());
        answer["dirty"] = DeckGitPathPolicy::hasCheckinWorthyChanges(*statusText);
        answer["dudodozoUntracked"] = static_cast<std::int64_t>(
            untrackedDudodozoFiles(*untracked, *root, dudodozoFiles).size());

        // The check-in estimate is soft: when it cannot be had, say so and answer the rest.
        answer["checkInDirty"] = nullptr;
        answer["materialDirty"] = true;
        auto first = DeckSourceSnapshot::capture(canonicalRoot_);
        if (first && first->rootDevice == root->device && first->rootInode == root->inode) {
            auto selection = exactHistoryPaths(status->standardOutput, first->name, *root);
            if (selection) {
                auto second = DeckSourceSnapshot::capture(canonicalRoot_);
                if (second && *second == *first) {
                    answer["checkInDirty"] = !selection->paths.empty();
                    answer["materialDirty"] =
                        DeckGitPathPolicy::hasAITurnBaselineChanges(*statusText, first->name);
                }
            }
        }
        answer["commits"] = std::move(commits);
        answer["repo"] = true;
        return finish(answer);
    }();
    if (!body) return refusal("native-git-state", body.error().description(), 409);
    CoordinatorResponse response;
    response.body = std::move(*body);
    return response;
}

}  // namespace dudodozo

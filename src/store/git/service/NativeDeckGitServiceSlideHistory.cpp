// NativeDeckGitService: one slide's history, the selected source at a past commit, the content
// of a version, and the changes since a checkpoint.
#include <map>
#include <mutex>
#include <set>

#include "platform/Crypto.h"
#include "platform/Regex.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;

namespace {

constexpr const char* kScanned = "40";
constexpr std::size_t kEntries = 10;
constexpr std::size_t kVersionBytes = 50'331'648;
constexpr std::size_t kVersionFiles = 256;

// The first 8 bytes of the SHA-1 of a section's text, in hexadecimal.
std::string sectionToken(std::string_view section) {
    auto digest = platform::Sha1::digest(section);
    return platform::hexEncode(platform::ByteView(digest.data(), 8));
}

std::optional<std::string> slideToken(const platform::Regex& pattern, const std::string& text) {
    auto match = pattern.firstMatch(text);
    if (!match || !*match) return std::nullopt;
    return sectionToken(*(*match)->groupText(text, 0));
}

const platform::Regex& compiled(const char* pattern) {
    // The patterns are fixed text; each is compiled once.
    static std::mutex lock;
    static std::map<std::string, platform::Regex>* cache =
        new std::map<std::string, platform::Regex>;
    std::lock_guard hold(lock);
    auto found = cache->find(pattern);
    if (found == cache->end()) {
        found = cache->emplace(pattern, *platform::Regex::compile(pattern)).first;
    }
    return found->second;
}

Service::Result<bool> gitUsable(const Service& service, const Service::RootIdentity& root) {
    auto available = service.gitIsAvailable(root, std::nullopt);
    if (!available) return fail(available.error());
    return *available && service.gitRepositoryExists(root);
}

}  // namespace

CoordinatorResponse Service::history(const std::string& slideID) const {
    const CoordinatorResponse none{200, platform::Json{{"history", platform::Json::array()}}, {}};
    if (DudodozoHistoryMode::undoOnly()) return none;
    auto answer = [&]() -> Result<std::optional<platform::Json>> {
        auto root = captureRoot();
        if (!root) return fail(root.error());
        auto usable = gitUsable(*this, *root);
        if (!usable) return fail(usable.error());
        if (!*usable) return std::optional<platform::Json>();
        auto snapshot = DeckSourceSnapshot::capture(canonicalRoot_);
        if (!snapshot) return fail(Failure::other(snapshot.error().description()));

        auto log = guardedGit(
            {"log", "-n", kScanned, "--format=%H%x00%ct%x00", "--", snapshot->name}, *root);
        if (!log) return fail(log.error());
        if (!log->succeeded())
            return fail(Failure::gitFailed(diagnostic(*log, "git history failed")));
        auto fields = gitLogFields(log->standardOutput, false);
        if (!fields) return fail(fields.error());
        if (fields->size() % 2 != 0) {
            return fail(Failure::invalidOutput("git history returned an incomplete row"));
        }

        auto pattern = platform::Regex::compile("<section class=\"slide[^\"]*\"[^>]*data-id=\"" +
                                                    platform::Regex::escapedPattern(slideID) +
                                                    "\"[^>]*>.*?</section>",
                                                platform::RegexOptions::dotMatchesLineSeparators);
        if (!pattern) return fail(Failure::other(pattern.error().message));
        std::optional<std::string> working;
        // The file's own bytes, as git shows the committed ones.
        if (auto text = utf8Text(snapshot->data)) working = slideToken(*pattern, *text);

        platform::Json entries = platform::Json::array();
        std::optional<std::string> previous;
        std::optional<std::string> latest;
        for (std::size_t i = 0; i + 1 < fields->size() && entries.size() < kEntries; i += 2) {
            const std::string& commit = (*fields)[i];
            auto time = parseInt64((*fields)[i + 1]);
            if (!time || !NativeDeckHistorySnapshot::validCommit(commit)) {
                return fail(Failure::invalidOutput("git history returned an invalid commit row"));
            }
            auto shown = guardedGit({"show", commit + ":" + snapshot->name}, *root);
            if (!shown) return fail(shown.error());
            auto text = utf8Text(shown->standardOutput);
            if (!shown->succeeded() || !text) continue;
            auto token = slideToken(*pattern, *text);
            if (!token) continue;
            // A run of commits with an unchanged slide lists only its newest.
            if (previous && *previous == *token) continue;
            entries.push_back({{"commit", commit}, {"ts", *time}});
            previous = token;
            if (!latest) latest = token;
        }
        auto again = validateRoot(*root);
        if (!again) return fail(again.error());
        return platform::Json{{"history", entries},
                              {"workingMatchesLatest", latest && working && *latest == *working}};
    }();
    if (!answer) return refusal("native-history", answer.error().description(), 409);
    if (!*answer) return none;
    return CoordinatorResponse{200, std::move(**answer), {}};
}

NativeDeckGitHistoricalSourceResult Service::historicalSelectedSource(
    const std::string& commit) const {
    auto refused = [](std::string_view code, std::string_view detail, int status) {
        return NativeDeckGitHistoricalSourceResult{std::nullopt, refusal(code, detail, status)};
    };
    if (DudodozoHistoryMode::undoOnly()) return {std::nullopt, undoOnlyRefusal()};
    if (!NativeDeckHistorySnapshot::validCommit(commit)) {
        return refused("slide-revert-commit-invalid",
                       "The selected slide version has an invalid commit identity", 400);
    }
    auto answer = [&]() -> Result<NativeDeckGitHistoricalSourceResult> {
        auto root = captureRoot();
        if (!root) return fail(root.error());
        auto usable = gitUsable(*this, *root);
        if (!usable) return fail(usable.error());
        if (!*usable) {
            return refused("slide-revert-git-unavailable",
                           "Git history is unavailable for the selected deck", 409);
        }
        auto snapshot = DeckSourceSnapshot::capture(canonicalRoot_);
        if (!snapshot) return fail(Failure::other(snapshot.error().description()));
        auto exists = guardedGit({"cat-file", "-e", commit + "^{commit}"}, *root);
        if (!exists) return fail(exists.error());
        if (!exists->succeeded()) {
            return refused("slide-revert-commit-missing",
                           "The selected slide version no longer exists", 404);
        }
        auto entries = tree(commit, *root, std::set<std::string>{snapshot->name});
        if (!entries) return fail(entries.error());
        auto entry = entries->find(snapshot->name);
        if (entry == entries->end()) {
            return refused("slide-revert-source-missing",
                           "The selected version has no safe deck source", 409);
        }
        auto blob = guardedGit({"cat-file", "blob", entry->second.object}, *root);
        if (!blob) return fail(blob.error());
        if (!blob->succeeded()) {
            return fail(Failure::gitFailed(
                diagnostic(*blob, "could not read the selected historical deck source")));
        }
        auto again = validateRoot(*root);
        if (!again) return fail(again.error());
        auto snapshotAgain = DeckSourceSnapshot::capture(canonicalRoot_);
        if (!snapshotAgain || !(*snapshotAgain == *snapshot)) {
            return fail(Failure::of(Failure::Kind::rootChanged));
        }
        return NativeDeckGitHistoricalSourceResult{
            NativeDeckGitHistoricalSource{snapshot->name, std::move(blob->standardOutput)},
            std::nullopt};
    }();
    if (!answer) {
        return refused("slide-revert-history-unavailable", answer.error().description(), 409);
    }
    return *answer;
}

Service::Result<NativeDeckGitVersion> Service::contentVersion(
    const std::string& commit, const std::string& sourcePath,
    const std::vector<std::string>& notePaths) const {
    if (DudodozoHistoryMode::undoOnly()) {
        return fail(Failure::gitUnavailable(std::string(DudodozoHistoryMode::refusalDetail)));
    }
    auto root = captureRoot();
    if (!root) return fail(root.error());
    auto unavailable = [] { return Failure::invalidOutput("This deck version is unavailable."); };
    auto plainName = [](const std::string& path) {
        return safeRelativePath(path) && path.find('/') == std::string::npos;
    };
    if (!NativeDeckHistorySnapshot::validCommit(commit)) return fail(unavailable());
    auto usable = gitUsable(*this, *root);
    if (!usable) return fail(usable.error());
    if (!*usable || !plainName(sourcePath)) return fail(unavailable());
    for (const auto& path : notePaths) {
        if (!plainName(path)) return fail(unavailable());
    }

    auto head = exactHead(*root);
    if (!head) return fail(head.error());
    auto ancestor = guardedGit({"merge-base", "--is-ancestor", commit, *head}, *root);
    if (!ancestor) return fail(ancestor.error());
    if (!ancestor->succeeded()) {
        return fail(Failure::invalidOutput("Choose a version from this deck's current history."));
    }

    std::set<std::string> wanted = {sourcePath, "hidden-slides.js"};
    wanted.insert(notePaths.begin(), notePaths.end());
    auto entries = tree(commit, *root, wanted);
    if (!entries) return fail(entries.error());

    NativeDeckGitVersion version;
    version.rootDevice = root->device;
    version.rootInode = root->inode;
    std::size_t total = 0;
    auto missingFailure = [](const std::string& path) {
        return Failure::unsafeTree("The version is missing " + path + ". Nothing was restored.");
    };
    // Reads one blob into the version under the running byte total.
    auto readBlob = [&](const std::string& path) -> Result<> {
        auto blob = guardedGit({"cat-file", "blob", entries->at(path).object}, *root);
        if (!blob) return fail(blob.error());
        total += blob->standardOutput.size();
        if (!blob->succeeded() || total > kVersionBytes) {
            return fail(Failure::of(Failure::Kind::outputTooLarge));
        }
        version.files[path] = std::move(blob->standardOutput);
        return {};
    };

    if (!entries->contains(sourcePath)) return fail(missingFailure(sourcePath));
    if (auto read = readBlob(sourcePath); !read) return fail(read.error());
    auto sourceText = utf8Text(version.files[sourcePath]);
    if (!sourceText) {
        return fail(Failure::invalidOutput("The version's slides are not readable text."));
    }
    auto unsafe =
        compiled(R"((?i)\bsrcset\s*=|\bposter\s*=|<object\b|@import\b)").firstMatch(*sourceText);
    if (!unsafe || *unsafe) {
        return fail(Failure::unsafeTree(
            "This version uses responsive images or external media that corvantis cannot yet "
            "restore together. Nothing was changed."));
    }
    auto links = compiled(R"((?i)<link\b[^>]*\bhref\s*=\s*["']([^"']+))").allMatches(*sourceText);
    if (!links) return fail(Failure::invalidOutput("The version's slides are not readable text."));
    for (const auto& link : *links) {
        std::string reference(*link.groupText(*sourceText, 1));
        if (!reference.starts_with("https:") && !reference.starts_with("http:") &&
            !reference.starts_with("//") && !reference.starts_with("data:")) {
            return fail(Failure::unsafeTree(
                "This version depends on a separate stylesheet or linked file. corvantis cannot "
                "yet restore those together; nothing was changed."));
        }
    }
    std::set<std::string> companions = {"hidden-slides.js"};
    companions.insert(notePaths.begin(), notePaths.end());
    for (const auto& path : companions) {
        if (version.files.contains(path)) continue;
        if (!entries->contains(path)) {
            version.missing.push_back(path);
            continue;
        }
        if (auto read = readBlob(path); !read) return fail(read.error());
    }

    auto references =
        compiled(R"((?i)(?:\bsrc\s*=\s*["']|url\(\s*["']?)([^"'\s)>]+))").allMatches(*sourceText);
    if (!references)
        return fail(Failure::invalidOutput("The version's slides are not readable text."));
    static const std::set<std::string> kPageScripts = {"deck-runtime.js", "sorter.js",
                                                       "presenter.js", "hidden-slides.js"};
    for (const auto& match : *references) {
        const std::string reference(*match.groupText(*sourceText, 1));
        if (reference.starts_with("data:") || reference.starts_with("http:") ||
            reference.starts_with("https:") || reference.starts_with("#")) {
            continue;
        }
        std::string path = reference.substr(0, reference.find_first_of("?#"));
        if (path.starts_with("./")) path = path.substr(2);
        if (kPageScripts.contains(path) || (path.starts_with("notes-") && path.ends_with(".js") &&
                                            path.find('/') == std::string::npos)) {
            continue;
        }
        if (!safeRelativePath(path) || !path.starts_with("assets/") ||
            path.find('%') != std::string::npos) {
            return fail(Failure::unsafeTree(
                "This version uses a resource outside the supported assets folder: " + reference +
                "."));
        }
        if (version.files.contains(path)) continue;
        if (version.files.size() > kVersionFiles - 1) {
            return fail(Failure::of(Failure::Kind::outputTooLarge));
        }
        auto picture = tree(commit, *root, std::set<std::string>{path});
        if (!picture) return fail(picture.error());
        entries->insert(picture->begin(), picture->end());
        if (!entries->contains(path)) return fail(missingFailure(path));
        if (auto read = readBlob(path); !read) return fail(read.error());
    }

    auto again = validateRoot(*root);
    if (!again) return fail(again.error());
    auto headAgain = exactHead(*root);
    if (!headAgain) return fail(headAgain.error());
    if (*headAgain != *head) return fail(Failure::of(Failure::Kind::historyChanged));
    version.head = *head;
    return version;
}

Service::Result<std::vector<std::string>> Service::workingTreeChanges(
    const std::string& since) const {
    if (DudodozoHistoryMode::undoOnly()) {
        return fail(Failure::gitUnavailable(std::string(DudodozoHistoryMode::refusalDetail)));
    }
    if (!NativeDeckHistorySnapshot::validCommit(since)) {
        return fail(Failure::invalidOutput("The checkpoint is not an exact commit identity"));
    }
    auto root = captureRoot();
    if (!root) return fail(root.error());
    auto usable = gitUsable(*this, *root);
    if (!usable) return fail(usable.error());
    if (!*usable) return fail(Failure::gitUnavailable("Git is not available for this deck"));
    auto exists = guardedGit({"cat-file", "-e", since + "^{commit}"}, *root);
    if (!exists) return fail(exists.error());
    if (!exists->succeeded()) {
        return fail(Failure::invalidOutput("The checkpoint is no longer in this deck's history"));
    }
    auto diff = guardedGit({"--no-optional-locks", "diff", "--no-ext-diff", "--no-textconv",
                            "--no-renames", "--name-only", "-z", since, "--"},
                           *root);
    if (!diff) return fail(diff.error());
    if (!diff->succeeded()) return fail(Failure::gitFailed(diagnostic(*diff, "git diff failed")));
    auto others = guardedGit(
        {"--no-optional-locks", "ls-files", "--others", "--exclude-standard", "-z"}, *root);
    if (!others) return fail(others.error());
    if (!others->succeeded()) {
        return fail(Failure::gitFailed(diagnostic(*others, "git ls-files failed")));
    }
    auto changed = utf8NULFields(diff->standardOutput);
    if (!changed) return fail(changed.error());
    auto untracked = utf8NULFields(others->standardOutput);
    if (!untracked) return fail(untracked.error());
    std::set<std::string> paths(changed->begin(), changed->end());
    paths.insert(untracked->begin(), untracked->end());
    auto again = validateRoot(*root);
    if (!again) return fail(again.error());
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        if (DeckGitPathPolicy::isOperationalDeckMaterial(path) ||
            DeckGitPathPolicy::isPrivateFeedbackPath(path)) {
            continue;
        }
        kept.push_back(path);
    }
    return kept;
}

}  // namespace dudodozo

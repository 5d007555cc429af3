// NativeDeckGitService: Past Versions pages and their one-line summaries.
#include <algorithm>
#include <set>

#include "platform/Log.h"
#include "platform/Regex.h"
#include "platform/TextGraphemes.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;

namespace {

constexpr std::int64_t kPageSize = 60;
constexpr std::int64_t kLargestOffset = 1'000'000;
constexpr std::size_t kSourceLimit = 8 * platform::kMiB;
constexpr std::size_t kPositionsListed = 8;
constexpr std::size_t kSubjectCharacters = 160;
constexpr std::size_t kSmallChange = 4;

struct Section {
    std::string id;
    std::string text;
};

std::vector<Section> sections(const std::string& text) {
    static const platform::Regex* pattern = new platform::Regex(*platform::Regex::compile(
        R"((?is)<section\b[^>]*\bdata-id=["']([^"']+)["'][^>]*>.*?</section>)"));
    std::vector<Section> found;
    if (text.empty()) return found;
    auto matches = pattern->allMatches(text);
    // A source the engine cannot match is summarised as having no slides.
    if (!matches) return found;
    for (const auto& match : *matches) {
        found.push_back(
            {std::string(*match.groupText(text, 1)), std::string(*match.groupText(text, 0))});
    }
    return found;
}

std::string positions(const std::vector<std::size_t>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size() && i < kPositionsListed; ++i) {
        if (i > 0) text += ", ";
        text += "#" + std::to_string(list[i]);
    }
    if (list.size() > kPositionsListed) text += "\u2026";
    return text;
}

}  // namespace

Service::VersionSummary Service::versionSummary(const std::string& before, const std::string& after,
                                                const std::vector<std::string>& paths,
                                                const std::string& subject) {
    const auto old = sections(before);
    const auto now = sections(after);
    std::vector<std::size_t> edited, added, removed;
    std::vector<std::string> oldIDs, newIDs;
    for (const auto& section : old)
        oldIDs.push_back(section.id);
    for (const auto& section : now)
        newIDs.push_back(section.id);
    for (std::size_t p = 0; p < now.size(); ++p) {
        auto match = std::find_if(old.begin(), old.end(),
                                  [&](const Section& s) { return s.id == now[p].id; });
        if (match == old.end()) {
            added.push_back(p + 1);
        } else if (match->text != now[p].text) {
            edited.push_back(p + 1);
        }
    }
    const std::set<std::string> newSet(newIDs.begin(), newIDs.end());
    const std::set<std::string> oldSet(oldIDs.begin(), oldIDs.end());
    for (std::size_t p = 0; p < old.size(); ++p) {
        if (!newSet.contains(old[p].id)) removed.push_back(p + 1);
    }

    std::vector<std::string> parts;
    if (!edited.empty()) parts.push_back("Edited slides " + positions(edited));
    if (!added.empty()) parts.push_back("New slides " + positions(added));
    if (!removed.empty()) parts.push_back("Removed slides " + positions(removed));
    if (oldSet == newSet && oldIDs != newIDs) parts.push_back("Reordered slides");
    auto any = [&](auto predicate) { return std::any_of(paths.begin(), paths.end(), predicate); };
    if (any([](const std::string& p) {
            return p.starts_with("presenter-notes") && p.ends_with(".md");
        })) {
        parts.push_back("Speaker notes");
    }
    if (any([](const std::string& p) { return p == "hidden-slides.js"; })) {
        parts.push_back("Hidden slides");
    }
    if (any([](const std::string& p) { return p.starts_with("assets/"); })) {
        parts.push_back("Images");
    }

    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += " \u00b7 ";
        text += part;
    }
    if (text.empty()) text = "Deck checkpoint";

    const bool automatic = subject.starts_with("dudodozo:") || subject.starts_with("auto:");
    const auto comparison = platform::compareGraphemes(before, after);
    const std::size_t longer = std::max(comparison.firstLength, comparison.secondLength);
    const std::size_t changed = longer - comparison.commonPrefix - comparison.commonSuffix;
    const bool onlyPages =
        !paths.empty() && std::all_of(paths.begin(), paths.end(), [](const auto& p) {
            return p.ends_with(".html") && !p.starts_with("assets/");
        });
    const bool small =
        automatic && onlyPages && changed <= kSmallChange && oldIDs == newIDs && parts.size() <= 1;
    if (automatic) return {text, small};
    const auto clusters = platform::graphemeClusters(subject);
    std::string kept;
    for (std::size_t i = 0; i < clusters.size() && i < kSubjectCharacters; ++i)
        kept += clusters[i];
    return {kept + " \u2014 " + text, small};
}

CoordinatorResponse Service::versions(std::int64_t offset,
                                      const std::optional<std::string>& expectedHead) const {
    if (DudodozoHistoryMode::undoOnly()) return undoOnlyRefusal();
    auto page = [&]() -> Result<platform::Json> {
        auto root = captureRoot();
        if (!root) return fail(root.error());
        if (offset < 0 || offset > kLargestOffset) {
            return fail(Failure::invalidOutput(
                "The older-version page is not valid. Reopen Past Versions."));
        }
        auto head = exactHead(*root);
        if (!head) return fail(head.error());
        if (expectedHead && *expectedHead != *head) {
            return fail(Failure::of(Failure::Kind::historyChanged));
        }
        auto snapshot = DeckSourceSnapshot::capture(canonicalRoot_);
        if (!snapshot) return fail(Failure::other(snapshot.error().description()));
        const std::string source = snapshot->name;

        auto log = guardedGit({"log", "-n", std::to_string(kPageSize),
                               "--skip=" + std::to_string(offset), "--format=%H%x00%ct%x00%s%x00",
                               "--", source, "hidden-slides.js", "presenter-notes*.md", "assets"},
                              *root);
        if (!log) return fail(log.error());
        if (!log->succeeded()) {
            return fail(
                Failure::gitFailed("Past versions are not available yet. Make a first check-in."));
        }
        auto rows = decodeLog(log->standardOutput);
        if (!rows) return fail(rows.error());

        // One page's cache: the parent of a row is usually the next row's commit.
        std::map<std::string, std::string> cache;
        auto sourceAt = [&](const std::string& commit) -> Result<std::string> {
            if (auto cached = cache.find(commit); cached != cache.end()) return cached->second;
            auto entries = tree(commit, *root, std::set<std::string>{source});
            if (!entries) return fail(entries.error());
            auto entry = entries->find(source);
            if (entry == entries->end()) return std::string();
            auto blob = guardedGit({"cat-file", "blob", entry->second.object}, *root);
            if (!blob) return fail(blob.error());
            if (!blob->succeeded() || blob->standardOutput.size() > kSourceLimit ||
                !isUtf8(blob->standardOutput)) {
                return fail(Failure::of(Failure::Kind::outputTooLarge));
            }
            return cache[commit] = platform::toString(blob->standardOutput);
        };

        platform::Json versions = platform::Json::array();
        for (const auto& row : *rows) {
            auto parents = guardedGit({"rev-list", "--parents", "-n", "1", row.commit}, *root);
            if (!parents) return fail(parents.error());
            auto parentText = utf8Text(parents->standardOutput);
            if (!parents->succeeded() || !parentText) {
                return fail(Failure::invalidOutput("The version's parent is unavailable."));
            }
            std::vector<std::string> words;
            for (const auto& line : split(*parentText, '\n')) {
                for (auto& word : split(line, ' '))
                    words.push_back(std::move(word));
            }
            std::string before;
            if (words.size() >= 2) {
                auto text = sourceAt(words[1]);
                if (!text) return fail(text.error());
                before = std::move(*text);
            }
            auto after = sourceAt(row.commit);
            if (!after) return fail(after.error());
            auto changed = guardedGit({"diff-tree", "--root", "--no-commit-id", "--name-only",
                                       "--no-renames", "-r", "-z", row.commit},
                                      *root);
            if (!changed) return fail(changed.error());
            if (!changed->succeeded()) {
                return fail(Failure::invalidOutput("The version's changed files are unavailable."));
            }
            auto paths = utf8NULFields(changed->standardOutput);
            if (!paths) return fail(paths.error());
            const auto summary = versionSummary(before, *after, *paths, row.subject);
            platform::Json version = row.json();
            version["summary"] = summary.text;
            version["small"] = summary.small;
            versions.push_back(std::move(version));
        }

        auto again = validateRoot(*root);
        if (!again) return fail(again.error());
        auto headAgain = exactHead(*root);
        if (!headAgain) return fail(headAgain.error());
        if (*headAgain != *head) return fail(Failure::of(Failure::Kind::historyChanged));
        auto snapshotAgain = DeckSourceSnapshot::capture(canonicalRoot_);
        if (!snapshotAgain || !(*snapshotAgain == *snapshot)) {
            return fail(Failure::of(Failure::Kind::sourceChanged));
        }

        platform::Json body = {{"versions", versions}, {"head", *head}};
        if (static_cast<std::int64_t>(versions.size()) == kPageSize) {
            body["nextOffset"] = offset + kPageSize;
        }
        return body;
    }();
    if (!page) {
        const auto issue =
            historyReadIssue(page.error(), NativeDeckHistoryReadIssue::historyUnavailable);
        const std::string raw(NativeDeckHistoryReadIssues::rawValue(issue));
        platform::log::write("corvantis Past Versions read refused: " + raw);
        auto response = refusal("git-versions-unavailable",
                                NativeDeckHistoryReadIssues::userMessage(issue), 409);
        response.body["historyIssue"] = raw;
        return response;
    }
    CoordinatorResponse response;
    response.body = std::move(*page);
    return response;
}

}  // namespace dudodozo

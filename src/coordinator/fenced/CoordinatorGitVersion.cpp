// Past git versions of a deck: the plan of restoring one (what it writes, whether anything
// changes, which slides differ) and the preview built from it.
#include "coordinator/fenced/CoordinatorGitVersion.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "coordinator/CoordinatorUnifiedInputs.h"
#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/unified/DeckWriterProjection.h"
#include "platform/Text.h"
#include "store/source/CoordinatorHiddenSlides.h"
#include "store/source/CoordinatorRuntimeSync.h"
#include "store/source/DeckLanguageTable.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using Precondition = FileStore::WritePrecondition;
using State = DeckUnifiedHistoryAuthoredState;

namespace {

std::unexpected<GitVersionPlanFailure> refused(std::string reason) {
    return std::unexpected(
        GitVersionPlanFailure{CoordinatorNativeDerivedFailure{std::move(reason)}});
}

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool wordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool equalsIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

// The ranges of picture references in a deck text: after src="..." or url(...), up to a quote,
// white space, ")" or ">"; in text order, not overlapping.
std::vector<std::pair<std::size_t, std::size_t>> pictureReferences(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    };
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::optional<std::size_t> start;
        if (equalsIgnoringCase(text, i, "src") && (i == 0 || !wordCharacter(text[i - 1]))) {
            std::size_t j = i + 3;
            while (j < text.size() && space(text[j]))
                ++j;
            if (j < text.size() && text[j] == '=') {
                ++j;
                while (j < text.size() && space(text[j]))
                    ++j;
                if (j < text.size() && (text[j] == '"' || text[j] == '\'')) start = j + 1;
            }
        } else if (equalsIgnoringCase(text, i, "url(")) {
            std::size_t j = i + 4;
            while (j < text.size() && space(text[j]))
                ++j;
            if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
            start = j;
        }
        if (!start) {
            ++i;
            continue;
        }
        std::size_t end = *start;
        while (end < text.size() && text[end] != '"' && text[end] != '\'' && !space(text[end]) &&
               text[end] != ')' && text[end] != '>') {
            ++end;
        }
        out.emplace_back(*start, end);
        i = std::max(end, i + 1);
    }
    return out;
}

std::string rewriteReferences(std::string text, const std::map<std::string, std::string>& rewrite) {
    auto references = pictureReferences(text);
    for (auto it = references.rbegin(); it != references.rend(); ++it) {
        std::string reference = text.substr(it->first, it->second - it->first);
        std::string rest = reference;
        if (rest.starts_with("./")) rest = rest.substr(2);
        const auto cut = rest.find_first_of("?#");
        const std::string path = rest.substr(0, cut);
        auto copy = rewrite.find(path);
        if (copy == rewrite.end()) continue;
        const std::string suffix = cut == std::string::npos ? "" : rest.substr(cut);
        text.replace(it->first, it->second - it->first, copy->second + suffix);
    }
    return text;
}

bool validCopyExtension(const std::string& ext) {
    return !ext.empty() && ext.size() <= 8 && std::all_of(ext.begin(), ext.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'z');
    });
}

}  // namespace

std::expected<GitVersionPlan, GitVersionPlanFailure> gitVersionPlan(Engine& engine,
                                                                    const std::string& deckPath,
                                                                    const std::string& commit,
                                                                    const DeckFiles& files,
                                                                    platform::JsContext& context) {
    // 1, 2. The version.
    if (!engine.gitVersionHooks.reader) return refused("Past versions are not available here.");
    std::set<std::string> notePaths;
    for (const auto& [language, path] : files.noteFiles)
        notePaths.insert(path);
    auto content =
        engine.gitVersionHooks.reader(deckPath, commit, files.deckFile,
                                      std::vector<std::string>(notePaths.begin(), notePaths.end()));
    if (!content) return std::unexpected(GitVersionPlanFailure{content.error()});
    const GitVersionContent& version = *content;
    // 3. A whole deck.
    const std::string invalidDeck =
        "This version does not contain a complete, valid deck. Nothing was restored.";
    auto versionSource = version.files.find(files.deckFile);
    if (version.rootDevice != files.source.rootDevice ||
        version.rootInode != files.source.rootInode || versionSource == version.files.end()) {
        return refused(invalidDeck);
    }
    const std::string versionDeck = platform::toString(versionSource->second);
    if (!platform::Text::isValidUtf8(versionDeck)) return refused(invalidDeck);
    auto versionIndex = unifiedProjectionSectionIndex(versionDeck, context);
    auto currentIndex = unifiedProjectionSectionIndex(files.deck, context);
    if (!versionIndex || versionIndex->order.empty() || !currentIndex) return refused(invalidDeck);
    // 4. The file list.
    std::set<std::string> expected = notePaths;
    expected.insert(files.deckFile);
    expected.insert("hidden-slides.js");
    const std::set<std::string> missing(version.missing.begin(), version.missing.end());
    for (const auto& name : expected) {
        if (version.files.contains(name) == missing.contains(name))
            return refused("The version's file list is invalid.");
    }
    for (const auto& [path, bytes] : version.files) {
        if (!expected.contains(path) && !DeckWriterProjection::validAssetPath(path))
            return refused("The version's file list is invalid.");
    }
    for (const auto& path : missing) {
        if (!expected.contains(path)) return refused("The version's file list is invalid.");
    }
    // 5.
    std::set<std::string> missingNotes;
    for (const auto& path : notePaths) {
        if (missing.contains(path)) missingNotes.insert(path);
    }
    const bool hiddenMissing = missing.contains("hidden-slides.js");
    // 6. Claims and states, path by path.
    const FileStore::StableRootIdentity root{version.rootDevice, version.rootInode};
    GitVersionPlan plan;
    plan.head = version.head;
    std::map<std::string, std::string> claims;
    std::map<std::string, std::string> rewrite;
    auto capture = [&](const std::string& path) {
        return engine.store().captureWritePreconditionWithPermissions(deckPath, path, root);
    };
    auto claimText = [](const Precondition& p) {
        return std::to_string(p.device) + ":" + std::to_string(p.inode) + ":" +
               std::to_string(p.permissions) + ":" + p.sha256;
    };
    std::set<std::string> visited;
    for (const auto& [path, bytes] : version.files)
        visited.insert(path);
    visited.insert(missing.begin(), missing.end());
    for (const auto& path : visited) {
        if (missingNotes.contains(path)) continue;
        auto held = version.files.find(path);
        const bool inVersion = held != version.files.end();
        auto current = capture(path);
        if (!current) return refused("A file changed or is unsafe: " + path + ".");
        bool unchanged = false;
        bool exists = false;
        if (current->kind == Precondition::Kind::exactPermissions) {
            claims[path] = claimText(*current);
            exists = true;
            unchanged = inVersion && sha256(held->second) == current->sha256;
        } else if (current->kind == Precondition::Kind::absent) {
            claims[path] = "absent";
            unchanged = !inVersion;
        } else {
            return refused("The current file cannot be safely restored: " + path + ".");
        }
        if (path == "hidden-slides.js" && hiddenMissing) continue;
        if (expected.contains(path)) {
            plan.states[path] = inVersion ? State::file(held->second) : State::absent();
        } else if (unchanged) {
            continue;
        } else if (!exists) {
            plan.states[path] = State::file(held->second);
            plan.assets.push_back(path);
        } else {
            // The historical picture goes beside the current one, under its digest.
            const auto dot = path.rfind('.');
            const auto slash = path.rfind('/');
            std::string ext =
                dot == std::string::npos || (slash != std::string::npos && dot < slash)
                    ? ""
                    : path.substr(dot + 1);
            std::transform(ext.begin(), ext.end(), ext.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (!validCopyExtension(ext))
                return refused("This historical image has an unsupported filename: " + path + ".");
            const std::string digest = sha256(held->second);
            const std::string copyName = "assets/git-version-" + digest + "." + ext;
            auto copy = capture(copyName);
            if (!copy) return refused("The historical image copy is unsafe.");
            if (copy->kind == Precondition::Kind::exactPermissions) {
                if (copy->sha256 != digest)
                    return refused("A historical image copy has changed. Nothing was replaced.");
                claims[copyName] = claimText(*copy);
            } else if (copy->kind == Precondition::Kind::absent) {
                claims[copyName] = "absent";
                plan.states[copyName] = State::file(held->second);
                plan.assets.push_back(copyName);
            } else {
                return refused("The historical image copy is unsafe.");
            }
            rewrite[path] = copyName;
        }
    }
    // 7. Hidden choices the version did not record follow the restored order.
    if (hiddenMissing && files.hidden) {
        if (auto kept = keptHiddenSidecar(files.hidden, currentIndex->order, versionIndex->order))
            plan.states["hidden-slides.js"] = State::file(platform::toBytes(*kept));
    }
    // 8. References to pictures kept as historical copies.
    if (!rewrite.empty())
        plan.states[files.deckFile] =
            State::file(platform::toBytes(rewriteReferences(versionDeck, rewrite)));
    // 9. What the plan rests on.
    Json current = {{"device", version.rootDevice},
                    {"inode", version.rootInode},
                    {"source", files.deckFile},
                    {"files", claims}};
    auto serialized = platform::writeJson(current);
    if (!serialized) return refused("The current files changed while previewing. Try again.");
    plan.current = sha256(*serialized);
    // 10, 11. The derived authored files the restore also writes.
    std::map<std::string, State> comparison = plan.states;
    const bool touchesExpected =
        std::any_of(plan.states.begin(), plan.states.end(),
                    [&](const auto& s) { return expected.contains(s.first); });
    if (touchesExpected) {
        auto derived = deriveUnified(files, plan.states, context);
        if (!derived || !derived->outcome.succeeded) {
            return refused(
                "corvantis cannot rebuild all slides and notes from this version. Nothing was "
                "restored.");
        }
        for (const auto& [path, state] : *derived->outcome.succeeded) {
            if (notePaths.contains(path) && !plan.states.contains(path)) continue;
            if (!expected.contains(path)) continue;
            comparison[path] = state;
        }
    }
    // 12. Whether anything changes.
    for (const auto& [path, state] : comparison) {
        auto now = capture(path);
        if (!now) return refused("The current files changed while previewing. Try again.");
        const bool same = state.isAbsent() ? now->kind == Precondition::Kind::absent
                                           : now->kind == Precondition::Kind::exactPermissions &&
                                                 now->sha256 == sha256(*state.bytes);
        if (!same) plan.hasChanges = true;
    }
    // 13. Slide by slide.
    int changed = 0, added = 0, removed = 0;
    for (const auto& id : versionIndex->order) {
        auto now = currentIndex->sections.find(id);
        if (now == currentIndex->sections.end()) {
            ++added;
            plan.versionChangedSlideIDs.push_back(id);
        } else if (now->second != versionIndex->sections.at(id)) {
            ++changed;
            plan.versionChangedSlideIDs.push_back(id);
        }
    }
    for (std::size_t i = 0; i < currentIndex->order.size(); ++i) {
        const std::string& id = currentIndex->order[i];
        auto then = versionIndex->sections.find(id);
        if (then == versionIndex->sections.end()) ++removed;
        if (then == versionIndex->sections.end() || then->second != currentIndex->sections.at(id)) {
            plan.currentChangedPositions.push_back(static_cast<std::int64_t>(i + 1));
            plan.currentChangedSlideIDs.push_back(id);
        }
    }
    // 14. What is restored and what stays.
    std::vector<std::string> restored = {std::to_string(versionIndex->order.size()) + " slides",
                                         "their order"};
    if (!hiddenMissing) restored.push_back("hidden-slide choices");
    if (notePaths.empty() || missingNotes.size() != notePaths.size())
        restored.push_back("speaker notes");
    restored.push_back("images saved in this deck");
    std::vector<std::string> kept;
    if (hiddenMissing && files.hidden) kept.push_back("Hidden-slide choices");
    std::vector<std::string> labels;
    for (const auto& [language, path] : files.noteFiles) {  // by key
        if (!missingNotes.contains(path)) continue;
        auto notes = files.notes.find(language);
        if (notes == files.notes.end() || !notes->second) continue;
        std::string label;
        if (auto entry = files.languageTable.find(language);
            entry != files.languageTable.end() && entry->is_object()) {
            label = trimmed(platform::stringMember(*entry, "label").value_or(""));
        }
        if (label.empty()) {
            label = language;
            std::transform(label.begin(), label.end(), label.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        }
        labels.push_back(label);
    }
    if (!labels.empty())
        kept.push_back((kept.empty() ? "" : "the ") + joined(labels) + " speaker notes");
    // 15. The sentence.
    if (plan.hasChanges) {
        plan.detail = "Restore " + joined(restored) +
                      ". Compared with now: " + std::to_string(changed) + " changed, " +
                      std::to_string(added) + " added, " + std::to_string(removed) +
                      " removed.\n\n";
        if (!kept.empty()) {
            plan.detail +=
                joined(kept) + " stay as they are now, because this version did not record them. ";
        }
        plan.detail +=
            "Feedback, presenter marks, settings and unrelated files stay as they are. Later Git "
            "versions are kept. Undo reverses this entire restore.";
    } else {
        plan.detail =
            "This version already matches your current slides, notes and images. There is nothing "
            "to restore, and your Undo history is unchanged.\n\nChoose another version to compare.";
    }
    return plan;
}

CoordinatorResponse previewGitVersion(Engine& engine, const std::string& deckPath,
                                      const std::string& commit) {
    auto lock = CoordinatorRuntimeSyncGuard::acquire(deckPath);
    if (!lock) return contentUnavailable(lock.error(), ContentUnavailableCause::runtimeCheck);
    auto fence = engine.store().acquireContentPublicationFence(deckPath);
    if (!fence) {
        return contentUnavailable("content publication fence is unavailable",
                                  ContentUnavailableCause::contentFence);
    }
    auto busy = [] {
        return refusal("git-version-busy", 409, Json::object(), std::nullopt, std::nullopt,
                       "Finish saving or recovering this deck, then reopen Versions.");
    };
    auto operations = engine.store().operationWALSnapshot(deckPath);
    if (operations.kind != FileStore::OperationWALSnapshot::Kind::records ||
        !operations.records.empty()) {
        return busy();
    }
    auto context = engine.loadContext(deckPath);
    auto table = loadLanguageTable(deckPath);
    if (!context || !table.table) return busy();
    auto files = engine.readFiles(deckPath, *table.table);
    if (!files) return busy();
    auto plan = gitVersionPlan(engine, deckPath, commit, *files, **context);
    if (!plan) {
        Json payload = Json::object();
        std::string detail;
        if (const auto* reason = std::get_if<CoordinatorNativeDerivedFailure>(&plan.error())) {
            detail = reason->reason;
        } else {
            const auto& failure = std::get<NativeDeckGitService::Failure>(plan.error());
            detail = failure.description();
            if (engine.gitVersionHooks.failureCause)
                payload["historyIssue"] = engine.gitVersionHooks.failureCause(failure);
        }
        return refusal("git-version-unavailable", 409, std::move(payload), std::nullopt,
                       std::nullopt, detail);
    }
    Json body = {{"commit", commit},
                 {"expectedHead", plan->head},
                 {"expectedCurrent", plan->current},
                 {"detail", plan->detail},
                 {"canRestore", plan->hasChanges},
                 {"versionChangedSlideIDs", plan->versionChangedSlideIDs},
                 {"currentChangedPositions", plan->currentChangedPositions},
                 {"currentChangedSlideIDs", plan->currentChangedSlideIDs}};
    return {200, std::move(body), {}};
}

}  // namespace dudodozo::CoordinatorCore

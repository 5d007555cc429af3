#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>

#include "platform/FsQuery.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/git/DudodozoGitIsolationCaches.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {
namespace git_isolation_detail {

std::mutex& verdictLock() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, SettingsEntry>& settingsVerdicts() {
    static std::map<std::string, SettingsEntry> table;
    return table;
}

std::map<std::string, std::vector<std::string>>& userHooks() {
    static std::map<std::string, std::vector<std::string>> table;
    return table;
}

std::map<std::string, IndexEntry>& indexVerdicts() {
    static std::map<std::string, IndexEntry> table;
    return table;
}

platform::Result<platform::fs::FileStatus> statInRoot(const std::string& root, int directory,
                                                      const std::string& name) {
    if (directory >= 0) return platform::fs::statAt(directory, name);
    return platform::fs::statAt(AT_FDCWD, root + "/" + name);
}

void appendStamp(std::vector<std::int64_t>& stamp, const platform::fs::FileStatus& status,
                 bool full) {
    stamp.push_back(static_cast<std::int64_t>(status.device));
    stamp.push_back(static_cast<std::int64_t>(status.inode));
    if (!full) return;
    stamp.push_back(status.size);
    stamp.push_back(status.modified.seconds);
    stamp.push_back(status.modified.nanoseconds);
    stamp.push_back(status.changed.seconds);
    stamp.push_back(status.changed.nanoseconds);
}

}  // namespace git_isolation_detail

namespace {

using namespace git_isolation_detail;
using Bytes = platform::Bytes;

const std::set<std::string, std::less<>> kAdmittedDeckConfigKeys = {
    "core.repositoryformatversion",
    "core.filemode",
    "core.bare",
    "core.logallrefupdates",
    "core.ignorecase",
    "core.precomposeunicode",
    "core.symlinks",
    "extensions.objectformat",
    "extensions.refstorage",
    "user.name",
    "user.email",
    "user.useconfigonly",
    "core.excludesfile",
    "core.hookspath",
    "core.fsmonitor",
    "commit.gpgsign",
    "log.showsignature",
    "gc.auto",
    "maintenance.auto",
    "diff.ignoresubmodules",
};

const std::set<std::string, std::less<>> kSubmoduleReaders = {"status", "diff", "diff-index",
                                                              "diff-files", "diff-tree"};

// Splits a NUL-terminated listing into its fields; nothing when it does not end with NUL.
std::optional<std::vector<std::string>> nulFields(const Bytes& output) {
    std::vector<std::string> fields;
    if (output.empty()) return fields;
    if (output.back() != 0) return std::nullopt;
    std::string current;
    for (auto byte : output) {
        if (byte == 0) {
            fields.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(byte));
        }
    }
    return fields;
}

// The index of the subcommand in words after the leading options, or npos.
std::size_t subcommandIndex(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "-c" || word == "-C") {
            ++i;
            continue;
        }
        if (word.starts_with("-")) continue;
        return i;
    }
    return std::string::npos;
}

bool validUtf8(std::string_view text) {
    return platform::Text::isValidUtf8(text);
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME")) return home;
    auto home = platform::paths::home();
    return home ? *home : std::string();
}

}  // namespace

const std::vector<std::string>& DudodozoGitIsolation::configuration() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> all = {
            "-c", "core.hooksPath=/dev/null", "-c", "commit.gpgsign=false",
            "-c", "log.showSignature=false",  "-c", "diff.ignoreSubmodules=all",
            "-c", "user.name=Dudodozo",       "-c", "user.email=" + std::string(committerEmail)};
        const auto& quiet = noBackgroundWork();
        all.insert(all.end(), quiet.begin(), quiet.end());
        return all;
    }();
    return words;
}

const std::vector<std::string>& DudodozoGitIsolation::noBackgroundWork() {
    static const std::vector<std::string> words = {"-c", "core.fsmonitor=false",  "-c", "gc.auto=0",
                                                   "-c", "maintenance.auto=false"};
    return words;
}

DudodozoGitIsolation::Environment DudodozoGitIsolation::environment(Environment base) {
    std::erase_if(base, [](const auto& entry) {
        const std::string& name = entry.first;
        if (name.starts_with("GIT_")) {
            return name != "GIT_CONFIG_GLOBAL" && name != "GIT_CONFIG_SYSTEM" &&
                   name != "GIT_CONFIG_NOSYSTEM";
        }
        return name.starts_with("DUDODOZO_TESTING_");
    });
    base["GIT_TERMINAL_PROMPT"] = "0";
    if (DudodozoHistoryMode::undoOnly()) {
        base["DUDODOZO_GIT"] = std::string(DudodozoHistoryMode::pythonNoGit);
    } else if (auto git = DeckGitExecutable::directBinary()) {
        base["DUDODOZO_GIT"] = *git;
    } else {
        base.erase("DUDODOZO_GIT");
    }
    return base;
}

std::vector<std::string> DudodozoGitIsolation::managed(const std::vector<std::string>& arguments,
                                                       const std::string& root) {
    if (arguments.empty()) return arguments;
    std::size_t prefixLength = arguments.front().ends_with("/env") && arguments.size() >= 2 ? 2 : 1;
    std::vector<std::string> result(arguments.begin(),
                                    arguments.begin() + static_cast<std::ptrdiff_t>(prefixLength));
    auto silencers = hookSilencers(root);
    result.insert(result.end(), silencers.begin(), silencers.end());
    auto rest = ignoringSubmodules(std::vector<std::string>(
        arguments.begin() + static_cast<std::ptrdiff_t>(prefixLength), arguments.end()));
    result.insert(result.end(), rest.begin(), rest.end());
    return result;
}

std::vector<std::string> DudodozoGitIsolation::hookSilencers(const std::string& root) {
    std::vector<std::string> names;
    {
        std::lock_guard lock(verdictLock());
        auto found = userHooks().find(root);
        if (found != userHooks().end()) names = found->second;
    }
    std::vector<std::string> words;
    for (const auto& name : names) {
        if (name.find('=') != std::string::npos) {
            words.push_back("--config-env=hook." + name +
                            ".enabled=" + std::string(hookOffVariable));
        } else {
            words.push_back("-c");
            words.push_back("hook." + name + ".enabled=false");
        }
    }
    return words;
}

std::vector<std::string> DudodozoGitIsolation::ignoringSubmodules(
    const std::vector<std::string>& words) {
    std::size_t index = subcommandIndex(words);
    if (index == std::string::npos || !kSubmoduleReaders.contains(words[index])) return words;
    std::vector<std::string> result = words;
    result.insert(result.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                  "--ignore-submodules=all");
    return result;
}

bool DudodozoGitIsolation::readsDeckConfig(const std::vector<std::string>& words) {
    std::size_t index = subcommandIndex(words);
    return index != std::string::npos && words[index] != "init";
}

std::string_view DudodozoGitIsolation::message(Refusal refusal) {
    switch (refusal) {
        case Refusal::settings:
            return "History is off for this deck: its Git settings (.git/config) have extra "
                   "options, and some can start other programs. Your changes still save. To turn "
                   "history back on, ask your agent to remove the extra options, then reopen the "
                   "deck.";
        case Refusal::nestedRepository:
            return "History is off for this deck: a folder inside it is a Git repository of its "
                   "own, and its settings can start other programs. Your changes still save. To "
                   "turn history back on, ask your agent to move that folder out of the deck, "
                   "then reopen the deck.";
        case Refusal::tooLarge:
            return "History is off for this deck: it holds more than 100,000 files and folders, "
                   "too many for corvantis to check for a Git repository inside it. Your changes "
                   "still save. To turn history back on, ask your agent to move what the deck "
                   "does not use out of its folder, then reopen the deck.";
        case Refusal::filter:
            return "History is off for this deck: a .gitattributes file in it asks Git to run a "
                   "filter (Git LFS uses one), and a filter starts another program. Your changes "
                   "still save. To turn history back on, ask your agent to remove the filter "
                   "from .gitattributes, then reopen the deck.";
    }
    return {};
}

const std::vector<std::string>& DudodozoGitIsolation::deckConfigListing() {
    static const std::vector<std::string> words = {"config", "--list", "--show-scope",
                                                   "--name-only", "-z"};
    return words;
}

DudodozoGitIsolation::DeckConfigVerdict DudodozoGitIsolation::deckConfigVerdict(
    const std::string& root, int directory, const Listing& list) {
    auto verdict = settingsVerdict(root, directory, list);
    if (verdict.kind != DeckConfigVerdict::Kind::admitted) return verdict;
    return nestedVerdict(root, directory, list);
}

DudodozoGitIsolation::DeckConfigVerdict DudodozoGitIsolation::settingsVerdict(
    const std::string& root, int directory, const Listing& list) {
    std::optional<std::vector<std::int64_t>> fullStamp = deckConfigStamp(root, directory);
    if (fullStamp) {
        auto user = userConfigStamp();
        fullStamp->insert(fullStamp->end(), user.begin(), user.end());
        std::lock_guard lock(verdictLock());
        auto found = settingsVerdicts().find(root);
        if (found != settingsVerdicts().end() && found->second.stamp == *fullStamp) {
            userHooks()[root] = found->second.hooks;
            return found->second.admitted ? DeckConfigVerdict::admitted()
                                          : DeckConfigVerdict::refused(Refusal::settings);
        }
    }

    auto listed = list(deckConfigListing(), kDeckConfigListingLimit);
    if (!listed) return DeckConfigVerdict::unreadable();
    auto verdict = deckConfigVerdict(listed->first, listed->second);
    std::vector<std::string> hooks;
    if (verdict.kind != DeckConfigVerdict::Kind::unreadable) hooks = userHookNames(listed->second);

    bool cacheable = false;
    if (fullStamp && verdict.kind != DeckConfigVerdict::Kind::unreadable) {
        auto again = deckConfigStamp(root, directory);
        if (again) {
            auto user = userConfigStamp();
            again->insert(again->end(), user.begin(), user.end());
            cacheable = *again == *fullStamp;
        }
    }

    std::lock_guard lock(verdictLock());
    auto& hookTable = userHooks();
    if (hookTable.size() > kRootCacheThreshold && !hookTable.contains(root)) hookTable.clear();
    hookTable[root] = hooks;
    if (cacheable) {
        auto& table = settingsVerdicts();
        if (table.size() > kRootCacheThreshold) table.clear();
        table[root] =
            SettingsEntry{*fullStamp, verdict.kind == DeckConfigVerdict::Kind::admitted, hooks};
    }
    return verdict;
}

DudodozoGitIsolation::DeckConfigVerdict DudodozoGitIsolation::deckConfigVerdict(
    std::int32_t status, const Bytes& output) {
    if (status != 0) return DeckConfigVerdict::unreadable();
    if (output.size() > kDeckConfigListingLimit) return DeckConfigVerdict::unreadable();
    auto fields = nulFields(output);
    if (!fields || fields->size() % 2 != 0) return DeckConfigVerdict::unreadable();
    bool refused = false;
    for (std::size_t i = 0; i < fields->size(); i += 2) {
        const std::string& scope = (*fields)[i];
        const std::string& key = (*fields)[i + 1];
        if (scope.empty() || !validUtf8(scope) || key.empty()) {
            return DeckConfigVerdict::unreadable();
        }
        if (scope != "local" && scope != "worktree") continue;
        if (!validUtf8(key) || !admitsDeckConfigKey(key)) refused = true;
    }
    return refused ? DeckConfigVerdict::refused(Refusal::settings) : DeckConfigVerdict::admitted();
}

bool DudodozoGitIsolation::admitsDeckConfigKey(std::string_view key) {
    if (kAdmittedDeckConfigKeys.contains(key)) return true;
    auto first = key.find('.');
    auto last = key.rfind('.');
    if (first == std::string_view::npos || first >= last) return false;
    std::string_view section = key.substr(0, first);
    std::string_view variable = key.substr(last + 1);
    if (section == "remote") return variable == "url" || variable == "fetch";
    if (section == "branch") return variable == "remote" || variable == "merge";
    return false;
}

std::vector<std::string> DudodozoGitIsolation::userHookNames(const Bytes& listing) {
    std::vector<std::string> fields;
    {
        // The listing's own terminator is not required here: a last field without NUL counts.
        std::string current;
        for (auto byte : listing) {
            if (byte == 0) {
                fields.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(static_cast<char>(byte));
            }
        }
        if (!current.empty()) fields.push_back(std::move(current));
    }
    if (fields.size() % 2 != 0) return {};
    std::set<std::string> names;
    for (std::size_t i = 0; i < fields.size(); i += 2) {
        const std::string& scope = fields[i];
        const std::string& key = fields[i + 1];
        if (!validUtf8(scope) || !validUtf8(key)) continue;
        if (scope == "local" || scope == "worktree" || scope == "command") continue;
        if (!key.starts_with("hook.")) continue;
        auto last = key.rfind('.');
        if (last <= 4) continue;
        std::string name = key.substr(5, last - 5);
        std::string variable = key.substr(last + 1);
        if (name.empty() || (variable != "command" && variable != "event")) continue;
        names.insert(name);
    }
    return {names.begin(), names.end()};
}

std::optional<std::vector<std::int64_t>> DudodozoGitIsolation::deckConfigStamp(
    const std::string& root, int directory) {
    auto git = statInRoot(root, directory, ".git");
    if (!git || !git->isDirectory()) return std::nullopt;
    auto config = statInRoot(root, directory, ".git/config");
    if (!config || !config->isRegular()) return std::nullopt;
    auto commondir = statInRoot(root, directory, ".git/commondir");
    if (commondir || commondir.error().code != ENOENT) return std::nullopt;
    std::vector<std::int64_t> stamp;
    appendStamp(stamp, *git, false);
    appendStamp(stamp, *config, true);
    return stamp;
}

std::vector<std::int64_t> DudodozoGitIsolation::userConfigStamp() {
    std::vector<std::string> paths;
    if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
        paths.push_back(global);
    } else {
        std::string home = homeFolder();
        paths.push_back(home + "/.gitconfig");
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        std::string configHome = xdg != nullptr && *xdg != '\0' ? xdg : home + "/.config";
        paths.push_back(configHome + "/git/config");
    }
    if (const char* system = std::getenv("GIT_CONFIG_SYSTEM")) paths.push_back(system);

    std::vector<std::int64_t> stamp;
    for (const auto& path : paths) {
        stamp.push_back(static_cast<std::int64_t>(std::hash<std::string>{}(path)));
        auto status = platform::fs::statFollowing(path);
        if (!status) {
            stamp.push_back(-1);
            continue;
        }
        appendStamp(stamp, *status, true);
    }
    return stamp;
}

}  // namespace dudodozo

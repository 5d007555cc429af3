#include "store/git/DudodozoHistoryMode.h"

#include <mutex>

#include "platform/Bundle.h"
#include "platform/FsQuery.h"

namespace dudodozo {
namespace {

std::mutex& overrideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<DudodozoHistoryMode>& modeOverride() {
    static std::optional<DudodozoHistoryMode> mode;
    return mode;
}

std::optional<std::vector<std::string>>& candidatesOverride() {
    static std::optional<std::vector<std::string>> candidates;
    return candidates;
}

DudodozoHistoryMode modeFromBundle() {
    auto bundle = platform::Bundle::main();
    if (!bundle) return DudodozoHistoryMode::resolve(std::nullopt);
    const auto& info = (*bundle)->infoDictionary();
    auto found = info.find(std::string(DudodozoHistoryMode::infoKey));
    if (found == info.end()) return DudodozoHistoryMode::resolve(std::nullopt);
    return DudodozoHistoryMode::resolve(*found);
}

}  // namespace

std::string_view DudodozoHistoryMode::rawValue() const {
    return kind_ == Kind::dudodozoCurrent ? "dudodozoCurrent" : "localUndoOnly";
}

std::optional<DudodozoHistoryMode> DudodozoHistoryMode::fromRawValue(std::string_view raw) {
    if (raw == "dudodozoCurrent") return DudodozoHistoryMode(Kind::dudodozoCurrent);
    if (raw == "localUndoOnly") return DudodozoHistoryMode(Kind::localUndoOnly);
    return std::nullopt;
}

DudodozoHistoryMode DudodozoHistoryMode::resolve(const std::optional<platform::Json>& value) {
    if (!value) return Kind::dudodozoCurrent;
    if (value->is_string() && value->get<std::string>() == "dudodozoCurrent") {
        return Kind::dudodozoCurrent;
    }
    return Kind::localUndoOnly;
}

DudodozoHistoryMode DudodozoHistoryMode::current() {
    {
        std::lock_guard lock(overrideMutex());
        if (modeOverride()) return *modeOverride();
    }
    static const DudodozoHistoryMode resolved = modeFromBundle();
    return resolved;
}

void DudodozoHistoryMode::overrideCurrentForTesting(std::optional<DudodozoHistoryMode> mode) {
    std::lock_guard lock(overrideMutex());
    modeOverride() = mode;
}

std::map<std::string, std::string> DudodozoHistoryMode::agentEnvironment(
    std::map<std::string, std::string> environment) {
    std::erase_if(environment,
                  [](const auto& entry) { return entry.first.starts_with("DUDODOZO_TESTING_"); });
    if (undoOnly()) environment.insert_or_assign("GIT_OPTIONAL_LOCKS", std::string(1, '0'));
    return environment;
}

std::vector<std::string> DeckGitExecutable::releaseCandidates() {
    return {"/usr/bin/git", "/usr/local/bin/git"};
}

std::optional<std::string> DeckGitExecutable::promptFree() {
    if (DudodozoHistoryMode::undoOnly()) return std::nullopt;
    return directBinary();
}

std::optional<std::string> DeckGitExecutable::directBinary() {
    std::vector<std::string> candidates;
    {
        std::lock_guard lock(overrideMutex());
        candidates = candidatesOverride() ? *candidatesOverride() : releaseCandidates();
    }
    return resolveCandidates(candidates);
}

std::optional<std::string> DeckGitExecutable::resolveCandidates(
    const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        if (candidate.empty() || candidate.front() != '/') continue;
        if (candidate.find('\0') != std::string::npos) continue;
        auto resolved = platform::fs::realPath(candidate);
        if (!resolved) continue;
        auto status = platform::fs::statAt(AT_FDCWD, *resolved);
        if (!status || !status->isRegular()) continue;
        if (!platform::fs::mayExecute(*resolved)) continue;
        return *resolved;
    }
    return std::nullopt;
}

void DeckGitExecutable::overrideCandidatesForTesting(
    std::optional<std::vector<std::string>> candidates) {
    std::lock_guard lock(overrideMutex());
    candidatesOverride() = std::move(candidates);
}

}  // namespace dudodozo

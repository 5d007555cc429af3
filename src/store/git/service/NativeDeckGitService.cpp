// NativeDeckGitService: the frame (root pinning, failures, the deck-config guard, read issues)
// and the shared helpers.
#include "store/git/service/NativeDeckGitService.h"

#include <fcntl.h>

#include <charconv>

#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/Fs.h"
#include "platform/FsInspect.h"
#include "platform/PathText.h"
#include "platform/Text.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

namespace gitservice {

bool isUtf8(platform::ByteView bytes) {
    return platform::Text::isValidUtf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string trimmed(std::string_view text, std::string_view characters) {
    std::size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(characters);
    return std::string(text.substr(first, last - first + 1));
}

std::string trimmedLines(std::string_view text) {
    return trimmed(text, "\n\r");
}

std::string trimmedSpace(std::string_view text) {
    return trimmed(text, " \t\n\r\v\f");
}

std::optional<std::string> utf8Text(platform::ByteView bytes) {
    if (!isUtf8(bytes)) return std::nullopt;
    return platform::toString(bytes);
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        start = 1;
    }
    std::string_view digits = text.substr(start);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so that the most negative value fits.
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) {
        return std::nullopt;
    }
    return value;
}

NativeDeckGitService::Result<std::string> newTransactionID() {
    auto id = platform::randomUUID();
    if (!id) return fail(Failure::other(id.error().message));
    return *id;
}

platform::Json jsonList(const std::vector<std::string>& texts) {
    platform::Json list = platform::Json::array();
    for (const auto& text : texts)
        list.push_back(text);
    return list;
}

}  // namespace gitservice

using namespace gitservice;
using Service = NativeDeckGitService;

std::string Service::Failure::description() const {
    switch (kind) {
        case Kind::gitUnavailable:
        case Kind::gitFailed:
        case Kind::invalidOutput:
        case Kind::unsafeTree:
        case Kind::other:
            return text;
        case Kind::configRefused:
            return std::string(DudodozoGitIsolation::message(refusal));
        case Kind::rootChanged:
            return "the canonical deck root changed during the Git operation";
        case Kind::historyChanged:
            return "Git history changed during the read";
        case Kind::sourceChanged:
            return "the selected deck source changed during the history read";
        case Kind::outputTooLarge:
            return "Git returned more data than the native history limit";
        case Kind::timedOut:
            return "Git took too long to answer, so corvantis stopped it. Try again in a moment. "
                   "If it keeps happening, check that the deck\u2019s folder is reachable.";
    }
    return {};
}

bool Service::Failure::operator==(const Failure& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::configRefused) return refusal == other.refusal;
    return text == other.text;
}

platform::Json Service::LogRow::json() const {
    return platform::Json{{"commit", commit}, {"ts", ts}, {"subject", subject}};
}

Service::Result<Service::RootIdentity> Service::captureRoot() const {
    auto resolved = platform::fs::realPath(canonicalRoot_);
    if (!resolved || *resolved != canonicalRoot_)
        return fail(Failure::of(Failure::Kind::rootChanged));
    auto status = platform::fs::statAt(AT_FDCWD, canonicalRoot_);
    if (!status || !status->isDirectory()) return fail(Failure::of(Failure::Kind::rootChanged));
    return RootIdentity{status->device, status->inode};
}

Service::Result<> Service::validateRoot(const RootIdentity& identity) const {
    auto now = captureRoot();
    if (!now) return fail(now.error());
    if (*now != identity) return fail(Failure::of(Failure::Kind::rootChanged));
    return {};
}

bool Service::isInstalledWithoutPrompt() {
    return DeckGitExecutable::promptFree().has_value();
}

bool Service::safeRelativePath(std::string_view path) {
    static constexpr platform::PathRule kRule{};
    return kRule.accepts(path);
}

NativeDeckHistoryReadIssue Service::historyReadIssue(const Failure& failure,
                                                     NativeDeckHistoryReadIssue fallback) {
    using Issue = NativeDeckHistoryReadIssue;
    switch (failure.kind) {
        case Failure::Kind::gitUnavailable:
            return Issue::gitUnavailable;
        case Failure::Kind::gitFailed:
            return Issue::historyUnavailable;
        case Failure::Kind::invalidOutput:
            return Issue::versionUnavailable;
        case Failure::Kind::unsafeTree:
            return Issue::unsupportedVersion;
        case Failure::Kind::configRefused:
            return NativeDeckHistoryReadIssues::refused(failure.refusal);
        case Failure::Kind::rootChanged:
            return Issue::folderChanged;
        case Failure::Kind::historyChanged:
            return Issue::historyChanged;
        case Failure::Kind::sourceChanged:
            return Issue::sourceChanged;
        case Failure::Kind::outputTooLarge:
            return Issue::historyTooLarge;
        case Failure::Kind::timedOut:
            return Issue::historyUnavailable;
        case Failure::Kind::other:
            return fallback;
    }
    return fallback;
}

Service::Result<> Service::guardDeckConfig(
    const std::vector<std::string>& arguments, const RootIdentity& root,
    const std::optional<DudodozoGitIsolation::Environment>& environment) const {
    if (!DudodozoGitIsolation::readsDeckConfig(arguments)) return {};
    auto listingEnvironment =
        environment ? *environment
                    : DudodozoGitIsolation::environment(platform::processEnvironment());
    listingEnvironment.erase("GIT_INDEX_FILE");
    std::optional<Failure> runnerFailure;
    DudodozoGitIsolation::Listing list =
        [&](const std::vector<std::string>& words,
            std::size_t) -> std::optional<std::pair<std::int32_t, platform::Bytes>> {
        // The runner's own limits bound the listing.
        auto run = spawnGit(words, root, listingEnvironment);
        if (!run) {
            runnerFailure = run.error();
            return std::nullopt;
        }
        if (run->signal) return std::nullopt;
        return std::pair<std::int32_t, platform::Bytes>(run->status,
                                                        std::move(run->standardOutput));
    };
    auto verdict = DudodozoGitIsolation::deckConfigVerdict(
        canonicalRoot_, DudodozoGitIsolation::kNoDirectory, list);
    if (runnerFailure) return fail(*runnerFailure);
    switch (verdict.kind) {
        case DudodozoGitIsolation::DeckConfigVerdict::Kind::admitted:
            return {};
        case DudodozoGitIsolation::DeckConfigVerdict::Kind::refused:
            return fail(Failure::configRefused(verdict.reason));
        case DudodozoGitIsolation::DeckConfigVerdict::Kind::unreadable:
            break;
    }
    return fail(Failure::gitFailed(std::string(kSettingsUnreadable)));
}

Service::Result<Service::GitResult> Service::guardedGit(
    const std::vector<std::string>& arguments, const RootIdentity& root,
    const std::optional<DudodozoGitIsolation::Environment>& environment,
    const std::optional<platform::Bytes>& input) const {
    auto guard = guardDeckConfig(arguments, root, environment);
    if (!guard) return fail(guard.error());
    return spawnGit(arguments, root, environment, input);
}

CoordinatorResponse Service::undoOnlyRefusal() {
    return refusal(DudodozoHistoryMode::refusalCode, DudodozoHistoryMode::refusalDetail, 409);
}

}  // namespace dudodozo

#include "store/git/DeckGitControlObservation.h"

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/FsInspect.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {

namespace fs = platform::fs;
using Kind = DeckGitLookupFailure::Kind;
using Identity = DeckGitControlObservation::Identity;

std::string DeckGitLookupFailure::description() const {
    switch (kind) {
        case Kind::unsafeRoot:
        case Kind::changed:
            return "corvantis couldn\u2019t confirm this deck\u2019s folder. Open it again from "
                   "the deck menu, then try "
                   "again.";
        case Kind::unsafeGitEntry:
        case Kind::invalidResult:
            return "corvantis couldn\u2019t check this deck\u2019s Git setup. Open Settings to "
                   "check Git, then try again.";
        case Kind::launch:
        case Kind::timeout:
        case Kind::output:
            return "corvantis couldn\u2019t finish checking this deck\u2019s files. Use Reload to "
                   "retry. If this keeps "
                   "happening, check Git setup in Settings.";
    }
    return {};
}

namespace {

std::unexpected<DeckGitLookupFailure> fail(Kind kind) {
    return std::unexpected(DeckGitLookupFailure{kind});
}

DeckGitLookupResult<std::string> canonical(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return fail(Kind::unsafeRoot);
    auto real = fs::realPath(path);
    if (!real) return fail(Kind::unsafeRoot);
    return *real;
}

Identity identityOf(const fs::FileStatus& s) {
    return {s.device, s.inode, static_cast<std::uint16_t>(s.mode & 0170000)};
}

DeckGitLookupResult<Identity> namedDirectoryIdentity(const std::string& path) {
    auto s = fs::statAt(AT_FDCWD, path);
    if (!s || !s->isDirectory()) return fail(Kind::changed);
    return identityOf(*s);
}

struct GitEntry {
    std::optional<Identity> identity;
    std::optional<platform::Bytes> bytes;
};

DeckGitLookupResult<GitEntry> gitEntry(int rootFD) {
    auto s = fs::statAt(rootFD, ".git");
    if (!s) {
        if (s.error().code == ENOENT) return GitEntry{};
        return fail(Kind::unsafeGitEntry);
    }
    if (!s->isDirectory() && !s->isRegular()) return fail(Kind::unsafeGitEntry);
    if (s->isDirectory()) return GitEntry{identityOf(*s), std::nullopt};
    auto file = fs::openAt(rootFD, ".git", O_RDONLY | O_NONBLOCK);
    if (!file) return fail(Kind::unsafeGitEntry);
    auto opened = fs::fstat(file->get());
    if (!opened || identityOf(*opened) != identityOf(*s)) return fail(Kind::changed);
    auto bytes = fs::readAll(file->get(), 16384);
    if (!bytes) return fail(Kind::unsafeGitEntry);
    return GitEntry{identityOf(*s), std::move(*bytes)};
}

DeckGitLookupResult<std::string> gitDirectoryLocator(const std::string& root,
                                                     const GitEntry& entry) {
    if (!entry.identity) return fail(Kind::unsafeGitEntry);
    if (!entry.bytes) return root + "/.git";
    std::string text = platform::toString(*entry.bytes);
    if (!text.starts_with("gitdir: ")) return fail(Kind::unsafeGitEntry);
    text = text.substr(8);
    if (text.ends_with("\r\n"))
        text.resize(text.size() - 2);
    else if (text.ends_with("\n"))
        text.pop_back();
    if (text.empty() || text.front() == ' ' || text.back() == ' ' ||
        !platform::Text::isValidUtf8(text)) {
        return fail(Kind::unsafeGitEntry);
    }
    for (unsigned char c : text) {
        if (c < 32 || c == 127) return fail(Kind::unsafeGitEntry);
    }
    return text.front() == '/' ? text : root + "/" + text;
}

}  // namespace

DeckGitLookupResult<platform::Bytes> DeckGitLookupRunner::run(const std::string& executable,
                                                              const std::string& deck,
                                                              double timeout,
                                                              std::size_t outputLimit) {
    if (!executable.starts_with("/") || executable.find('\0') != std::string::npos ||
        timeout <= 0 || outputLimit == 0) {
        return fail(Kind::launch);
    }
    std::map<std::string, std::string> environment;
    for (const auto& [name, value] : platform::processEnvironment()) {
        if (!name.starts_with("GIT_")) environment[name] = value;
    }
    environment["GIT_CONFIG_GLOBAL"] = "/dev/null";
    environment["GIT_CONFIG_SYSTEM"] = "/dev/null";
    environment["GIT_CONFIG_NOSYSTEM"] = "1";
    environment["GIT_OPTIONAL_LOCKS"] = "0";
    environment["GIT_TERMINAL_PROMPT"] = "0";
    platform::ProcessOptions options;
    options.arguments = {executable,          "-C", deck, "rev-parse", "--show-toplevel",
                         "--absolute-git-dir"};
    options.environment = std::move(environment);
    options.output = platform::ProcessOutput::capture(outputLimit);
    options.error = platform::ProcessOutput::discard();
    options.deadline =
        platform::Clock::monotonicNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::duration<double>(timeout));
    // A read-only lookup has nothing to finish cleanly: a late one is killed at once.
    options.terminationGrace = std::chrono::nanoseconds(0);
    auto result = platform::Process::run(options);
    if (!result) return fail(Kind::launch);
    if (result->timedOut) return fail(Kind::timeout);
    if (result->output.overflowed) return fail(Kind::output);
    if (!result->status.success()) return fail(Kind::invalidResult);
    return std::move(result->output.bytes);
}

DeckGitLookupResult<DeckGitControlObservation> DeckGitControlObservation::observe(
    const std::string& deckPath, const std::string& stateRoot, const ExecutableProvider& executable,
    double timeout, const AfterLookup& afterLookup) {
    DeckGitControlObservation o;
    o.inputPath_ = deckPath;
    auto root = canonical(deckPath);
    if (!root) return std::unexpected(root.error());
    o.canonicalRoot_ = *root;
    auto fd = fs::open(o.canonicalRoot_, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(Kind::unsafeRoot);
    auto rootStatus = fs::fstat(fd->get());
    if (!rootStatus) return fail(Kind::unsafeRoot);
    o.rootFD_ = std::move(*fd);
    o.rootIdentity_ = identityOf(*rootStatus);
    auto entry = gitEntry(o.rootFD_.get());
    if (!entry) return std::unexpected(entry.error());
    o.gitIdentity_ = entry->identity;
    o.gitBytes_ = entry->bytes;
    const std::string fallback = stateRoot + "/" + platform::sha256Hex(o.canonicalRoot_);
    if (!entry->identity) {
        o.controlDirectory_ = fallback;
    } else {
        auto locator = gitDirectoryLocator(o.canonicalRoot_, *entry);
        if (!locator) return std::unexpected(locator.error());
        o.declaredGitDirectoryLocator_ = *locator;
        auto gitDirectory = canonical(*locator);
        if (!gitDirectory) return std::unexpected(gitDirectory.error());
        auto identity = namedDirectoryIdentity(*gitDirectory);
        if (!identity) return std::unexpected(identity.error());
        if (!entry->bytes && *identity != *entry->identity) return fail(Kind::changed);
        o.gitDirectoryIdentity_ = std::make_pair(*gitDirectory, *identity);
        std::optional<std::string> git;
        if (!DudodozoHistoryMode::undoOnly())
            git = executable ? executable() : DeckGitExecutable::promptFree();
        if (git) {
            auto output = DeckGitLookupRunner::run(*git, o.canonicalRoot_, timeout, 65536);
            if (!output) return std::unexpected(output.error());
            std::string text = platform::toString(*output);
            if (!platform::Text::isValidUtf8(text) || text.find('\0') != std::string::npos ||
                !text.ends_with("\n")) {
                return fail(Kind::invalidResult);
            }
            text.pop_back();
            const auto feed = text.find('\n');
            if (feed == std::string::npos || text.find('\n', feed + 1) != std::string::npos) {
                return fail(Kind::invalidResult);
            }
            const std::string top = text.substr(0, feed), directory = text.substr(feed + 1);
            if (top.empty() || directory.empty()) return fail(Kind::invalidResult);
            auto topCanonical = canonical(top);
            if (!topCanonical) return std::unexpected(topCanonical.error());
            auto directoryCanonical = canonical(directory);
            if (!directoryCanonical) return std::unexpected(directoryCanonical.error());
            if (*topCanonical != o.canonicalRoot_ || *directoryCanonical != *gitDirectory) {
                return fail(Kind::invalidResult);
            }
            auto confirmed = namedDirectoryIdentity(*directoryCanonical);
            if (!confirmed || *confirmed != *identity) return fail(Kind::invalidResult);
            o.controlDirectory_ = *gitDirectory + "/dudodozo-kit-sync";
        } else {
            auto folder = fs::statAt(AT_FDCWD, *gitDirectory + "/dudodozo-kit-sync");
            auto lock =
                fs::statAt(AT_FDCWD, *gitDirectory + "/dudodozo-kit-sync/dudodozo-kit-sync.lock");
            o.controlDirectory_ = folder && folder->isDirectory() && lock && lock->isRegular()
                                      ? *gitDirectory + "/dudodozo-kit-sync"
                                      : fallback;
        }
    }
    if (afterLookup) {
        if (auto after = afterLookup(); !after) return std::unexpected(after.error());
    }
    if (auto valid = o.validate(); !valid) return std::unexpected(valid.error());
    return o;
}

DeckGitLookupResult<void> DeckGitControlObservation::validate() const {
    auto root = canonical(inputPath_);
    if (!root) return std::unexpected(root.error());
    if (*root != canonicalRoot_) return fail(Kind::changed);
    auto named = namedDirectoryIdentity(canonicalRoot_);
    auto opened = fs::fstat(rootFD_.get());
    if (!named || *named != rootIdentity_ || !opened || identityOf(*opened) != rootIdentity_)
        return fail(Kind::changed);
    auto entry = gitEntry(rootFD_.get());
    if (!entry || entry->identity != gitIdentity_ || entry->bytes != gitBytes_)
        return fail(Kind::changed);
    if (gitDirectoryIdentity_) {
        auto directory = canonical(*declaredGitDirectoryLocator_);
        if (!directory || *directory != gitDirectoryIdentity_->first) return fail(Kind::changed);
        auto identity = namedDirectoryIdentity(*directory);
        if (!identity || *identity != gitDirectoryIdentity_->second) return fail(Kind::changed);
    }
    auto marker = fs::statAt(rootFD_.get(), ".dudodozo-runtime-syncing");
    if (marker || marker.error().code != ENOENT) return fail(Kind::changed);
    return {};
}

}  // namespace dudodozo

// The recent history's profile state root, opening, files and current state.
#include "store/history/RecentHistoryStore.h"

#include <cstdlib>

#include "platform/Bundle.h"
#include "platform/Crypto.h"
#include "platform/Fs.h"
#include "platform/FsInspect.h"
#include "platform/FsQuery.h"
#include "platform/Paths.h"
#include "store/history/RecentHistoryStoreInternal.h"

namespace dudodozo {

namespace fs = platform::fs;
using Store = RecentHistoryStore;
using Kind = RecentHistoryStoreFailure::Kind;

namespace {

constexpr const char* kProfileVariable = "DUDODOZO_PROFILE_STATE_ROOT";

std::unexpected<RecentHistoryError> failure(Kind kind, std::string carried = {}) {
    return std::unexpected(RecentHistoryError::of(kind, std::move(carried)));
}

std::unexpected<RecentHistoryError> systemFailure(platform::Error error) {
    return std::unexpected(RecentHistoryError::fromSystem(std::move(error)));
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates path and its missing ancestors, each new folder with mode 0700.
platform::Result<void> createFolders(const std::string& path) {
    if (path.empty() || path == "/") return {};
    auto status = fs::statAt(AT_FDCWD, path);
    if (status) {
        if (status->isDirectory()) return {};
        return platform::fail(platform::Error::fromErrno(ENOTDIR, "create " + path));
    }
    if (status.error().code != ENOENT) return platform::fail(status.error());
    if (auto parent = createFolders(parentOf(path)); !parent) return parent;
    auto made = fs::mkdirAt(AT_FDCWD, path, 0700);
    if (!made && made.error().code != EEXIST) return made;
    return {};
}

std::string home() {
    return platform::paths::home().value_or("/");
}

}  // namespace

Store::Environment Store::processEnvironment() {
    Environment environment;
    if (const char* value = std::getenv(kProfileVariable)) environment[kProfileVariable] = value;
    return environment;
}

std::optional<std::string> Store::configuredProfileStateParent(
    const Environment& environment, std::optional<std::optional<std::string>> infoValue) {
    // An empty value would put every private folder at the file-system root: it counts as unset.
    if (auto found = environment.find(kProfileVariable);
        found != environment.end() && !found->second.empty()) {
        return found->second;
    }
    if (!infoValue) {
        auto bundle = platform::Bundle::main();
        infoValue = bundle ? (*bundle)->string("DudodozoProfileStateRoot") : std::nullopt;
    }
    if (*infoValue && !(*infoValue)->empty()) return **infoValue;
    return std::nullopt;
}

std::string Store::profileStateParent(const Environment& environment, const std::string& homePath) {
    if (auto configured = configuredProfileStateParent(environment)) return *configured;
    if (auto data = platform::paths::applicationSupport()) return *data + "/Dudodozo";
    return homePath + "/.local/share/Dudodozo";
}

std::string Store::profileStateRoot(const Environment& environment, const std::string& homePath) {
    std::string parent = profileStateParent(environment, homePath);
    if (parent.empty()) parent = "/";
    return DeckPathContainment::canonical(parent);
}

std::string Store::privateRoot(const Environment& environment, const std::string& homePath) {
    return DeckPathContainment::canonical(profileStateParent(environment, homePath)) +
           "/recent-history";
}

RecentHistoryResult<void> Store::requirePrivateSeparation(const std::string& deckPath,
                                                          const Environment& environment) {
    if (DeckPathContainment::pathsIntersect(deckPath, privateRoot(environment, home()))) {
        return failure(Kind::privateRootIntersectsDeck);
    }
    return {};
}

RecentHistoryResult<Store> Store::open(const std::string& deckPath, const std::string& sourceFile,
                                       const Environment& environment) {
    const std::string deck = DeckPathContainment::canonical(deckPath);
    const std::string root = privateRoot(environment, home());
    if (DeckPathContainment::pathsIntersect(deck, root))
        return failure(Kind::privateRootIntersectsDeck);
    auto status = fs::statAt(AT_FDCWD, deck);
    if (!status || !status->isDirectory()) return failure(Kind::unsafeDeckRoot);
    if (sourceFile.empty() || sourceFile.find('/') != std::string::npos || sourceFile == "." ||
        sourceFile == "..") {
        return failure(Kind::unsafeDeckRoot);
    }
    Store store;
    store.privateRoot_ = root;
    store.binding_ = {platform::sha256Hex(deck), status->device, status->inode, sourceFile};
    store.statePath_ = root + "/" + store.binding_.canonicalPathSHA256 + ".json";
    store.intentPath_ = root + "/" + store.binding_.canonicalPathSHA256 + ".intent.json";
    if (auto ok = store.ensureRoot(); !ok) return std::unexpected(ok.error());
    return store;
}

RecentHistoryResult<void> Store::ensureRoot() const {
    if (auto made = createFolders(parentOf(privateRoot_)); !made)
        return systemFailure(made.error());
    if (auto made = createFolders(privateRoot_); !made) return systemFailure(made.error());
    auto status = fs::statAt(AT_FDCWD, privateRoot_);
    if (!status || !status->isDirectory()) return failure(Kind::unsafePrivateRoot);
    if (auto folder = fs::open(privateRoot_, O_RDONLY | O_DIRECTORY))
        (void)fs::fchmod(folder->get(), 0700);
    return {};
}

// ---- Files ----------------------------------------------------------------------------------

RecentHistoryResult<Store::Journal> Store::loadJournal() const {
    auto status = fs::statAt(AT_FDCWD, statePath_);
    if (!status) {
        if (status.error().code == ENOENT) return emptyJournal();
        return failure(Kind::unsafePrivateRoot);
    }
    if (status->size > static_cast<std::int64_t>(journalByteLimit))
        return failure(Kind::oversizedState);
    if (!status->isRegular() || status->linkCount != 1) return failure(Kind::unsafePrivateRoot);
    auto bytes = fs::readRegularFile(AT_FDCWD, statePath_, journalByteLimit);
    if (!bytes) {
        if (bytes.error().code == EFBIG) return failure(Kind::malformedState);
        return systemFailure(bytes.error());
    }
    auto journal = acceptJournal(*bytes, binding_);
    if (!journal) return failure(Kind::malformedState);
    return std::move(*journal);
}

RecentHistoryResult<void> Store::install(const Journal& journal, bool removingIntent) const {
    auto bytes = encode(journal);
    if (!bytes) return systemFailure(bytes.error());
    if (bytes->size() > journalByteLimit) return failure(Kind::oversizedState);
    if (auto written = atomicWrite(*bytes, statePath_); !written) return written;
    if (removingIntent) (void)fs::unlinkAt(AT_FDCWD, intentPath_);
    return {};
}

RecentHistoryResult<Store::Intent> Store::readIntent() const {
    auto status = fs::statAt(AT_FDCWD, intentPath_);
    if (!status || !status->isRegular() || status->linkCount != 1 ||
        status->size > static_cast<std::int64_t>(intentByteLimit)) {
        return failure(Kind::unsafePrivateRoot);
    }
    auto bytes = fs::readRegularFile(AT_FDCWD, intentPath_, intentByteLimit);
    if (!bytes) {
        if (bytes.error().code == EFBIG) return failure(Kind::malformedState);
        return systemFailure(bytes.error());
    }
    auto intent = acceptIntent(*bytes, binding_);
    if (!intent) return failure(Kind::malformedState);
    return std::move(*intent);
}

RecentHistoryResult<void> Store::writeIntent(const Intent& intent) const {
    auto bytes = encode(intent);
    if (!bytes) return systemFailure(bytes.error());
    if (bytes->size() > intentByteLimit) return failure(Kind::oversizedState);
    return atomicWrite(*bytes, intentPath_);
}

// A failure must mean that nothing changed (prepare relies on it), so a folder sync that fails
// after the rename cannot fail the write: it is best effort.
RecentHistoryResult<void> Store::atomicWrite(std::string_view bytes,
                                             const std::string& path) const {
    auto written = fs::writeFileAtomically(path, platform::asBytes(bytes),
                                           {.mode = 0600,
                                            .temporaryPrefix = ".recent-history-",
                                            .folderSync = fs::FolderSync::bestEffort});
    if (!written) return failure(Kind::persistence, fs::errorText(written.error().code));
    return {};
}

// ---- Current state --------------------------------------------------------------------------

RecentHistoryPublicState Store::state(std::string_view currentDeck) const {
    const std::string digest = deckDigest(currentDeck);
    auto journal = loadJournal();
    std::optional<RecentHistoryError> problem;
    if (journal) {
        if (isCurrent(*journal, digest)) return publicState(*journal, RecentHistoryStatus::current);
        Journal empty = emptyJournal();
        auto installed = install(empty, false);
        if (installed) return publicState(empty, RecentHistoryStatus::invalidated);
        problem = installed.error();
    } else {
        problem = journal.error();
    }
    Journal empty = emptyJournal();
    if (problem->is(Kind::malformedState)) (void)install(empty, false);
    return publicState(empty, RecentHistoryStatus::disabled);
}

}  // namespace dudodozo

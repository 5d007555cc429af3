// The publication journal's file operations: encoding, durable writing and retirement, the
// evidence read and the structural validation.
#include <algorithm>

#include <fcntl.h>

#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "platform/HexText.h"
#include "platform/Text.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

namespace fs = platform::fs;
using Failure = NativeDeckLifecycleFailure;

constexpr std::string_view kUnverifiedJournal =
    "corvantis couldn\u2019t verify a pending setup record. Keep its files unchanged and restart "
    "corvantis before trying again.";
constexpr std::string_view kJournalTooLarge =
    "corvantis couldn\u2019t write the pending setup record within its supported size. Keep any "
    "setup files unchanged and restart corvantis to check the setup before trying again.";
constexpr std::string_view kCannotCheck =
    "The saved deck setup could not be checked. Restore its original folder and restart corvantis.";
constexpr std::string_view kInconsistent = "The unfinished deck setup record is inconsistent.";
constexpr std::string_view kInvalidFileList =
    "The saved deck setup has an invalid file list. Its files were not changed; restore the "
    "original folder and restart corvantis.";
constexpr std::size_t kReadChunk = 65'536;

std::string errnoText(const platform::Error& error) {
    return fs::errorText(error.code);
}

std::unexpected<Failure> unverified() {
    return lifecycleFailure(Failure::recovery(std::string(kUnverifiedJournal)));
}

bool strictlyAscending(const std::vector<std::string>& paths) {
    for (std::size_t i = 1; i < paths.size(); ++i) {
        if (!pathLess(paths[i - 1], paths[i])) return false;
    }
    return true;
}

bool sameReadStatus(const fs::FileStatus& first, const fs::FileStatus& later) {
    return later.isRegular() && later.device == first.device && later.inode == first.inode &&
           later.size == first.size && later.modified == first.modified &&
           later.changed == first.changed && later.mode == first.mode &&
           later.owner == first.owner && later.linkCount == 1;
}

}  // namespace

bool safeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool hasGitComponent(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == ".git") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

bool pathLess(const std::string& a, const std::string& b) {
    return a < b;
}

std::string destinationKey(std::string_view name) {
    using platform::FoldOptions;
    using platform::Text;
    return Text::nfd(
        Text::fold(Text::nfd(name), FoldOptions::caseInsensitive | FoldOptions::widthInsensitive));
}

std::string childPath(const std::string& parentPath, std::string_view leaf) {
    if (parentPath == "/") return "/" + std::string(leaf);
    return parentPath + "/" + std::string(leaf);
}

NativeDeckLifecycleResult<platform::Bytes> encodedJournal(const Journal& journal) {
    auto text = platform::writeJson(journal.toJSON());
    if (!text) return lifecycleFailure(Failure::publication(std::string(kJournalTooLarge)));
    auto framed = PublicationJournalByteContract::frameJSON(platform::asBytes(*text));
    if (!framed) return lifecycleFailure(Failure::publication(std::string(kJournalTooLarge)));
    return std::move(*framed);
}

NativeDeckLifecycleResult<JournalWriteOutcome> writeJournal(const Journal& journal,
                                                            const std::string& journalPath,
                                                            int parentFD) {
    auto bytes = encodedJournal(journal);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string leaf = fs::lastComponent(journalPath);
    auto uuid = platform::randomUUID();
    if (!uuid) {
        return lifecycleFailure(Failure::publication(
            "cannot create the publication journal candidate: " + uuid.error().message));
    }
    const std::string candidate = "." + leaf + ".candidate-" + *uuid;
    auto fd = fs::openAt(parentFD, candidate, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
        return lifecycleFailure(Failure::publication(
            "cannot create the publication journal candidate: " + errnoText(fd.error())));
    }
    auto abandon = [&](std::string text) -> NativeDeckLifecycleResult<JournalWriteOutcome> {
        fd->reset();
        (void)fs::unlinkAt(parentFD, candidate);
        return lifecycleFailure(Failure::publication(std::move(text)));
    };
    if (auto written = fs::writeAll(fd->get(), *bytes); !written)
        return abandon("cannot write the publication journal: " + errnoText(written.error()));
    if (auto mode = fs::fchmod(fd->get(), 0600); !mode)
        return abandon("cannot synchronize the publication journal: " + errnoText(mode.error()));
    if (auto synced = fs::fullSync(fd->get()); !synced)
        return abandon("cannot synchronize the publication journal: " + errnoText(synced.error()));
    if (auto renamed = fs::renameAt(parentFD, candidate, parentFD, leaf); !renamed)
        return abandon("cannot publish the publication journal: " + errnoText(renamed.error()));
    bool synced = fs::syncDirectory(parentFD).has_value();
    return synced ? JournalWriteOutcome::durable : JournalWriteOutcome::parentSyncUncertain;
}

NativeDeckLifecycleResult<JournalWriteOutcome> retireJournal(const std::string& journalPath,
                                                             int parentFD) {
    auto removed = fs::unlinkAt(parentFD, fs::lastComponent(journalPath));
    if (!removed && removed.error().code != ENOENT) {
        return lifecycleFailure(Failure::publication("cannot retire the publication journal: " +
                                                     errnoText(removed.error())));
    }
    bool synced = fs::syncDirectory(parentFD).has_value();
    return synced ? JournalWriteOutcome::durable : JournalWriteOutcome::parentSyncUncertain;
}

NativeDeckLifecycleResult<JournalEvidence> readJournalEvidence(const std::string& journalPath,
                                                               const OpenParent& parent) {
    const std::string leaf = fs::lastComponent(journalPath);
    if (!safeLeaf(leaf) || fs::deletingLastComponent(journalPath) != parent.identity.path)
        return unverified();
    auto fd = fs::openAt(parent.fd(), leaf, O_RDONLY | O_NONBLOCK);
    if (!fd) return unverified();
    auto first = fs::fstat(fd->get());
    if (!first || !first->isRegular() || first->owner != fs::effectiveUserId() ||
        first->linkCount != 1 || (first->mode & 07022) != 0 ||
        !PublicationJournalByteContract::acceptsStoredByteCount(first->size))
        return unverified();
    platform::Bytes bytes;
    std::vector<std::uint8_t> chunk(kReadChunk);
    for (;;) {
        auto n = fs::readSome(fd->get(), chunk);
        if (!n) return unverified();
        if (*n == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        if (bytes.size() >
            static_cast<std::size_t>(PublicationJournalByteContract::maximumEncodedBytes))
            return unverified();
    }
    auto byDescriptor = fs::fstat(fd->get());
    auto byName = fs::statAt(parent.fd(), leaf);
    if (!byDescriptor || !byName || !sameReadStatus(*first, *byDescriptor) ||
        !sameReadStatus(*first, *byName) || bytes.size() != static_cast<std::size_t>(first->size))
        return unverified();
    if (auto still = requireDirectoryIdentity(parent.identity.path, parent.identity.device,
                                              parent.identity.inode);
        !still)
        return std::unexpected(still.error());
    auto json = platform::parseJson(platform::ByteView(bytes));
    if (!json) return unverified();
    auto journal = Journal::fromJSON(*json);
    if (!journal || journal->parent != parent.identity) return unverified();
    NativeDeckRegistryFileIdentity identity{
        byDescriptor->device,
        byDescriptor->inode,
        static_cast<std::uint64_t>(byDescriptor->size),
        byDescriptor->modified.seconds,
        byDescriptor->modified.nanoseconds,
        byDescriptor->changed.seconds,
        byDescriptor->changed.nanoseconds,
        platform::sha256Hex(platform::ByteView(bytes)),
    };
    return JournalEvidence{std::move(*journal), std::move(identity)};
}

NativeDeckLifecycleResult<void> validatePublicationJournal(const Journal& journal,
                                                           const std::string& journalPath,
                                                           const RootIdentity& parent,
                                                           const std::string& registryPath) {
    const bool knownPhase = journal.phase == kPhasePreparing || journal.phase == kPhaseReady ||
                            journal.phase == kPhaseRenamed;
    if (journal.schema != 2 || journal.parent != parent || journal.registryPath != registryPath ||
        !journal.reservation().isValid() || journal.stageLeaf != stageLeaf(journal.transaction) ||
        fs::lastComponent(journalPath) != journalLeaf(journal.transaction) ||
        journal.deckInode == 0 || !knownPhase ||
        (journal.historyDiagnostic && journal.historyDiagnostic->size() > 4000))
        return lifecycleFailure(Failure::recovery(std::string(kCannotCheck)));
    if (journal.phase == kPhasePreparing) {
        if (!journal.exactPaths.empty() || !journal.durableTree.empty())
            return lifecycleFailure(Failure::recovery(std::string(kInconsistent)));
        return {};
    }
    auto invalidList = [] {
        return lifecycleFailure(Failure::recovery(std::string(kInvalidFileList)));
    };
    if (journal.durableTree.empty() || journal.historyMayBeRunning == true) return invalidList();
    std::vector<std::string> treePaths;
    for (const DurableStageEntry& entry : journal.durableTree)
        treePaths.push_back(entry.path);
    if (!strictlyAscending(treePaths)) return invalidList();
    if (journal.exactPaths.empty() || !strictlyAscending(journal.exactPaths)) return invalidList();
    for (const std::string& path : journal.exactPaths) {
        if (!safeRelativePath(path) || hasGitComponent(path)) return invalidList();
        bool namesFile = std::any_of(journal.durableTree.begin(), journal.durableTree.end(),
                                     [&](const DurableStageEntry& entry) {
                                         return entry.path == path && entry.kind == kEntryFile;
                                     });
        if (!namesFile) return invalidList();
    }
    for (const DurableStageEntry& entry : journal.durableTree) {
        if (!safeRelativePath(entry.path) || (entry.mode & ~std::uint32_t{0755}) != 0)
            return invalidList();
        if (entry.kind == kEntryFile) {
            if (!entry.size || !entry.sha256 ||
                !platform::isHexText(*entry.sha256, 64, platform::HexCase::lower) ||
                entry.path == ".git" || entry.path.starts_with(".git/"))
                return invalidList();
        } else {
            if (entry.size || entry.sha256) return invalidList();
            bool directory = entry.kind == kEntryDirectory;
            bool gitDirectory = entry.kind == kEntryGitDirectory && entry.path == ".git";
            if (!directory && !gitDirectory) return invalidList();
        }
    }
    return {};
}

NativeDeckLifecycleResult<void> requireDirectoryIdentity(const std::string& path,
                                                         std::uint64_t device,
                                                         std::uint64_t inode) {
    auto status = fs::statAt(AT_FDCWD, path);
    if (!status || !status->isDirectory() || status->device != device || status->inode != inode)
        return lifecycleFailure(
            Failure::stage("the private deck root changed during initialization"));
    return {};
}

NativeDeckLifecycleResult<std::vector<std::string>> journalNames(const OpenParent& parent) {
    auto names = fs::listDirectory(parent.fd());
    if (!names) return lifecycleFailure(Failure::recovery(names.error().message));
    std::vector<std::string> journals;
    for (std::string& name : *names) {
        if (name.starts_with(kJournalPrefix) && name.ends_with(kJournalSuffix))
            journals.push_back(std::move(name));
    }
    std::sort(journals.begin(), journals.end(), pathLess);
    return journals;
}

}  // namespace dudodozo::NativeDeckLifecycle

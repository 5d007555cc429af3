#include "store/deck/NativeDeckWatcherScanner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fcntl.h>

#include "model/PhotoTimelineAudio.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/PathText.h"
#include "store/deck/DeckReceiptStore.h"
#include "store/publication/StoreIo.h"
#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using Issue = NativeDeckWatcherScanIssue;
using IssueKind = NativeDeckWatcherScanIssue::Kind;
using EntryIssue = NativeDeckWatcherEntryIssue;
using Required = NativeDeckWatcherEntryIssue::RequiredKind;
using Node = NativeDeckWatcherWatchNode;
using Identity = NativeDeckWatcherDigestCache::Identity;

const std::string kReceiptFolder(DeckReceiptStore::directoryName);
const std::string kFeedbackEditable = ".dudodozo/feedback-editable.json";

const std::array<std::string_view, 13> kOperationalRoots = {".cvn-photo-cache",
                                                            ".cvn-ai",
                                                            ".git",
                                                            ".dudodozo-operations",
                                                            ".dudodozo-history-pending",
                                                            ".dudodozo-tombstones",
                                                            ".dudodozo-journal",
                                                            ".dudodozo-source-journal",
                                                            ".dudodozo-derived-journal",
                                                            ".dudodozo-export-journal",
                                                            ".dudodozo-runtime-syncing",
                                                            ".dudodozo-native",
                                                            ".dudodozo-publication.lock"};
const std::array<std::string_view, 10> kToolingFolders = {
    ".venv",   "venv",   "node_modules", "__pycache__", ".tox",
    ".claude", ".codex", ".vscode",      ".idea",       ".cursor"};

using Failure = std::unexpected<Issue>;

Failure issue(IssueKind kind, std::string detail) {
    return std::unexpected(Issue::of(kind, std::move(detail)));
}

Failure knownEntry(const std::string& path, EntryIssue entryIssue, std::string detail) {
    return std::unexpected(Issue::unsafeKnownEntry(path, entryIssue, std::move(detail)));
}

std::string quoted(const std::string& path) {
    return "\u201C" + path + "\u201D";
}

struct ScanState {
    std::map<std::string, std::string> material;
    std::map<std::string, std::string> receipts;
    std::map<std::string, Node> watchNodes;
    std::set<std::string> seenFiles;
};

std::expected<fs::FileStatus, Issue> rootIdentity(int fd, const std::string& path) {
    auto opened = fs::fstat(fd);
    auto named = fs::statAt(AT_FDCWD, path);
    auto canonical = fs::realPath(path);
    if (!opened || !named || !opened->isDirectory() || !named->isDirectory() ||
        opened->device != named->device || opened->inode != named->inode || !canonical ||
        *canonical != path) {
        return issue(IssueKind::sourceDead,
                     "the canonical deck root is missing, replaced or no longer canonical");
    }
    return *opened;
}

std::expected<std::vector<std::string>, Issue> directoryNames(int fd) {
    auto names = fs::enumerateDirectory(fd);
    if (!names) {
        return issue(IssueKind::unsafe, names.error().stage == fs::ListingStage::start
                                            ? "cannot enumerate a watched directory"
                                            : "cannot finish directory enumeration");
    }
    std::sort(names->begin(), names->end());
    return *names;
}

std::expected<void, Issue> sameOpened(const fs::FileStatus& listed, int fd,
                                      const std::string& path) {
    auto opened = fs::fstat(fd);
    if (!opened || opened->device != listed.device || opened->inode != listed.inode ||
        (opened->mode & S_IFMT) != (listed.mode & S_IFMT)) {
        return issue(IssueKind::retry, path + " changed while opening");
    }
    return {};
}

// Opens a listed child directory, proves it is the one listed, and watches it.
std::expected<fs::UniqueFd, Issue> enterDirectory(int fd, const std::string& name,
                                                  const fs::FileStatus& listed,
                                                  const std::string& path,
                                                  const char* changedWhileOpening,
                                                  ScanState& state) {
    auto child = fs::openAt(fd, name, O_RDONLY | O_DIRECTORY);
    if (!child) return issue(IssueKind::retry, changedWhileOpening);
    if (auto same = sameOpened(listed, child->get(), path); !same) {
        return std::unexpected(same.error());
    }
    state.watchNodes[path] = Node{Node::Kind::directory, listed.device, listed.inode};
    return std::move(*child);
}

bool sameDirectoryState(const fs::FileStatus& a, const fs::FileStatus& b) {
    return b.isDirectory() && a.device == b.device && a.inode == b.inode &&
           a.modified == b.modified && a.changed == b.changed;
}

std::expected<std::string, Issue> regularSignatureUnguarded(int parentFD, const std::string& name,
                                                            const fs::FileStatus& listed,
                                                            const std::string& path,
                                                            NativeDeckWatcherDigestCache& cache) {
    auto fd = fs::openAt(parentFD, name, O_RDONLY | O_NONBLOCK);
    if (!fd) return issue(IssueKind::retry, path + " changed while opening");
    if (auto same = sameOpened(listed, fd->get(), path); !same)
        return std::unexpected(same.error());
    auto first = fs::fstat(fd->get());
    if (!first || !first->isRegular() || first->size < 0 ||
        !(Identity::of(*first) == Identity::of(listed))) {
        return issue(IssueKind::retry, path + " changed before reading");
    }
    const Identity identity = Identity::of(*first);
    std::optional<std::string> signature = cache.signature(path, identity);
    const bool hashed = !signature;
    std::uint64_t read = 0;
    if (hashed) {
        auto digest = storeio::hashDescriptor(fd->get(), &read);
        if (!digest) {
            return knownEntry(path, EntryIssue::of(EntryIssue::Kind::readFailed),
                              "cannot read " + path + " exactly");
        }
        signature = "regular:" + *digest;
    }
    auto after = fs::fstat(fd->get());
    auto named = fs::statAt(parentFD, name);
    if (!after || !named || !after->isRegular() || !named->isRegular() ||
        !(Identity::of(*after) == identity) || !(Identity::of(*named) == identity) ||
        (hashed && read != static_cast<std::uint64_t>(first->size))) {
        return issue(IssueKind::retry, path + " changed while reading");
    }
    cache.addReadBytes(read);
    cache.store(path, identity, *signature);
    return *signature;
}

std::expected<std::string, Issue> regularSignature(int parentFD, const std::string& name,
                                                   const fs::FileStatus& listed,
                                                   const std::string& path,
                                                   NativeDeckWatcherDigestCache& cache) {
    auto signature = regularSignatureUnguarded(parentFD, name, listed, path, cache);
    if (!signature) cache.invalidate(path);
    return signature;
}

std::expected<void, Issue> scanReceipts(int fd, const std::string& relative, ScanState& state,
                                        NativeDeckWatcherDigestCache& cache) {
    auto start = fs::fstat(fd);
    if (!start || !start->isDirectory()) {
        return issue(IssueKind::retry, "the receipt directory changed during scan");
    }
    auto names = directoryNames(fd);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
        const std::string path = relative + "/" + name;
        if (name == ".DS_Store") {
            auto info = fs::statAt(fd, name);
            if (!info) {
                return knownEntry(path, EntryIssue::of(EntryIssue::Kind::inspectionFailed),
                                  "receipt Finder metadata is not one safe regular file");
            }
            if (DeckReceiptStore::isIgnorableFinderMetadata(name, *info)) continue;
            return knownEntry(path, EntryIssue::unsafeReceiptFinderMetadata(info->isSymlink()),
                              "receipt Finder metadata is not one safe regular file");
        }
        if (!DeckReceiptStore::isValidReceiptID(name)) {
            return knownEntry(path, EntryIssue::of(EntryIssue::Kind::unexpectedReceiptMember),
                              "the receipt authority contains an unexpected member");
        }
        auto member = fs::statAt(fd, name);
        if (!member) {
            int code = member.error().code;
            if (code == ENOENT) {
                return issue(IssueKind::retry,
                             "a receipt authority member vanished after directory enumeration "
                             "(fstatat errno 2)");
            }
            return knownEntry(path, EntryIssue::of(EntryIssue::Kind::inspectionFailed),
                              "cannot inspect a receipt authority member after directory "
                              "enumeration (fstatat errno " +
                                  std::to_string(code) + ": " + fs::errorText(code) + ")");
        }
        if (!member->isRegular()) {
            return knownEntry(path,
                              EntryIssue::wrongKind(Required::regularFile, member->isSymlink()),
                              "a receipt authority member is not one regular file (fstatat found "
                              "a present nonregular inode)");
        }
        auto signature = regularSignature(fd, name, *member, path, cache);
        if (!signature) return std::unexpected(signature.error());
        state.receipts[name] = *signature;
        state.seenFiles.insert(path);
    }
    auto end = fs::fstat(fd);
    if (!end || !sameDirectoryState(*start, *end)) {
        return issue(IssueKind::retry, "the receipt directory changed during scan");
    }
    return {};
}

std::expected<void, Issue> scanDirectory(int fd, const std::string& relative, ScanState& state,
                                         NativeDeckWatcherDigestCache& cache) {
    auto start = fs::fstat(fd);
    if (!start || !start->isDirectory()) {
        return issue(IssueKind::retry, "a watched directory changed during scan");
    }
    auto names = directoryNames(fd);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (NativeDeckWatcherScanner::isOperational(path)) continue;
        auto entry = fs::statAt(fd, name);
        if (!entry) {
            if (entry.error().code == ENOENT) {
                return issue(IssueKind::retry, "a deck path changed during scan");
            }
            return knownEntry(path, EntryIssue::of(EntryIssue::Kind::inspectionFailed),
                              "cannot inspect " + path + " without following links");
        }
        const bool link = entry->isSymlink();
        const std::string folderDetail = quoted(path) +
                                         " must be a real folder in this deck. Restore this "
                                         "folder from a backup, then reopen the deck.";
        if (relative.empty() && name == kReceiptFolder) {
            if (!entry->isDirectory()) {
                return knownEntry(path, EntryIssue::wrongKind(Required::directory, link),
                                  folderDetail);
            }
            auto child = enterDirectory(fd, name, *entry, path,
                                        "the receipt authority changed while opening", state);
            if (!child) return std::unexpected(child.error());
            if (auto scanned = scanReceipts(child->get(), path, state, cache); !scanned) {
                return scanned;
            }
            continue;
        }
        if (path == "assets" && !entry->isDirectory()) {
            return knownEntry(path, EntryIssue::wrongKind(Required::directory, link),
                              quoted("assets") +
                                  " must be a real folder in this deck. Replace the link or file, "
                                  "then reopen the deck.");
        }
        if (path == ".dudodozo" && !entry->isDirectory()) {
            return knownEntry(path, EntryIssue::wrongKind(Required::directory, link), folderDetail);
        }
        if (path == kFeedbackEditable && !entry->isRegular()) {
            return knownEntry(path, EntryIssue::wrongKind(Required::regularFile, link),
                              quoted(path) +
                                  " must be a regular file in this deck. Restore this file from "
                                  "a backup, then reopen the deck.");
        }
        if (entry->isDirectory()) {
            auto child = enterDirectory(fd, name, *entry, path,
                                        "a material directory changed while opening", state);
            if (!child) return std::unexpected(child.error());
            if (auto scanned = scanDirectory(child->get(), path, state, cache); !scanned) {
                return scanned;
            }
            continue;
        }
        const bool material = NativeDeckWatcherScanner::isMaterial(path);
        if (entry->isRegular()) {
            if (!material) continue;
            auto signature = regularSignature(fd, name, *entry, path, cache);
            if (!signature) return std::unexpected(signature.error());
            state.material[path] = *signature;
            state.seenFiles.insert(path);
            state.watchNodes[path] = Node{Node::Kind::file, entry->device, entry->inode};
            continue;
        }
        const bool protectedPath = path == "assets" || path.starts_with("assets/") ||
                                   path == ".dudodozo" || path.starts_with(".dudodozo/");
        if (protectedPath || material) {
            Required required =
                material && path != "assets" ? Required::regularFile : Required::directory;
            return knownEntry(path, EntryIssue::wrongKind(required, link),
                              quoted(path) +
                                  " must be a real file or folder in this deck. Replace the link "
                                  "or special file, then reopen the deck.");
        }
        cache.invalidate(path);
    }
    auto end = fs::fstat(fd);
    if (!end || !sameDirectoryState(*start, *end)) {
        return issue(IssueKind::retry, "a watched directory changed during scan");
    }
    return {};
}

std::expected<NativeDeckWatcherSnapshot, Issue> captureUnguarded(
    const std::string& root, const std::optional<NativeDeckWatcherRootIdentity>& expectedRoot,
    NativeDeckWatcherDigestCache& cache) {
    auto fd = fs::open(root, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return issue(IssueKind::sourceDead,
                     "the canonical deck root cannot be opened: " + fs::errorText(fd.error().code));
    }
    auto first = rootIdentity(fd->get(), root);
    if (!first) return std::unexpected(first.error());
    if (expectedRoot &&
        (expectedRoot->device != first->device || expectedRoot->inode != first->inode)) {
        return issue(IssueKind::sourceDead, "the canonical deck root identity changed");
    }
    ScanState state;
    state.watchNodes[""] = Node{Node::Kind::directory, first->device, first->inode};
    if (auto scanned = scanDirectory(fd->get(), "", state, cache); !scanned) {
        return std::unexpected(scanned.error());
    }
    auto again = rootIdentity(fd->get(), root);
    if (!again || !sameDirectoryState(*first, *again)) {
        return issue(IssueKind::retry,
                     "the canonical deck root changed while its revision was captured");
    }
    cache.retainOnly(state.seenFiles);
    NativeDeckWatcherSnapshot snapshot;
    snapshot.root = {first->device, first->inode};
    snapshot.materialRevision =
        NativeDeckWatcherHash::snapshot(state.material, first->device, first->inode);
    snapshot.material = std::move(state.material);
    snapshot.receipts = std::move(state.receipts);
    snapshot.watchNodes = std::move(state.watchNodes);
    return snapshot;
}

}  // namespace

NativeDeckWatcherDigestCache::Identity NativeDeckWatcherDigestCache::Identity::of(
    const fs::FileStatus& status) {
    return {status.device,    status.inode, status.mode,     status.owner,  status.group,
            status.linkCount, status.size,  status.modified, status.changed};
}

std::optional<std::string> NativeDeckWatcherDigestCache::signature(const std::string& path,
                                                                   const Identity& identity) {
    auto found = entries_.find(path);
    if (found != entries_.end() && !found->second.racy && found->second.identity == identity) {
        return found->second.signature;
    }
    invalidate(path);
    return std::nullopt;
}

void NativeDeckWatcherDigestCache::invalidate(const std::string& path) {
    entries_.erase(path);
    recent_.remove(path);
}

void NativeDeckWatcherDigestCache::store(const std::string& path, const Identity& identity,
                                         const std::string& signature) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         platform::Clock::now().time_since_epoch())
                         .count();
    const std::int64_t changed =
        identity.changed.seconds * 1'000'000'000 + identity.changed.nanoseconds;
    entries_[path] = Entry{identity, signature, changed + kRacyWindowNanoseconds > now};
    recent_.remove(path);
    recent_.push_back(path);
    while (recent_.size() > limit_) {
        entries_.erase(recent_.front());
        recent_.pop_front();
    }
}

void NativeDeckWatcherDigestCache::retainOnly(const std::set<std::string>& keep) {
    for (auto it = recent_.begin(); it != recent_.end();) {
        if (keep.contains(*it)) {
            ++it;
        } else {
            entries_.erase(*it);
            it = recent_.erase(it);
        }
    }
}

void NativeDeckWatcherDigestCache::forgetAll() {
    entries_.clear();
    recent_.clear();
}

void NativeDeckWatcherHash::append(std::string_view text, platform::Bytes& buffer) {
    const std::uint64_t length = text.size();
    for (int shift = 56; shift >= 0; shift -= 8) {
        buffer.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    buffer.insert(buffer.end(), text.begin(), text.end());
}

std::string NativeDeckWatcherHash::snapshot(const std::map<std::string, std::string>& material,
                                            std::uint64_t rootDevice, std::uint64_t rootInode) {
    platform::Bytes bytes = platform::toBytes("dudodozo-native-watcher-v1");
    bytes.push_back(0);
    append(std::to_string(rootDevice), bytes);
    append(std::to_string(rootInode), bytes);
    for (const auto& [path, signature] : material) {
        append(path, bytes);
        append(signature, bytes);
    }
    return platform::sha256Hex(bytes);
}

bool NativeDeckWatcherScanner::isOperational(const std::string& path) {
    if (path == kFeedbackEditable) return false;
    if (path == "CLAUDE.md") return true;
    auto parts = platform::pathComponentsKeepingEmpty(path);
    if (std::find(kOperationalRoots.begin(), kOperationalRoots.end(), parts.front()) !=
        kOperationalRoots.end()) {
        return true;
    }
    for (const std::string& part : parts) {
        if (std::find(kToolingFolders.begin(), kToolingFolders.end(), part) !=
            kToolingFolders.end()) {
            return true;
        }
    }
    return DeckGitPathPolicy::isOperationalDeckMaterial(path);
}

bool NativeDeckWatcherScanner::isMaterial(const std::string& path) {
    if (path == kFeedbackEditable) return true;
    if (PhotoTimelineAudio::isManagedFlatMedia(path)) return false;
    if (path.starts_with("assets/")) {
        std::size_t slash = path.rfind('/');
        if (path[slash + 1] == '.') return false;
    }
    if (isOperational(path)) return false;
    return DeckGitPathPolicy::isDeckMaterial(path);
}

std::expected<NativeDeckWatcherSnapshot, NativeDeckWatcherScanIssue>
NativeDeckWatcherScanner::capture(const std::string& canonicalRoot,
                                  const std::optional<NativeDeckWatcherRootIdentity>& expectedRoot,
                                  NativeDeckWatcherDigestCache& cache) {
    auto snapshot = captureUnguarded(canonicalRoot, expectedRoot, cache);
    // Nothing learnt during a failed scan is trusted later.
    if (!snapshot) cache.forgetAll();
    return snapshot;
}

}  // namespace dudodozo

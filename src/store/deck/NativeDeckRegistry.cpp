// The deck registry: the registry folder and lock, the exact read, the resolution of registered
// folders and the read operations.
#include "store/deck/NativeDeckRegistry.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>

#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/Json.h"
#include "platform/Paths.h"
#include "store/history/RecentHistoryStore.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using Failure = NativeDeckRegistryFailure;
using Kind = NativeDeckRegistryFailure::Kind;

constexpr std::size_t kReadChunk = 65'536;

std::unexpected<Failure> textFailure(Kind kind, std::string text) {
    return std::unexpected(Failure::withText(kind, std::move(text)));
}

std::string errorText(const platform::Error& error) {
    return fs::errorText(error.code);
}

// The folder part and the last component of a lexically standardised path.
std::pair<std::string, std::string> splitLeaf(const std::string& standardized) {
    std::size_t slash = standardized.rfind('/');
    if (slash == std::string::npos) return {".", standardized};
    return {slash == 0 ? "/" : standardized.substr(0, slash), standardized.substr(slash + 1)};
}

bool ownerOnlyWritable(const fs::FileStatus& status) {
    return status.owner == fs::effectiveUserId() && (status.mode & 0022) == 0;
}

std::unexpected<Failure> tooLarge() {
    return textFailure(Kind::unsafeRegistry, "the registry is larger than 16 MiB");
}

// Reads to the end, refusing a file that grows past the registry's bound while it is read.
NativeDeckRegistryResult<platform::Bytes> readAll(int fd) {
    platform::Bytes bytes;
    std::vector<std::uint8_t> chunk(kReadChunk);
    for (;;) {
        auto n = fs::readSome(fd, chunk);
        if (!n) {
            return textFailure(Kind::unsafeRegistry,
                               "cannot read the registry descriptor: " + errorText(n.error()));
        }
        if (*n == 0) return bytes;
        if (bytes.size() + *n > NativeDeckRegistry::kMaxBytes) return tooLarge();
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace

std::string NativeDeckRegistryFailure::code() const {
    switch (kind) {
        case Kind::invalidRegistryPath:
        case Kind::unsafeRegistryDirectory:
            return "native-registry-unavailable";
        case Kind::unsafeRegistry:
            return "native-registry-unsafe";
        case Kind::malformedRegistry:
            return "native-registry-malformed";
        case Kind::invalidSlug:
            return "native-registry-invalid-slug";
        case Kind::privateStateIntersection:
            return "recent-history-root-intersection";
        case Kind::deckRootUnavailable:
            return "native-registry-deck-unavailable";
        case Kind::deckRootReplaced:
            return "native-registry-deck-replaced";
        case Kind::deckRootAlreadyRegistered:
            return "native-registry-root-already-registered";
        case Kind::entryMissing:
            return "native-registry-entry-missing";
        case Kind::publicationFailed:
            return "native-registry-publication-failed";
        case Kind::registryChanged:
            return "native-registry-predecessor-changed";
    }
    return "native-registry-unsafe";
}

std::string NativeDeckRegistryFailure::description() const {
    switch (kind) {
        case Kind::privateStateIntersection:
            return "deck " + slug + " intersects corvantis's private recent-history root";
        case Kind::deckRootUnavailable:
            return "deck " + slug + " is unavailable: " + detail;
        case Kind::deckRootReplaced:
            return "deck " + slug + " changed roots after the registry snapshot";
        case Kind::deckRootAlreadyRegistered:
            return "this deck root is already registered as " + slug;
        case Kind::entryMissing:
            return "deck " + slug + " is not registered";
        case Kind::registryChanged:
            return "the registry no longer has the predecessor identity supplied by the caller";
        default:
            return text;
    }
}

const NativeDeckRegistryEntry* NativeDeckRegistrySnapshot::entry(const std::string& slug) const {
    for (const auto& e : entries) {
        if (e.slug == slug) return &e;
    }
    return nullptr;
}

const NativeDeckRegistryUnavailableEntry* NativeDeckRegistrySnapshot::unavailableEntry(
    const std::string& slug) const {
    for (const auto& e : unavailable) {
        if (e.slug == slug) return &e;
    }
    return nullptr;
}

std::vector<std::string> NativeDeckRegistrySnapshot::slugs() const {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.slug);
    for (const auto& e : unavailable)
        out.push_back(e.slug);
    std::sort(out.begin(), out.end());
    return out;
}

std::map<std::string, std::string> NativeDeckRegistrySnapshot::recordedValues() const {
    std::map<std::string, std::string> values;
    for (const auto& e : entries)
        values[e.slug] = e.registeredPath;
    for (const auto& e : unavailable)
        values[e.slug] = e.registeredPath;
    return values;
}

NativeDeckRegistry::NativeDeckRegistry(const std::string& path)
    : requestedPath_(platform::paths::expandTilde(path)) {}

std::string NativeDeckRegistry::sha256(platform::ByteView bytes) {
    return platform::sha256Hex(bytes);
}

NativeDeckRegistryFileIdentity NativeDeckRegistry::fileIdentity(const fs::FileStatus& status,
                                                                platform::ByteView bytes) {
    return NativeDeckRegistryFileIdentity{status.device,
                                          status.inode,
                                          static_cast<std::uint64_t>(status.size),
                                          status.modified.seconds,
                                          status.modified.nanoseconds,
                                          status.changed.seconds,
                                          status.changed.nanoseconds,
                                          sha256(bytes)};
}

NativeDeckRegistryResult<NativeDeckRegistry::ParentBinding> NativeDeckRegistry::openParent() const {
    if (requestedPath_.empty() || requestedPath_.find('\0') != std::string::npos) {
        return textFailure(Kind::invalidRegistryPath,
                           "the registry path must be a non-empty filesystem path");
    }
    auto [folder, leaf] = splitLeaf(platform::paths::standardize(requestedPath_));
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
        return textFailure(Kind::invalidRegistryPath,
                           "the registry path must name one file below an existing directory");
    }
    auto canonical = fs::realPath(folder);
    if (!canonical) {
        return textFailure(
            Kind::unsafeRegistryDirectory,
            "cannot resolve the registry directory: " + errorText(canonical.error()));
    }
    auto fd = fs::open(*canonical, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return textFailure(
            Kind::unsafeRegistryDirectory,
            "cannot open the registry directory without following links: " + errorText(fd.error()));
    }
    auto opened = fs::fstat(fd->get());
    auto named = fs::statAt(AT_FDCWD, *canonical);
    if (!opened || !named || !opened->isDirectory() || !named->isDirectory() ||
        opened->device != named->device || opened->inode != named->inode ||
        !ownerOnlyWritable(*opened)) {
        return textFailure(Kind::unsafeRegistryDirectory,
                           "the registry directory must be one owner-controlled real directory");
    }
    return ParentBinding{std::move(*fd), *canonical, leaf, opened->device, opened->inode};
}

NativeDeckRegistryResult<void> NativeDeckRegistry::validateParent(
    const ParentBinding& parent) const {
    auto opened = fs::fstat(parent.descriptor.get());
    auto named = fs::statAt(AT_FDCWD, parent.canonicalPath);
    if (!opened || !named || !opened->isDirectory() || !named->isDirectory() ||
        opened->device != parent.device || opened->inode != parent.inode ||
        named->device != parent.device || named->inode != parent.inode) {
        return textFailure(Kind::unsafeRegistryDirectory,
                           "the registry directory changed while it was in use");
    }
    return {};
}

NativeDeckRegistryResult<fs::FileLock> NativeDeckRegistry::lockRegistry(const ParentBinding& parent,
                                                                        fs::LockMode mode) const {
    const std::string name = parent.leaf + ".lock";
    auto fd = fs::openAt(parent.descriptor.get(), name, O_RDWR | O_CREAT, 0600);
    if (!fd) {
        return textFailure(Kind::unsafeRegistry,
                           "cannot open the app-owned registry lock: " + errorText(fd.error()));
    }
    auto opened = fs::fstat(fd->get());
    auto named = fs::statAt(parent.descriptor.get(), name);
    auto single = [](const fs::FileStatus& s) {
        return s.isRegular() && s.owner == fs::effectiveUserId() && s.linkCount == 1;
    };
    if (!opened || !named || !single(*opened) || !single(*named) ||
        opened->device != named->device || opened->inode != named->inode ||
        !fs::fchmod(fd->get(), 0600)) {
        return textFailure(Kind::unsafeRegistry,
                           "the registry lock must be one app-owned regular inode");
    }
    auto lock = fs::FileLock::acquire(std::move(*fd), mode, fs::LockWait::block);
    if (!lock) {
        return textFailure(Kind::unsafeRegistry,
                           std::string("cannot take the registry ") +
                               (mode == fs::LockMode::shared ? "read" : "write") +
                               " lock: " + errorText(lock.error()));
    }
    return std::move(*lock);
}

NativeDeckRegistryResult<std::map<std::string, std::string>> NativeDeckRegistry::decode(
    platform::ByteView bytes) {
    auto parsed = platform::parseJson(bytes);
    if (!parsed) {
        return textFailure(Kind::malformedRegistry,
                           "the registry is not valid JSON: " + parsed.error().message);
    }
    if (!parsed->is_object() && !parsed->is_array()) {
        // Only an object or an array is a JSON text here; a bare value is not.
        return textFailure(Kind::malformedRegistry,
                           "the registry is not valid JSON: the top-level value is neither an "
                           "object nor an array");
    }
    if (!parsed->is_object()) {
        return textFailure(Kind::malformedRegistry,
                           "the registry must be a JSON object whose keys and values are strings");
    }
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : parsed->items()) {
        if (!value.is_string()) {
            return textFailure(Kind::malformedRegistry,
                               "registry value for " + key + " is not a string");
        }
        if (auto valid = validateSlug(key); !valid) return std::unexpected(valid.error());
        values[key] = value.get<std::string>();
    }
    return values;
}

NativeDeckRegistryResult<void> NativeDeckRegistry::validateSlug(const std::string& slug) {
    if (slug.empty() || slug.find('\0') != std::string::npos) {
        return textFailure(Kind::invalidSlug,
                           "a registry key must be non-empty and contain no NUL scalar");
    }
    return {};
}

NativeDeckRegistryResult<NativeDeckRegistry::RawSnapshot> NativeDeckRegistry::readRaw(
    const ParentBinding& parent) const {
    const int folder = parent.descriptor.get();
    auto listed = fs::statAt(folder, parent.leaf);
    if (!listed) {
        if (listed.error().code == ENOENT) return RawSnapshot{};
        return textFailure(
            Kind::unsafeRegistry,
            "cannot inspect the registry without following links: " + errorText(listed.error()));
    }
    if (!listed->isRegular() || listed->linkCount != 1 || !ownerOnlyWritable(*listed)) {
        return textFailure(
            Kind::unsafeRegistry,
            "the registry must be one app-owned regular file, not a link or directory");
    }
    auto fd = fs::openAt(folder, parent.leaf, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return textFailure(
            Kind::unsafeRegistry,
            "cannot open the registry without following links: " + errorText(fd.error()));
    }
    auto s1 = fs::fstat(fd->get());
    if (!s1 || !s1->isRegular() || s1->device != listed->device || s1->inode != listed->inode) {
        return std::unexpected(Failure::registryChanged());
    }
    if (s1->size < 0 || static_cast<std::uint64_t>(s1->size) > kMaxBytes) return tooLarge();
    auto bytes = readAll(fd->get());
    if (!bytes) return std::unexpected(bytes.error());
    auto s2 = fs::fstat(fd->get());
    auto s3 = fs::statAt(folder, parent.leaf);
    if (!s2 || !s3 || !s2->isRegular() || !s3->isRegular()) {
        return std::unexpected(Failure::registryChanged());
    }
    for (const fs::FileStatus* s : {&*s2, &*s3}) {
        if (s->device != listed->device || s->inode != listed->inode) {
            return std::unexpected(Failure::registryChanged());
        }
    }
    if (s2->size < 0 || static_cast<std::size_t>(s2->size) != bytes->size() ||
        s2->size != s1->size || s1->modified != s2->modified || s1->changed != s2->changed) {
        return std::unexpected(Failure::registryChanged());
    }
    auto values = decode(*bytes);
    if (!values) return std::unexpected(values.error());
    return RawSnapshot{NativeDeckRegistryPredecessor::present(fileIdentity(*s2, *bytes)),
                       std::move(*values)};
}

NativeDeckRegistryResult<NativeDeckRegistryEntry> NativeDeckRegistry::captureRoot(
    const std::string& slug, const std::string& path) {
    auto unavailable = [&](std::string detail) {
        return std::unexpected(
            Failure::forSlug(Kind::deckRootUnavailable, slug, std::move(detail)));
    };
    const std::string expanded = platform::paths::expandTilde(path);
    if (expanded.empty()) return unavailable("empty path");
    auto canonical = fs::realPath(expanded);
    if (!canonical) return unavailable(errorText(canonical.error()));
    if (!RecentHistoryStore::requirePrivateSeparation(*canonical,
                                                      RecentHistoryStore::processEnvironment())) {
        return std::unexpected(Failure::forSlug(Kind::privateStateIntersection, slug));
    }
    auto fd = fs::open(*canonical, O_RDONLY | O_DIRECTORY);
    if (!fd) return unavailable("cannot open the canonical root: " + errorText(fd.error()));
    auto opened = fs::fstat(fd->get());
    auto named = fs::statAt(AT_FDCWD, *canonical);
    if (!opened || !named || !opened->isDirectory() || !named->isDirectory() ||
        opened->device != named->device || opened->inode != named->inode) {
        return unavailable("the canonical root is not one stable real directory");
    }
    return NativeDeckRegistryEntry{path,           slug,
                                   *canonical,     sha256(platform::asBytes(*canonical)),
                                   opened->device, opened->inode};
}

NativeDeckRegistryResult<NativeDeckRegistry::Inventory> NativeDeckRegistry::captureInventory(
    const std::map<std::string, std::string>& values, const std::optional<Inventory>& expected) {
    std::map<std::string, const NativeDeckRegistryEntry*> expectedEntries;
    std::map<std::string, const NativeDeckRegistryUnavailableEntry*> expectedUnavailable;
    if (expected) {
        for (const auto& e : expected->entries)
            expectedEntries[e.slug] = &e;
        for (const auto& e : expected->unavailable)
            expectedUnavailable[e.slug] = &e;
    }
    Inventory inventory;
    for (const auto& [slug, path] : values) {
        if (auto valid = validateSlug(slug); !valid) return std::unexpected(valid.error());
        auto entry = captureRoot(slug, path);
        if (entry) {
            if (expectedUnavailable.contains(slug))
                return std::unexpected(Failure::registryChanged());
            auto before = expectedEntries.find(slug);
            if (before != expectedEntries.end()) {
                const NativeDeckRegistryEntry& old = *before->second;
                if (old.registeredPath != entry->registeredPath ||
                    old.canonicalRoot != entry->canonicalRoot ||
                    old.rootDevice != entry->rootDevice || old.rootInode != entry->rootInode) {
                    return std::unexpected(Failure::forSlug(Kind::deckRootReplaced, slug));
                }
            }
            inventory.entries.push_back(std::move(*entry));
            continue;
        }
        if (entry.error().kind != Kind::deckRootUnavailable) return std::unexpected(entry.error());
        if (expectedEntries.contains(slug)) {
            return std::unexpected(Failure::forSlug(Kind::deckRootReplaced, slug));
        }
        auto before = expectedUnavailable.find(slug);
        if (before != expectedUnavailable.end() && before->second->registeredPath != path) {
            return std::unexpected(Failure::registryChanged());
        }
        inventory.unavailable.push_back({slug, path, entry.error().detail});
    }
    return inventory;
}

NativeDeckRegistryResult<NativeDeckRegistrySnapshot> NativeDeckRegistry::snapshot() const {
    auto parent = openParent();
    if (!parent) return std::unexpected(parent.error());
    auto lock = lockRegistry(*parent, fs::LockMode::shared);
    if (!lock) return std::unexpected(lock.error());
    auto raw = readRaw(*parent);
    if (!raw) return std::unexpected(raw.error());
    auto first = captureInventory(raw->values, std::nullopt);
    if (!first) return std::unexpected(first.error());
    auto second = captureInventory(raw->values, *first);
    if (!second) return std::unexpected(second.error());
    if (auto bound = validateParent(*parent); !bound) return std::unexpected(bound.error());
    return NativeDeckRegistrySnapshot{
        parent->canonicalPath == "/" ? "/" + parent->leaf
                                     : parent->canonicalPath + "/" + parent->leaf,
        raw->predecessor, std::move(second->entries), std::move(second->unavailable)};
}

std::optional<NativeDeckRegistry::RemovalInventory> NativeDeckRegistry::removalInventory() const {
    auto read = snapshot();
    if (!read || !read->predecessor.isPresent()) return std::nullopt;
    const auto& file = *read->predecessor.file;
    RemovalInventory inventory;
    inventory.revision = std::to_string(file.device) + "/" + std::to_string(file.inode) + "/" +
                         std::to_string(file.size) + "/" + std::to_string(file.modifiedSeconds) +
                         "/" + std::to_string(file.modifiedNanoseconds) + "/" + file.sha256;
    for (const auto& slug : read->slugs())
        inventory.slugs.insert(slug);
    return inventory;
}

bool NativeDeckRegistry::isRecordedSpelling(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    auto [folder, leaf] = splitLeaf(platform::paths::standardize(path));
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
        return false;
    }
    auto canonical = fs::realPath(folder);
    if (!canonical) return false;
    return (*canonical == "/" ? "/" + leaf : *canonical + "/" + leaf) == path;
}

}  // namespace dudodozo

#include "store/deck/DeckSourceSnapshot.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>

#include "platform/Crypto.h"
#include "platform/Fs.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/Text.h"
#include "store/deck/FileURL.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using Failure = DeckSourceSnapshotFailure;
using Kind = DeckSourceSnapshotFailure::Kind;

constexpr std::size_t kReadChunk = platform::kMiB;

std::unexpected<Failure> failure(Kind kind) {
    return std::unexpected(Failure::of(kind));
}

struct DirectoryRevision {
    fs::Timestamp modified;
    bool operator==(const DirectoryRevision&) const = default;
};

std::expected<DirectoryRevision, Failure> directoryRevision(int rootFD) {
    auto status = fs::fstat(rootFD);
    if (!status || !status->isDirectory()) return failure(Kind::rootChanged);
    return DirectoryRevision{status->modified};
}

std::expected<std::optional<std::string>, Failure> selectFrom(int rootFD) {
    auto names = fs::enumerateDirectory(rootFD);
    if (!names) {
        return std::unexpected(Failure::invalidRoot("cannot enumerate the canonical deck root: " +
                                                    fs::errorText(names.error().error.code)));
    }
    return DeckSourceSnapshot::selectedName(*names);
}

std::expected<platform::Bytes, Failure> readAll(int fd, const std::string& selected) {
    platform::Bytes bytes;
    for (;;) {
        std::size_t old = bytes.size();
        bytes.resize(old + kReadChunk);
        auto n = fs::readSome(fd, std::span<std::uint8_t>(bytes.data() + old, kReadChunk));
        if (!n) {
            return std::unexpected(Failure::unsafeSelectedSource(
                {selected, DeckSourceRefusalEntry::Cause::readFailed()},
                "cannot read " + selected + ": " + fs::errorText(n.error().code)));
        }
        bytes.resize(old + *n);
        if (*n == 0) return bytes;
    }
}

bool sameDirectoryIdentity(const fs::FileStatus& a, const fs::FileStatus& b) {
    return a.isDirectory() && b.isDirectory() && a.device == b.device && a.inode == b.inode;
}

std::expected<void, Failure> validateRoot(int rootFD, const std::string& canonicalRoot,
                                          std::uint64_t device, std::uint64_t inode) {
    auto opened = fs::fstat(rootFD);
    auto named = fs::statAt(AT_FDCWD, canonicalRoot);
    if (!opened || !named || !sameDirectoryIdentity(*opened, *named) || opened->device != device ||
        opened->inode != inode) {
        return failure(Kind::rootChanged);
    }
    return {};
}

}  // namespace

std::optional<std::string> DeckSourceSnapshotTextCache::value(
    const std::function<std::optional<std::string>()>& maker) {
    std::lock_guard guard(lock_);
    if (!made_) {
        text_ = maker();
        made_ = true;
    }
    return text_;
}

bool DeckSourceClaim::matchesLegacyOperationIdentity(const DeckSourceClaim& other) const {
    return relativePath == other.relativePath && rootDevice == other.rootDevice &&
           rootInode == other.rootInode && device == other.device && inode == other.inode &&
           sha256 == other.sha256;
}

std::string DeckSourceSnapshotFailure::description() const {
    switch (kind) {
        case Kind::rootChanged:
            return "the canonical deck root changed during source capture";
        case Kind::missingSource:
            return "the selected deck has no deck*.html source";
        case Kind::sourceChanged:
            return "the selected deck source changed during capture";
        default:
            return message;
    }
}

bool DeckSourceSnapshot::operator==(const DeckSourceSnapshot& other) const {
    return canonicalRoot == other.canonicalRoot && name == other.name && fileURL == other.fileURL &&
           data == other.data && rootDevice == other.rootDevice && rootInode == other.rootInode &&
           device == other.device && inode == other.inode && permissions == other.permissions;
}

std::expected<std::string, DeckSourceSnapshotFailure> DeckSourceSnapshot::canonicalRootFor(
    const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        int code = path.empty() ? ENOENT : EINVAL;
        return std::unexpected(
            Failure::invalidRoot("cannot resolve the deck root: " + fs::errorText(code)));
    }
    auto resolved = fs::realPath(path);
    if (!resolved) {
        return std::unexpected(Failure::invalidRoot("cannot resolve the deck root: " +
                                                    fs::errorText(resolved.error().code)));
    }
    return *resolved;
}

std::expected<DeckSourceSnapshot, DeckSourceSnapshotFailure> DeckSourceSnapshot::capture(
    const std::string& canonicalRoot) {
    auto resolved = canonicalRootFor(canonicalRoot);
    if (!resolved) return std::unexpected(resolved.error());
    if (*resolved != canonicalRoot) {
        return std::unexpected(
            Failure::invalidRoot("the deck root must already be one canonical real path"));
    }
    auto root = fs::open(canonicalRoot, O_RDONLY | O_DIRECTORY);
    if (!root) {
        return std::unexpected(Failure::invalidRoot("cannot open the canonical deck root: " +
                                                    fs::errorText(root.error().code)));
    }
    const int rootFD = root->get();
    auto opened = fs::fstat(rootFD);
    auto named = fs::statAt(AT_FDCWD, canonicalRoot);
    if (!opened || !named || !sameDirectoryIdentity(*opened, *named)) {
        return std::unexpected(
            Failure::invalidRoot("the deck root is not one stable canonical real directory"));
    }
    const std::uint64_t rootDevice = opened->device;
    const std::uint64_t rootInode = opened->inode;

    auto revision = directoryRevision(rootFD);
    if (!revision) return std::unexpected(revision.error());
    auto selected = selectFrom(rootFD);
    if (!selected) return std::unexpected(selected.error());
    if (!*selected) return failure(Kind::missingSource);
    const std::string name = **selected;

    auto entry = fs::statAt(rootFD, name);
    if (!entry) {
        if (entry.error().code == ENOENT) return failure(Kind::sourceChanged);
        return std::unexpected(Failure::unsafeSelectedSource(
            {name, DeckSourceRefusalEntry::Cause::inspectionFailed()},
            "cannot inspect " + name +
                " without following links: " + fs::errorText(entry.error().code)));
    }
    if (!entry->isRegular()) {
        return std::unexpected(Failure::unsafeSelectedSource(
            {name, DeckSourceRefusalEntry::Cause::wrongKind(entry->isSymlink())},
            name + " must be a direct regular file, not a link or directory"));
    }
    // O_NONBLOCK: a FIFO swapped in after the check above must not hold the reader.
    auto file = fs::openAt(rootFD, name, O_RDONLY | O_NONBLOCK);
    if (!file) {
        return std::unexpected(Failure::unsafeSelectedSource(
            {name, DeckSourceRefusalEntry::Cause::openFailed()},
            "cannot open " + name +
                " without following links: " + fs::errorText(file.error().code)));
    }
    auto first = fs::fstat(file->get());
    if (!first || !first->isRegular() || first->device != entry->device ||
        first->inode != entry->inode) {
        return failure(Kind::sourceChanged);
    }
    auto data = readAll(file->get(), name);
    if (!data) return std::unexpected(data.error());

    auto second = fs::fstat(file->get());
    auto secondNamed = fs::statAt(rootFD, name);
    auto permissionBits = [](const fs::FileStatus& s) { return s.mode & 0777; };
    if (!second || !secondNamed || !second->isRegular() || !secondNamed->isRegular()) {
        return failure(Kind::sourceChanged);
    }
    for (const fs::FileStatus* s : {&*second, &*secondNamed}) {
        if (s->device != first->device || s->inode != first->inode ||
            permissionBits(*s) != permissionBits(*first)) {
            return failure(Kind::sourceChanged);
        }
    }
    if (second->size != first->size || second->modified != first->modified ||
        second->changed != first->changed || first->size < 0 ||
        static_cast<std::size_t>(first->size) != data->size()) {
        return failure(Kind::sourceChanged);
    }
    auto again = selectFrom(rootFD);
    if (!again) return std::unexpected(again.error());
    if (*again != name) return failure(Kind::sourceChanged);
    auto revisionAfter = directoryRevision(rootFD);
    if (!revisionAfter) return std::unexpected(revisionAfter.error());
    if (!(*revisionAfter == *revision)) return failure(Kind::sourceChanged);
    if (auto bound = validateRoot(rootFD, canonicalRoot, rootDevice, rootInode); !bound) {
        return std::unexpected(bound.error());
    }

    DeckSourceSnapshot snapshot;
    snapshot.canonicalRoot = canonicalRoot;
    snapshot.name = name;
    snapshot.fileURL =
        fileurl::fromPath((canonicalRoot == "/" ? std::string() : canonicalRoot) + "/" + name);
    snapshot.data = std::move(*data);
    snapshot.rootDevice = rootDevice;
    snapshot.rootInode = rootInode;
    snapshot.device = first->device;
    snapshot.inode = first->inode;
    snapshot.permissions = static_cast<std::uint16_t>(permissionBits(*first));
    return snapshot;
}

std::optional<std::string> DeckSourceSnapshot::selectedName(const std::vector<std::string>& names) {
    auto has = [&](const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (has("deck.html")) return "deck.html";
    if (has("deck-v0.1.html")) return "deck-v0.1.html";
    std::optional<std::string> best;
    for (const std::string& name : names) {
        if (!name.starts_with("deck") || !name.ends_with(".html")) continue;
        if (name == "deck-presented.html" || name == "deck-handout.html") continue;
        if (!best || name < *best) best = name;
    }
    return best;
}

std::optional<std::string> DeckSourceSnapshot::text() const {
    return textCache->value([this]() -> std::optional<std::string> {
        std::string raw = platform::toString(data);
        if (!platform::Text::isValidUtf8(raw)) return std::nullopt;
        std::string out;
        out.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r') {
                out += '\n';
                if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            } else {
                out += raw[i];
            }
        }
        return out;
    });
}

DeckSourceClaim DeckSourceSnapshot::claim() const {
    return DeckSourceClaim{
        name, rootDevice, rootInode, device, inode, platform::sha256Hex(data), permissions};
}

}  // namespace dudodozo

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fcntl.h>

#include "platform/FsDescriptor.h"
#include "platform/HexText.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreDigestMemo.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using platform::Json;

std::unique_ptr<FileStore::MutationDirectorySession> FileStore::openMutationDirectorySession(
    const std::string& deckPath, const StableRootIdentity& root,
    const std::map<std::string, StableRootIdentity>& claims,
    const std::set<std::string>& allowMissing, const MutationRootAuthority* authority) {
    auto session = std::make_unique<MutationDirectorySession>();
    session->root = root;
    fs::UniqueFd rootFd;
    if (authority) {
        if (authority->deckPath() != deckPath || !(authority->root() == root)) return nullptr;
        if (!FileStore::pendingHistoryRootStillBound(deckPath, authority->descriptor(), root)) {
            return nullptr;
        }
        auto copy = fs::duplicate(authority->descriptor());
        if (!copy) return nullptr;
        rootFd = std::move(*copy);
    } else {
        auto opened = fs::open(deckPath, O_RDONLY | O_DIRECTORY);
        if (!opened) return nullptr;
        rootFd = std::move(*opened);
    }
    auto rootStatus = fs::fstat(rootFd.get());
    if (!rootStatus || !rootStatus->isDirectory() || rootStatus->device != root.device ||
        rootStatus->inode != root.inode) {
        return nullptr;
    }
    session->descriptors[""] = rootFd.release();

    std::vector<std::string> order;
    for (const auto& [path, identity] : claims)
        order.push_back(path);
    std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        return FileStore::mutationDirectoryPathOrder(a, b);
    });
    std::set<std::string> skipped;
    for (const std::string& path : order) {
        const StableRootIdentity& claim = claims.at(path);
        auto parent = FileStore::mutationParentDirectory(path);
        auto leaf = FileStore::mutationLeafName(path);
        if (!parent || !leaf) return nullptr;
        if (skipped.contains(*parent)) {
            if (allowMissing.contains(path)) {
                skipped.insert(path);
                continue;
            }
            return nullptr;
        }
        auto parentFd = session->descriptors.find(*parent);
        if (parentFd == session->descriptors.end()) return nullptr;
        auto status = fs::statAt(parentFd->second, *leaf);
        if (!status) {
            if (status.error().code == ENOENT && allowMissing.contains(path)) {
                skipped.insert(path);
                continue;
            }
            return nullptr;
        }
        if (!status->isDirectory() || status->device != claim.device ||
            status->inode != claim.inode) {
            return nullptr;
        }
        auto fd = storeio::openDirectoryAt(parentFd->second, *leaf);
        if (!fd) return nullptr;
        auto opened = fs::fstat(fd->get());
        if (!opened || !opened->isDirectory() || !storeio::sameNode(*opened, *status)) {
            return nullptr;
        }
        session->descriptors[path] = fd->release();
        session->claims[path] = claim;
    }
    if (!FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) return nullptr;
    return session;
}

std::optional<std::pair<int, std::string>> FileStore::mutationParentDescriptor(
    std::string_view path, const MutationDirectorySession& session) {
    auto parent = FileStore::mutationParentDirectory(path);
    auto leaf = FileStore::mutationLeafName(path);
    if (!parent || !leaf) return std::nullopt;
    auto found = session.descriptors.find(*parent);
    if (found == session.descriptors.end()) return std::nullopt;
    return std::make_pair(found->second, *leaf);
}

bool FileStore::mutationRegularIdentityMatches(std::string_view path,
                                               const StableMutationRegularIdentity& expected,
                                               const MutationDirectorySession& session) {
    auto parent = mutationParentDescriptor(path, session);
    if (!parent) return false;
    const auto& [dirFd, leaf] = *parent;
    auto byName = fs::statAt(dirFd, leaf);
    if (!byName || !FileStore::mutationStatMatchesIdentity(*byName, expected)) return false;
    auto fd = fs::openAt(dirFd, leaf, O_RDONLY);
    if (!fd) {
        if (fd.error().code == EACCES && (expected.permissions & 0444) == 0) {
            auto again = fs::statAt(dirFd, leaf);
            return again && FileStore::mutationStatMatchesIdentity(*again, expected);
        }
        return false;
    }
    auto opened = fs::fstat(fd->get());
    if (!opened || !FileStore::mutationStatMatchesIdentity(*opened, expected)) return false;
    auto digest = storeio::hashOpenFile(fd->get(), *opened);
    if (!digest) return false;
    auto after = fs::fstat(fd->get());
    auto nameAfter = fs::statAt(dirFd, leaf);
    return after && nameAfter && FileStore::mutationStatMatchesIdentity(*after, expected) &&
           FileStore::mutationStatMatchesIdentity(*nameAfter, expected) &&
           *digest == expected.sha256;
}

std::optional<FileStore::StableRootIdentity> FileStore::stableRootIdentity(
    const std::string& path) {
    auto first = fs::statAt(AT_FDCWD, path);
    if (!first || !first->isDirectory()) return std::nullopt;
    auto fd = fs::open(path, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::nullopt;
    auto opened = fs::fstat(fd->get());
    auto second = fs::statAt(AT_FDCWD, path);
    if (!opened || !second || !opened->isDirectory() || !second->isDirectory() ||
        !storeio::sameNode(*opened, *first) || !storeio::sameNode(*second, *first)) {
        return std::nullopt;
    }
    return StableRootIdentity{opened->device, opened->inode};
}

bool FileStore::mutationJournalRootStillBound(const std::string& deckPath,
                                              const MutationJournal& journal) {
    if (journal.authority) {
        return journal.authority->deckPath() == deckPath &&
               journal.authority->root() == journal.root &&
               FileStore::pendingHistoryRootStillBound(deckPath, journal.authority->descriptor(),
                                                       journal.root);
    }
    auto identity = stableRootIdentity(deckPath);
    return identity && *identity == journal.root;
}

std::unique_ptr<FileStore::MutationDirectorySession> FileStore::openJournalSession(
    const std::string& deckPath, const MutationJournal& journal,
    const std::set<std::string>& allowMissing) {
    return openMutationDirectorySession(deckPath, journal.root, journal.directories, allowMissing,
                                        journal.authority.get());
}

void FileStore::removeMutationTombstoneDirectories(
    const std::string& deckPath, const std::string& transactionID, const StableRootIdentity& root,
    const std::map<std::string, StableRootIdentity>& directories,
    const MutationRootAuthority* authority) {
    const std::string top(tombstoneDirectoryName);
    auto topClaim = directories.find(top);
    auto ownClaim = directories.find(top + "/" + transactionID);
    if (topClaim == directories.end() || ownClaim == directories.end()) return;
    fs::UniqueFd rootFd;
    if (authority) {
        if (authority->deckPath() != deckPath || !(authority->root() == root)) return;
        if (!FileStore::pendingHistoryRootStillBound(deckPath, authority->descriptor(), root)) {
            return;
        }
        auto copy = fs::duplicate(authority->descriptor());
        if (!copy) return;
        rootFd = std::move(*copy);
    } else {
        auto opened = fs::open(deckPath, O_RDONLY | O_DIRECTORY);
        if (!opened) return;
        rootFd = std::move(*opened);
    }
    auto rootStatus = fs::fstat(rootFd.get());
    if (!rootStatus || rootStatus->device != root.device || rootStatus->inode != root.inode) return;
    auto topStatus = fs::statAt(rootFd.get(), top);
    if (!topStatus || !topStatus->isDirectory() || topStatus->device != topClaim->second.device ||
        topStatus->inode != topClaim->second.inode) {
        return;
    }
    auto topFd = storeio::openDirectoryAt(rootFd.get(), top);
    if (!topFd) return;
    auto topOpened = fs::fstat(topFd->get());
    if (!topOpened || !storeio::sameNode(*topOpened, *topStatus)) return;
    auto own = fs::statAt(topFd->get(), transactionID);
    if (own) {
        if (!own->isDirectory() || own->device != ownClaim->second.device ||
            own->inode != ownClaim->second.inode) {
            return;
        }
        if (!fs::removeDirAt(topFd->get(), transactionID)) return;
        (void)fs::removeDirAt(rootFd.get(), top);
    } else if (own.error().code == ENOENT) {
        (void)fs::removeDirAt(rootFd.get(), top);
    }
}

bool FileStore::validMutationTransactionID(std::string_view text) {
    return platform::isUUIDText(text);
}

// ---- Codecs -----------------------------------------------------------------------------------

namespace {

template <class Int>
std::optional<Int> parseDecimal(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    Int out{};
    if (negative) {
        if constexpr (std::is_unsigned_v<Int>) {
            // "-0" is zero; any other negative value is out of range.
            if (digits.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
            return Int{0};
        } else {
            std::string withSign = "-" + std::string(digits);
            auto [end, ec] =
                std::from_chars(withSign.data(), withSign.data() + withSign.size(), out);
            if (ec != std::errc() || end != withSign.data() + withSign.size()) return std::nullopt;
            return out;
        }
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return out;
}

bool hasExactlyKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

bool allStrings(const Json& object) {
    if (!object.is_object()) return false;
    for (const auto& [key, value] : object.items()) {
        if (!value.is_string()) return false;
    }
    return true;
}

std::optional<std::uint16_t> decodePermissions(const Json& value) {
    auto number = parseDecimal<std::uint64_t>(value);
    if (!number || *number > 511) return std::nullopt;
    return static_cast<std::uint16_t>(*number);
}

}  // namespace

std::optional<std::uint64_t> FileStore::decodeUnsigned64(const Json& value) {
    return parseDecimal<std::uint64_t>(value);
}

std::optional<std::int64_t> FileStore::decodeSigned64(const Json& value) {
    return parseDecimal<std::int64_t>(value);
}

bool FileStore::isLowerHexDigest(std::string_view text) {
    return platform::isHexText(text, 64);
}

Json FileStore::encodeStableRootIdentity(const StableRootIdentity& identity) {
    return Json{{"device", std::to_string(identity.device)},
                {"inode", std::to_string(identity.inode)}};
}

std::optional<FileStore::StableRootIdentity> FileStore::decodeStableRootIdentity(
    const Json& object) {
    if (!hasExactlyKeys(object, {"device", "inode"}) || !allStrings(object)) return std::nullopt;
    auto device = decodeUnsigned64(object["device"]);
    auto inode = decodeUnsigned64(object["inode"]);
    if (!device || !inode) return std::nullopt;
    return StableRootIdentity{*device, *inode};
}

Json FileStore::encodeStableMutationRegularIdentity(const StableMutationRegularIdentity& identity) {
    return Json{{"device", std::to_string(identity.device)},
                {"inode", std::to_string(identity.inode)},
                {"sha256", identity.sha256},
                {"permissions", std::to_string(identity.permissions)},
                {"byteCount", std::to_string(identity.byteCount)},
                {"modifiedSeconds", std::to_string(identity.modifiedSeconds)},
                {"modifiedNanoseconds", std::to_string(identity.modifiedNanoseconds)}};
}

std::optional<FileStore::StableMutationRegularIdentity>
FileStore::decodeStableMutationRegularIdentity(const Json& object) {
    if (!hasExactlyKeys(object, {"device", "inode", "sha256", "permissions", "byteCount",
                                 "modifiedSeconds", "modifiedNanoseconds"}) ||
        !allStrings(object)) {
        return std::nullopt;
    }
    auto device = decodeUnsigned64(object["device"]);
    auto inode = decodeUnsigned64(object["inode"]);
    const std::string& sha = object["sha256"].get_ref<const std::string&>();
    auto permissions = decodePermissions(object["permissions"]);
    auto byteCount = decodeSigned64(object["byteCount"]);
    auto seconds = decodeSigned64(object["modifiedSeconds"]);
    auto nanoseconds = decodeSigned64(object["modifiedNanoseconds"]);
    if (!device || !inode || !isLowerHexDigest(sha) || !permissions || !byteCount ||
        *byteCount < 0 || !seconds || !nanoseconds || *nanoseconds < 0 ||
        *nanoseconds > 999'999'999) {
        return std::nullopt;
    }
    return StableMutationRegularIdentity{*device,    *inode,   sha,         *permissions,
                                         *byteCount, *seconds, *nanoseconds};
}

Json FileStore::encodeWritePrecondition(const WritePrecondition& precondition) {
    using Kind = WritePrecondition::Kind;
    switch (precondition.kind) {
        case Kind::absent:
            return Json{{"kind", "absent"}};
        case Kind::unconstrained:
            return Json{{"kind", "unconstrained"}};
        case Kind::exact:
        case Kind::exactPermissions: {
            Json out{{"kind", "exact"},
                     {"device", std::to_string(precondition.device)},
                     {"inode", std::to_string(precondition.inode)},
                     {"sha256", precondition.sha256}};
            if (precondition.kind == Kind::exactPermissions) {
                out["permissions"] = std::to_string(precondition.permissions);
            }
            return out;
        }
    }
    return Json::object();
}

std::optional<FileStore::WritePrecondition> FileStore::decodeWritePrecondition(const Json& object) {
    if (!allStrings(object) || !object.contains("kind")) return std::nullopt;
    const std::string& kind = object["kind"].get_ref<const std::string&>();
    if (kind == "absent" || kind == "unconstrained") {
        if (object.size() != 1) return std::nullopt;
        return kind == "absent" ? WritePrecondition::absent() : WritePrecondition::unconstrained();
    }
    if (kind != "exact") return std::nullopt;
    const bool withPermissions =
        hasExactlyKeys(object, {"kind", "device", "inode", "sha256", "permissions"});
    if (!withPermissions && !hasExactlyKeys(object, {"kind", "device", "inode", "sha256"})) {
        return std::nullopt;
    }
    auto device = decodeUnsigned64(object["device"]);
    auto inode = decodeUnsigned64(object["inode"]);
    const std::string& sha = object["sha256"].get_ref<const std::string&>();
    if (!device || !inode || !isLowerHexDigest(sha)) return std::nullopt;
    if (!withPermissions) return WritePrecondition::exact(*device, *inode, sha);
    auto permissions = decodePermissions(object["permissions"]);
    if (!permissions) return std::nullopt;
    return WritePrecondition::exact(*device, *inode, sha, *permissions);
}

Json FileStore::encodeSourceTopology(const SourceTopology& topology) {
    return Json{{"rootDevice", std::to_string(topology.rootDevice)},
                {"rootInode", std::to_string(topology.rootInode)},
                {"winner", topology.winner}};
}

std::optional<FileStore::SourceTopology> FileStore::decodeSourceTopology(const Json& object) {
    if (!hasExactlyKeys(object, {"rootDevice", "rootInode", "winner"}) || !allStrings(object)) {
        return std::nullopt;
    }
    auto device = decodeUnsigned64(object["rootDevice"]);
    auto inode = decodeUnsigned64(object["rootInode"]);
    const std::string& winner = object["winner"].get_ref<const std::string&>();
    if (!device || !inode || !FileStore::isSafeRelativePath(winner)) return std::nullopt;
    return SourceTopology{*device, *inode, winner};
}

}  // namespace dudodozo

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/Json.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStorePendingRecords.h"
#include "store/publication/FileStorePendingRecordsInternal.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Bytes;
using platform::Json;
using Record = FileStore::PendingHistory;
using Read = FileStore::PendingHistoryDirectoryRead;
using LeafRead = FileStore::PendingHistoryLeafRead;
using Handle = FileStore::PendingHistoryDirectoryHandle;

constexpr std::size_t kReadChunk = 65536;
const std::string kPending(FileStore::pendingHistoryDirectoryName);
const std::string kArchived(FileStore::archivedHistoryDirectoryName);

Read unreadableRead() {
    return {Read::Kind::unreadable, std::nullopt};
}

std::optional<std::vector<std::string>> stringArray(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

bool sameRecordContent(const Record& a, const Record& b) {
    return a.id == b.id && a.paths == b.paths && a.expectedSHA256 == b.expectedSHA256 &&
           a.excludedPaths == b.excludedPaths && a.movementComplete == b.movementComplete &&
           a.state == b.state;
}

bool rootHolds(const FileStore::MutationRootAuthority& authority) {
    return FileStore::pendingHistoryRootStillBound(authority.deckPath(), authority.descriptor(),
                                                   authority.root());
}

}  // namespace

bool FileStore::pendingHistoryProjectionIsValid(const Record& record) {
    if (record.movementComplete && !*record.movementComplete) return false;
    if (!record.excludedPaths) return true;
    if (!FileStore::isPreparedExportHistoryMessage(record.message)) return false;
    const auto& excluded = *record.excludedPaths;
    for (std::size_t i = 1; i < excluded.size(); ++i) {
        if (!(excluded[i - 1] < excluded[i])) return false;
    }
    return std::all_of(excluded.begin(), excluded.end(), [&](const std::string& path) {
        return std::find(record.paths.begin(), record.paths.end(), path) != record.paths.end();
    });
}

std::optional<Bytes> FileStore::encodePendingHistory(const Record& record) {
    Json object{{"version", record.version},
                {"id", record.id},
                {"message", record.message},
                {"paths", record.paths},
                {"expectedSHA256", record.expectedSHA256},
                {"createdAt", record.createdAt},
                {"state", record.state}};
    if (record.excludedPaths) object["excludedPaths"] = *record.excludedPaths;
    if (record.movementComplete) object["movementComplete"] = *record.movementComplete;
    if (record.failureCode) object["failureCode"] = *record.failureCode;
    if (record.failureMessage) object["failureMessage"] = *record.failureMessage;
    auto text = platform::writeCanonicalJson(object);
    if (!text) return std::nullopt;
    return platform::toBytes(*text);
}

std::optional<Record> FileStore::decodePendingHistory(platform::ByteView bytes) {
    auto parsed = platform::parseJson(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& o = *parsed;
    Record record;
    auto version = platform::int64Member(o, "version");
    auto id = platform::stringMember(o, "id");
    auto message = platform::stringMember(o, "message");
    auto createdAt = platform::stringMember(o, "createdAt");
    auto state = platform::stringMember(o, "state");
    if (!version || !id || !message || !createdAt || !state) return std::nullopt;
    if (!o.contains("paths") || !o.contains("expectedSHA256")) return std::nullopt;
    auto paths = stringArray(o["paths"]);
    if (!paths || !o["expectedSHA256"].is_object()) return std::nullopt;
    for (const auto& [key, value] : o["expectedSHA256"].items()) {
        if (!value.is_string()) return std::nullopt;
        record.expectedSHA256[key] = value.get<std::string>();
    }
    record.version = static_cast<int>(*version);
    record.id = *id;
    record.message = *message;
    record.paths = std::move(*paths);
    record.createdAt = *createdAt;
    record.state = *state;
    if (o.contains("excludedPaths")) {
        record.excludedPaths = stringArray(o["excludedPaths"]);
        if (!record.excludedPaths) return std::nullopt;
    }
    if (o.contains("movementComplete")) {
        auto complete = platform::boolMember(o, "movementComplete");
        if (!complete) return std::nullopt;
        record.movementComplete = *complete;
    }
    for (const char* key : {"failureCode", "failureMessage"}) {
        if (!o.contains(key)) continue;
        auto value = platform::stringMember(o, key);
        if (!value) return std::nullopt;
        (std::string_view(key) == "failureCode" ? record.failureCode : record.failureMessage) =
            *value;
    }
    return record;
}

bool FileStore::pendingHistoryDirectoryStillBound(const std::string& deckPath,
                                                  const Handle& handle) {
    if (!FileStore::pendingHistoryRootStillBound(deckPath, handle.rootDescriptor.get(),
                                                 handle.root)) {
        return false;
    }
    auto byDescriptor = fs::fstat(handle.directoryDescriptor.get());
    auto byName = fs::statAt(handle.rootDescriptor.get(), handle.name);
    return byDescriptor && byName && byDescriptor->isDirectory() && byName->isDirectory() &&
           byDescriptor->device == handle.directoryDevice &&
           byDescriptor->inode == handle.directoryInode &&
           byName->device == handle.directoryDevice && byName->inode == handle.directoryInode;
}

FileStore::PendingHistoryDirectoryRead FileStore::openPendingHistoryDirectory(
    const std::string& deckPath, const std::optional<StableRootIdentity>& expectedRoot,
    const MutationRootAuthority* authority, std::string_view directoryName) {
    FileStore::storeLock().assertHeld();
    fs::UniqueFd root;
    StableRootIdentity identity;
    if (authority != nullptr) {
        if (authority->deckPath() != deckPath) return unreadableRead();
        if (expectedRoot && !(authority->root() == *expectedRoot)) return unreadableRead();
        if (!rootHolds(*authority)) return unreadableRead();
        auto copy = fs::duplicate(authority->descriptor());
        if (!copy) return unreadableRead();
        root = std::move(*copy);
        identity = authority->root();
    } else {
        auto seen = fs::statAt(AT_FDCWD, deckPath);
        if (!seen || !seen->isDirectory()) return unreadableRead();
        auto opened = fs::open(deckPath, O_RDONLY | O_DIRECTORY);
        if (!opened) return unreadableRead();
        auto status = fs::fstat(opened->get());
        if (!status || !storeio::sameNode(*status, *seen)) return unreadableRead();
        root = std::move(*opened);
        identity = {seen->device, seen->inode};
    }
    auto rootStatus = fs::fstat(root.get());
    if (!rootStatus || !rootStatus->isDirectory() || rootStatus->device != identity.device ||
        rootStatus->inode != identity.inode || (expectedRoot && !(identity == *expectedRoot))) {
        return unreadableRead();
    }
    const std::string name(directoryName);
    auto folder = fs::statAt(root.get(), name);
    if (!folder) {
        if (folder.error().code == ENOENT &&
            FileStore::pendingHistoryRootStillBound(deckPath, root.get(), identity)) {
            return {Read::Kind::absent, std::nullopt};
        }
        return unreadableRead();
    }
    if (!folder->isDirectory()) return unreadableRead();
    auto opened = storeio::openDirectoryAt(root.get(), name);
    if (!opened) return unreadableRead();
    Handle handle{std::move(root), std::move(*opened), name,
                  identity,        folder->device,     folder->inode};
    if (!pendingHistoryDirectoryStillBound(deckPath, handle)) return unreadableRead();
    return {Read::Kind::opened, std::move(handle)};
}

FileStore::PendingHistoryLeafRead FileStore::readPendingHistoryLeaf(const std::string& deckPath,
                                                                    const Handle& handle,
                                                                    const std::string& receiptID) {
    const int folder = handle.directoryDescriptor.get();
    const std::string leaf = receiptID + ".json";
    auto first = fs::statAt(folder, leaf);
    if (!first) {
        if (first.error().code == ENOENT && pendingHistoryDirectoryStillBound(deckPath, handle)) {
            return {LeafRead::Kind::absent, std::nullopt};
        }
        return {LeafRead::Kind::unreadable, std::nullopt};
    }
    if (!first->isRegular()) return {LeafRead::Kind::unreadable, std::nullopt};
    auto fd = fs::openAt(folder, leaf, O_RDONLY);
    if (!fd) return {LeafRead::Kind::unreadable, std::nullopt};
    auto opened = fs::fstat(fd->get());
    if (!opened || !opened->isRegular() || !storeio::sameNode(*opened, *first) ||
        opened->size > maximumPendingHistoryLeafBytes) {
        return {LeafRead::Kind::unreadable, std::nullopt};
    }
    auto bytes = fs::readAll(fd->get(), static_cast<std::size_t>(maximumPendingHistoryLeafBytes));
    auto after = fs::fstat(fd->get());
    auto named = fs::statAt(folder, leaf);
    if (!bytes || !after || !named || !FileStore::sameStableRegularStat(*opened, *after) ||
        !FileStore::sameStableRegularStat(*opened, *named) ||
        static_cast<std::int64_t>(bytes->size()) != opened->size ||
        !pendingHistoryDirectoryStillBound(deckPath, handle)) {
        return {LeafRead::Kind::unreadable, std::nullopt};
    }
    if (!FileStore::isSafeLeafName(receiptID)) return {LeafRead::Kind::malformed, std::nullopt};
    auto record = decodePendingHistory(*bytes);
    if (!record || record->id != receiptID || !pendingHistoryProjectionIsValid(*record)) {
        return {LeafRead::Kind::malformed, std::nullopt};
    }
    return {LeafRead::Kind::present, std::move(record)};
}

FileStore::PendingHistoryInventory FileStore::pendingHistoryRecords(
    const std::string& deckPath, const MutationRootAuthority* authority) {
    FileStore::storeLock().assertHeld();
    FileStore::PendingHistoryInventory inventory;
    auto unsafe = [&] {
        FileStore::PendingHistoryInventory out;
        out.unsafe = true;
        out.failures.push_back({"history-inventory-unsafe",
                                "pending history inventory could not be safely read", std::nullopt,
                                std::nullopt});
        return out;
    };
    auto read = openPendingHistoryDirectory(deckPath, std::nullopt, authority, kPending);
    if (read.kind == Read::Kind::absent) return inventory;
    if (read.kind != Read::Kind::opened) return unsafe();
    const Handle& handle = *read.handle;
    const int folder = handle.directoryDescriptor.get();
    auto before = FileStore::pendingHistoryDirectoryRevision(folder);
    auto names = FileStore::pendingHistoryDirectoryNames(folder);
    if (!before || !names || !pendingHistoryDirectoryStillBound(deckPath, handle) ||
        FileStore::pendingHistoryDirectoryRevision(folder) != before) {
        return unsafe();
    }
    std::vector<std::string> leaves;
    for (const auto& name : *names) {
        if (name.size() > 5 && name.ends_with(".json")) leaves.push_back(name);
    }
    std::sort(leaves.begin(), leaves.end());
    for (const auto& leaf : leaves) {
        auto leafRead = readPendingHistoryLeaf(deckPath, handle, leaf.substr(0, leaf.size() - 5));
        switch (leafRead.kind) {
            case LeafRead::Kind::present:
                inventory.records.push_back(std::move(*leafRead.record));
                break;
            case LeafRead::Kind::malformed:
                inventory.failures.push_back({"history-inventory-malformed",
                                              "pending history leaf is malformed and was retained",
                                              std::nullopt, leaf});
                break;
            default:
                return unsafe();
        }
    }
    if (!pendingHistoryDirectoryStillBound(deckPath, handle) ||
        FileStore::pendingHistoryDirectoryRevision(folder) != before) {
        return unsafe();
    }
    return inventory;
}

bool FileStore::writePendingHistory(const std::string& deckPath, const Record& record,
                                    const MutationRootAuthority* authority) {
    FileStore::storeLock().assertHeld();
    std::shared_ptr<const MutationRootAuthority> bound;
    if (authority == nullptr) {
        bound = MutationRootAuthority::bind(deckPath, std::nullopt);
        if (!bound) return false;
        authority = bound.get();
    }
    if (!pendingHistoryProjectionIsValid(record) || authority->deckPath() != deckPath ||
        !FileStore::isSafeLeafName(record.id) || !rootHolds(*authority)) {
        return false;
    }
    auto bytes = encodePendingHistory(record);
    if (!bytes) return false;
    auto read = openPendingHistoryDirectory(deckPath, authority->root(), authority, kPending);
    if (read.kind == Read::Kind::absent) {
        auto made = fs::mkdirAt(authority->descriptor(), kPending, 0700);
        if (!made && made.error().code != EEXIST) return false;
        read = openPendingHistoryDirectory(deckPath, authority->root(), authority, kPending);
    }
    if (read.kind != Read::Kind::opened) return false;
    const Handle& handle = *read.handle;
    const int folder = handle.directoryDescriptor.get();
    auto uuid = platform::randomUUID();
    if (!uuid) return false;
    const std::string stage = "." + record.id + ".stage-" + *uuid;
    const std::string leaf = record.id + ".json";
    auto fd = fs::openAt(folder, stage, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return false;
    auto created = fs::fstat(fd->get());
    bool ok = created && created->isRegular() && fs::writeAll(fd->get(), *bytes);
    if (ok) {
        auto after = fs::fstat(fd->get());
        ok = after && after->isRegular() && storeio::sameNode(*after, *created) &&
             after->size == static_cast<std::int64_t>(bytes->size()) &&
             fs::fullSync(fd->get()).has_value();
    }
    fd->reset();
    if (!ok || !pendingHistoryDirectoryStillBound(deckPath, handle) ||
        !fs::renameAt(folder, stage, folder, leaf)) {
        (void)fs::unlinkAt(folder, stage);
        return false;
    }
    if (!fs::syncDirectory(folder) || !fs::syncDirectory(handle.rootDescriptor.get()) ||
        !pendingHistoryDirectoryStillBound(deckPath, handle)) {
        return false;
    }
    auto back = readPendingHistoryLeaf(deckPath, handle, record.id);
    return back.kind == LeafRead::Kind::present && sameRecordContent(*back.record, record);
}

void FileStore::removePendingHistory(const std::string& deckPath, const std::string& receiptID,
                                     const MutationRootAuthority* authority) {
    FileStore::storeLock().assertHeld();
    if (!FileStore::isSafeLeafName(receiptID)) return;
    const std::string leaf = receiptID + ".json";
    if (authority != nullptr) {
        auto read = openPendingHistoryDirectory(deckPath, authority->root(), authority, kPending);
        if (read.kind != Read::Kind::opened) return;
        const Handle& handle = *read.handle;
        if (!pendingHistoryDirectoryStillBound(deckPath, handle)) return;
        auto removed = fs::unlinkAt(handle.directoryDescriptor.get(), leaf);
        if (!removed && removed.error().code != ENOENT) return;
        auto names = FileStore::pendingHistoryDirectoryNames(handle.directoryDescriptor.get());
        if (pendingHistoryDirectoryStillBound(deckPath, handle) && names && names->empty()) {
            (void)fs::removeDirAt(handle.rootDescriptor.get(), kPending);
        }
        return;
    }
    const std::string folder = deckPath + "/" + kPending;
    (void)fs::unlinkAt(AT_FDCWD, folder + "/" + leaf);
    auto fd = fs::open(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) return;
    auto names = FileStore::pendingHistoryDirectoryNames(fd->get());
    if (names && names->empty()) (void)fs::removeDirAt(AT_FDCWD, folder);
}

bool FileStore::archiveContentChangedHistory(const std::string& deckPath, const Record& record,
                                             const MutationRootAuthority* authority) {
    FileStore::storeLock().assertHeld();
    if (record.state != "failed" || record.failureCode != "content-changed" ||
        !FileStore::validMutationTransactionID(record.id)) {
        return false;
    }
    std::shared_ptr<const MutationRootAuthority> bound;
    if (authority == nullptr) {
        bound = MutationRootAuthority::bind(deckPath, std::nullopt);
        if (!bound) return false;
        authority = bound.get();
    }
    if (authority->deckPath() != deckPath || !rootHolds(*authority)) return false;
    auto journal = fs::statAt(authority->descriptor(), std::string(journalName));
    if (journal || journal.error().code != ENOENT) return false;
    auto pending = openPendingHistoryDirectory(deckPath, authority->root(), authority, kPending);
    if (pending.kind != Read::Kind::opened) return false;
    auto current = readPendingHistoryLeaf(deckPath, *pending.handle, record.id);
    if (current.kind != LeafRead::Kind::present || current.record->state != "failed" ||
        current.record->failureCode != "content-changed" || current.record->paths != record.paths ||
        current.record->expectedSHA256 != record.expectedSHA256) {
        return false;
    }
    auto archive = openPendingHistoryDirectory(deckPath, authority->root(), authority, kArchived);
    if (archive.kind == Read::Kind::absent) {
        auto made = fs::mkdirAt(authority->descriptor(), kArchived, 0700);
        if (!made && made.error().code != EEXIST) return false;
        archive = openPendingHistoryDirectory(deckPath, authority->root(), authority, kArchived);
    }
    if (archive.kind != Read::Kind::opened) return false;
    if (readPendingHistoryLeaf(deckPath, *archive.handle, record.id).kind !=
            LeafRead::Kind::absent ||
        !pendingHistoryDirectoryStillBound(deckPath, *pending.handle) ||
        !pendingHistoryDirectoryStillBound(deckPath, *archive.handle)) {
        return false;
    }
    const std::string leaf = record.id + ".json";
    if (!fs::renameExclusive(pending.handle->directoryDescriptor.get(), leaf,
                             archive.handle->directoryDescriptor.get(), leaf) ||
        !fs::syncDirectory(pending.handle->directoryDescriptor.get()) ||
        !fs::syncDirectory(archive.handle->directoryDescriptor.get()) ||
        !fs::syncDirectory(authority->descriptor()) ||
        !pendingHistoryDirectoryStillBound(deckPath, *archive.handle)) {
        return false;
    }
    auto moved = readPendingHistoryLeaf(deckPath, *archive.handle, record.id);
    return moved.kind == LeafRead::Kind::present && moved.record->state == "failed" &&
           moved.record->failureCode == "content-changed" && moved.record->paths == record.paths &&
           moved.record->expectedSHA256 == record.expectedSHA256;
}

std::optional<Record> FileStore::readPendingHistoryRecord(const std::string& deckPath,
                                                          const std::string& receiptID) {
    FileStore::storeLock().assertHeld();
    if (!FileStore::isSafeLeafName(receiptID)) return std::nullopt;
    auto read = openPendingHistoryDirectory(deckPath, std::nullopt, nullptr, kPending);
    if (read.kind != Read::Kind::opened) return std::nullopt;
    auto leaf = readPendingHistoryLeaf(deckPath, *read.handle, receiptID);
    if (leaf.kind != LeafRead::Kind::present) return std::nullopt;
    return std::move(leaf.record);
}

FileStore::PendingHistoryStatus FileStore::pendingHistoryStatusLocked(
    const std::string& deckPath, const std::string& receiptID,
    const std::optional<StableRootIdentity>& expectedRoot) {
    FileStore::storeLock().assertHeld();
    using Status = PendingHistoryStatus;
    if (!FileStore::isSafeLeafName(receiptID)) return Status::unreadable;
    auto pending = openPendingHistoryDirectory(deckPath, expectedRoot, nullptr, kPending);
    if (pending.kind == Read::Kind::unreadable) return Status::unreadable;
    if (pending.kind == Read::Kind::opened) {
        auto leaf = readPendingHistoryLeaf(deckPath, *pending.handle, receiptID);
        if (leaf.kind == LeafRead::Kind::present) return Status::present;
        if (leaf.kind != LeafRead::Kind::absent) return Status::unreadable;
    }
    auto archived = openPendingHistoryDirectory(deckPath, expectedRoot, nullptr, kArchived);
    if (archived.kind == Read::Kind::absent) return Status::absent;
    if (archived.kind == Read::Kind::unreadable) return Status::unreadable;
    auto leaf = readPendingHistoryLeaf(deckPath, *archived.handle, receiptID);
    if (leaf.kind == LeafRead::Kind::absent) return Status::absent;
    if (leaf.kind == LeafRead::Kind::present && leaf.record->state == "failed" &&
        leaf.record->failureCode == "content-changed") {
        return Status::present;
    }
    return Status::unreadable;
}

FileStore::PendingHistoryStatus FileStore::pendingHistoryStatus(const std::string& deckPath,
                                                                const std::string& receiptID) {
    std::lock_guard hold(FileStore::storeLock());
    return pendingHistoryStatusLocked(deckPath, receiptID, std::nullopt);
}

FileStore::PendingHistoryStatus FileStore::pendingHistoryStatus(const std::string& deckPath,
                                                                const std::string& receiptID,
                                                                std::uint64_t rootDevice,
                                                                std::uint64_t rootInode) {
    std::lock_guard hold(FileStore::storeLock());
    return pendingHistoryStatusLocked(deckPath, receiptID,
                                      StableRootIdentity{rootDevice, rootInode});
}

bool FileStore::hasPendingHistory(const std::string& deckPath, const std::string& receiptID) {
    return pendingHistoryStatus(deckPath, receiptID) == PendingHistoryStatus::present;
}

}  // namespace dudodozo

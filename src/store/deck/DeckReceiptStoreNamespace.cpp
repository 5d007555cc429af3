// The receipt namespace frame, loading, publication, snapshots and retention.
#include <algorithm>
#include <cerrno>

#include <fcntl.h>

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/Text.h"
#include "store/deck/DeckDurableSync.h"
#include "store/deck/DeckReceiptStore.h"
#include "store/deck/DeckReceiptStoreInternal.h"
#include "store/deck/DeckVolumeSupport.h"

namespace dudodozo {

namespace {

namespace fs = platform::fs;
using platform::Json;
using Failure = DeckReceiptStoreFailure;
using Kind = DeckReceiptStoreFailure::Kind;
using Admission = DeckWebTurnAdmission;
using receiptstore::admissionFailure;
using receiptstore::failure;

std::string text(int code) {
    return fs::errorText(code);
}

// Sorted keys, "/" escaped, no added white space: the platform writer's form, which the admission
// receipt's exact-bytes test relies on.
std::optional<std::string> encode(const Json& object) {
    auto encoded = platform::writeJson(object);
    if (!encoded) return std::nullopt;
    return *encoded;
}

}  // namespace

DeckReceiptStore::DeckReceiptStore(std::string canonicalRoot, std::optional<RootIdentity> expected,
                                   PendingHistoryStatusFunction pendingHistoryStatus)
    : canonicalRoot_(std::move(canonicalRoot)),
      expectedRootIdentity_(expected),
      pendingHistoryStatus_(std::move(pendingHistoryStatus)) {}

std::expected<DeckReceiptStore, DeckReceiptStoreFailure> DeckReceiptStore::make(
    const std::string& canonicalRoot, std::optional<std::uint64_t> expectedRootDevice,
    std::optional<std::uint64_t> expectedRootInode,
    PendingHistoryStatusFunction pendingHistoryStatus) {
    auto resolved = canonicalRootFor(canonicalRoot);
    if (!resolved) return std::unexpected(resolved.error());
    if (*resolved != canonicalRoot) {
        return std::unexpected(Failure::make(
            Kind::invalidRoot, "the receipt store requires one already-canonical deck root"));
    }
    if (expectedRootDevice.has_value() != expectedRootInode.has_value()) {
        return std::unexpected(Failure::make(
            Kind::invalidRoot, "expected receipt root device and inode must be supplied together"));
    }
    std::optional<RootIdentity> expected;
    if (expectedRootDevice) expected = RootIdentity{*expectedRootDevice, *expectedRootInode};
    if (!pendingHistoryStatus) {
        pendingHistoryStatus = [](const std::string&, std::uint64_t, std::uint64_t) {
            return DeckReceiptPendingHistoryStatus::unreadable;
        };
    }
    return DeckReceiptStore(canonicalRoot, expected, std::move(pendingHistoryStatus));
}

DeckReceiptResult<DeckReceiptStore::RootIdentity> DeckReceiptStore::bindRoot(int rootFD) const {
    auto opened = fs::fstat(rootFD);
    auto named = fs::statAt(AT_FDCWD, canonicalRoot_);
    if (!opened || !named || !opened->isDirectory() || !named->isDirectory() ||
        opened->device != named->device || opened->inode != named->inode) {
        return failure(Kind::invalidRoot,
                       "the receipt root is not one stable canonical real directory");
    }
    RootIdentity identity{opened->device, opened->inode};
    if (expectedRootIdentity_ && !(*expectedRootIdentity_ == identity)) {
        return failure(Kind::rootChanged);
    }
    return identity;
}

DeckReceiptResult<> DeckReceiptStore::validateRoot(int rootFD, const RootIdentity& expected) const {
    auto opened = fs::fstat(rootFD);
    auto named = fs::statAt(AT_FDCWD, canonicalRoot_);
    if (!opened || !named || !opened->isDirectory() || !named->isDirectory() ||
        opened->device != named->device || opened->inode != named->inode ||
        !(RootIdentity{opened->device, opened->inode} == expected)) {
        return failure(Kind::rootChanged);
    }
    return {};
}

template <class T>
DeckReceiptResult<T> DeckReceiptStore::withLockedNamespace(
    bool create, bool exclusive, const std::function<DeckReceiptResult<T>()>& whenMissing,
    const std::function<DeckReceiptResult<T>(Frame&)>& body) const {
    auto root = fs::open(canonicalRoot_, O_RDONLY | O_DIRECTORY);
    if (!root) {
        return failure(Kind::invalidRoot,
                       "cannot open canonical receipt root: " + text(root.error().code));
    }
    auto identity = bindRoot(root->get());
    if (!identity) return std::unexpected(identity.error());
    auto rootRevision = fs::fstat(root->get());
    if (!rootRevision) return failure(Kind::rootChanged);
    const std::string name(directoryName);

    auto entry = fs::statAt(root->get(), name);
    if (!entry && entry.error().code == ENOENT && !create) {
        auto sameRoot = [&]() -> DeckReceiptResult<> {
            auto again = fs::fstat(root->get());
            if (!again || again->modified != rootRevision->modified ||
                again->changed != rootRevision->changed) {
                return failure(Kind::rootChanged);
            }
            return validateRoot(root->get(), *identity);
        };
        if (auto same = sameRoot(); !same) return std::unexpected(same.error());
        auto answer = whenMissing();
        if (auto same = sameRoot(); !same) return std::unexpected(same.error());
        return answer;
    }
    if (!entry && entry.error().code == ENOENT) {
        if (auto made = fs::mkdirAt(root->get(), name, 0700);
            !made && made.error().code != EEXIST) {
            return failure(Kind::persistence,
                           "cannot create receipt namespace: " + text(made.error().code));
        }
        entry = fs::statAt(root->get(), name);
        if (!entry) {
            return failure(Kind::unsafeNamespace,
                           "cannot bind created receipt namespace: " + text(entry.error().code));
        }
    } else if (!entry) {
        return failure(Kind::unsafeNamespace,
                       "cannot inspect receipt namespace: " + text(entry.error().code));
    }
    if (!entry->isDirectory()) {
        return failure(Kind::unsafeNamespace, "the receipt namespace must be a direct directory");
    }
    auto directory = fs::openAt(root->get(), name, O_RDONLY | O_DIRECTORY);
    if (!directory) {
        return failure(Kind::unsafeNamespace,
                       "cannot open receipt namespace without following links: " +
                           text(directory.error().code));
    }
    auto lock = fs::FileLock::acquire(std::move(*directory),
                                      exclusive ? fs::LockMode::exclusive : fs::LockMode::shared,
                                      fs::LockWait::block);
    if (!lock) {
        return failure(Kind::unsafeNamespace,
                       "cannot lock receipt namespace: " + text(lock.error().code));
    }
    Frame frame{root->get(), lock->fd(), *identity};
    if (auto bound = validateNamespaceDescriptor(frame.rootFD, frame.directoryFD); !bound) {
        return std::unexpected(bound.error());
    }
    DeckReceiptResult<T> answer = body(frame);
    // The final checks run whatever the body answered, and a failure here takes its place.
    if (auto bound = validateNamespaceDescriptor(frame.rootFD, frame.directoryFD); !bound) {
        return std::unexpected(bound.error());
    }
    if (auto same = validateRoot(frame.rootFD, frame.root); !same) {
        return std::unexpected(same.error());
    }
    return answer;
}

DeckReceiptResult<DeckReceiptStore::Record> DeckReceiptStore::readLeaf(
    int directoryFD, const std::string& name) const {
    auto listed = fs::statAt(directoryFD, name);
    if (!listed) {
        return failure(Kind::receiptChanged,
                       "cannot inspect receipt " + name + ": " + text(listed.error().code));
    }
    if (!listed->isRegular()) {
        return failure(Kind::unsafeLeaf, "receipt " + name + " must be a direct regular file");
    }
    // O_NONBLOCK: a FIFO swapped in after the check above must not hold the reader.
    auto fd = fs::openAt(directoryFD, name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return failure(Kind::unsafeLeaf, "cannot open receipt " + name +
                                             " without following links: " + text(fd.error().code));
    }
    auto first = fs::fstat(fd->get());
    if (!first || !first->isRegular() || first->device != listed->device ||
        first->inode != listed->inode ||
        first->size > static_cast<std::int64_t>(maximumReceiptBytes)) {
        return failure(Kind::unsafeLeaf,
                       "receipt " + name + " is not one bounded direct regular file");
    }
    auto data = readAll(fd->get(), name);
    if (!data) return std::unexpected(data.error());
    auto after = fs::fstat(fd->get());
    auto named = fs::statAt(directoryFD, name);
    const LeafIdentity identity = LeafIdentity::of(*first);
    if (!after || !named || !after->isRegular() || !named->isRegular() ||
        !(LeafIdentity::of(*after) == identity) || !(LeafIdentity::of(*named) == identity) ||
        static_cast<std::int64_t>(data->size()) != first->size) {
        return failure(Kind::receiptChanged, "receipt " + name + " changed while it was read");
    }
    auto row = platform::parseJson(platform::ByteView(*data));
    if (!row || !row->is_object()) {
        return failure(Kind::malformedReceipt, "receipt " + name + " is not a JSON object");
    }
    if (platform::stringMember(*row, "receiptID") != name) {
        return failure(Kind::malformedReceipt,
                       "receipt " + name + " does not carry its named receipt id");
    }
    auto writer = platform::stringMember(*row, "writer");
    if (writer != "native" && writer != "server") {
        return failure(Kind::unknownWriter, "receipt " + name + " has an unknown writer");
    }
    if (auto pending = pendingHistoryReceiptID(*row, name); !pending) {
        return std::unexpected(pending.error());
    }
    if (Admission::isAuthority(*row)) {
        auto exact = encode(*row);
        if (!exact || platform::toBytes(*exact) != *data) {
            return admissionFailure(Admission::Failure::invalid);
        }
        if (auto decoded = Admission::decode(*row); !decoded) {
            return admissionFailure(decoded.error());
        }
    }
    auto updatedAt = receiptUpdatedAt(*row, name);
    if (!updatedAt) return std::unexpected(updatedAt.error());
    return Record{name, *writer, *updatedAt, std::move(*row), std::move(*data), identity};
}

DeckReceiptResult<std::vector<DeckReceiptStore::Record>> DeckReceiptStore::loadRecords(
    int rootFD, int directoryFD) const {
    auto before = directoryRevision(directoryFD);
    if (!before) return std::unexpected(before.error());
    auto names = fs::enumerateDirectory(directoryFD);
    if (!names) {
        return failure(Kind::unsafeNamespace,
                       "cannot enumerate receipt namespace: " + text(names.error().error.code));
    }
    std::sort(names->begin(), names->end());
    std::vector<Record> records;
    for (const std::string& name : *names) {
        if (name == ".DS_Store") {
            auto info = fs::statAt(directoryFD, name);
            if (info && isIgnorableFinderMetadata(name, *info)) continue;
            return failure(Kind::unsafeLeaf,
                           "receipt namespace Finder metadata is not one safe regular file");
        }
        if (!isValidReceiptID(name)) {
            return failure(Kind::invalidReceiptID,
                           "receipt id must be a bounded direct ASCII leaf");
        }
        auto record = readLeaf(directoryFD, name);
        if (!record) return std::unexpected(record.error());
        records.push_back(std::move(*record));
    }
    auto after = directoryRevision(directoryFD);
    if (!after) return std::unexpected(after.error());
    if (!(*after == *before)) return failure(Kind::namespaceChanged);
    if (auto bound = validateNamespaceDescriptor(rootFD, directoryFD); !bound) {
        return std::unexpected(bound.error());
    }
    std::sort(records.begin(), records.end(), recordOrder);
    return records;
}

DeckReceiptSnapshot DeckReceiptStore::makeSnapshot(std::vector<Record> records) {
    std::sort(records.begin(), records.end(), recordOrder);
    DeckReceiptSnapshot snapshot;
    for (Record& record : records)
        snapshot.rows.push_back(std::move(record.row));
    return snapshot;
}

DeckReceiptResult<DeckReceiptStore::Record> DeckReceiptStore::publishLocked(
    int rootFD, int directoryFD, Json body, const Record* existing,
    const std::optional<RootIdentity>& reconciliationRoot, bool allowWebAdmission) const {
    auto id = platform::stringMember(body, "receiptID");
    if (!id) return failure(Kind::invalidReceiptID, "receipt id is missing");
    if (!isValidReceiptID(*id)) {
        return failure(Kind::invalidReceiptID, "receipt id must be a bounded direct ASCII leaf");
    }
    if (!allowWebAdmission &&
        (Admission::isAuthority(body) || (existing && Admission::isAuthority(existing->row)))) {
        return admissionFailure(Admission::Failure::conflict);
    }
    auto writer = platform::stringMember(body, "writer");
    if (writer != "native" && writer != "server") {
        return failure(Kind::unknownWriter, "receipt " + *id + " has an unknown writer");
    }
    if (existing && existing->writer != *writer) {
        return failure(Kind::publicationConflict,
                       "receipt " + *id + " belongs to " + existing->writer + ", not " + *writer);
    }
    body["updatedAt"] = platform::Clock::secondsSince1970();
    if (auto pending = pendingHistoryReceiptID(body, *id); !pending) {
        return std::unexpected(pending.error());
    }
    if (auto time = receiptUpdatedAt(body, *id); !time) return std::unexpected(time.error());
    auto encoded = encode(body);
    if (!encoded || encoded->size() > maximumReceiptBytes) {
        return failure(Kind::malformedReceipt,
                       "receipt " + *id + " cannot be encoded as bounded JSON");
    }
    if (Admission::isAuthority(body)) {
        if (auto decoded = Admission::decode(body); !decoded) {
            return admissionFailure(decoded.error());
        }
    }
    const platform::Bytes bytes = platform::toBytes(*encoded);
    auto revision = directoryRevision(directoryFD);
    if (!revision) return std::unexpected(revision.error());
    if (auto target = validateTarget(directoryFD, *id, existing); !target) {
        return std::unexpected(target.error());
    }
    auto uuid = platform::randomUUID();
    if (!uuid)
        return failure(Kind::persistence,
                       "cannot create receipt staging file: " + uuid.error().message);
    const std::string stage = std::string(stagePrefix) + *uuid;
    auto stageFD = fs::openAt(rootFD, stage, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!stageFD) {
        return failure(Kind::persistence,
                       "cannot create receipt staging file: " + text(stageFD.error().code));
    }
    // Until the rename, a failure takes the stage file away again.
    auto beforeRename = [&]() -> DeckReceiptResult<> {
        if (auto written = writeAll(stageFD->get(), bytes); !written) return written;
        if (!DeckDurableSync::fullSync(stageFD->get())) {
            return failure(Kind::persistence, "cannot sync receipt staging bytes: " + text(errno));
        }
        auto opened = fs::fstat(stageFD->get());
        auto named = fs::statAt(rootFD, stage);
        if (!opened || !named || !opened->isRegular() || !named->isRegular() ||
            !(LeafIdentity::of(*opened) == LeafIdentity::of(*named)) ||
            opened->size != static_cast<std::int64_t>(bytes.size())) {
            return failure(Kind::persistence,
                           "receipt staging identity changed before publication");
        }
        auto now = directoryRevision(directoryFD);
        if (!now) return std::unexpected(now.error());
        if (!(*now == *revision)) return failure(Kind::namespaceChanged);
        if (auto target = validateTarget(directoryFD, *id, existing); !target) return target;
        if (auto bound = validateNamespaceDescriptor(rootFD, directoryFD); !bound) return bound;
        if (reconciliationRoot) {
            if (auto same = validateRoot(rootFD, *reconciliationRoot); !same) return same;
        }
        if (auto renamed = fs::renameAt(rootFD, stage, directoryFD, *id); !renamed) {
            return failure(Kind::persistence,
                           "cannot publish receipt " + *id + ": " + text(renamed.error().code));
        }
        return {};
    };
    if (auto moved = beforeRename(); !moved) {
        stageFD->reset();
        (void)fs::unlinkAt(rootFD, stage);
        return std::unexpected(moved.error());
    }
    if (auto synced = fs::syncDirectory(directoryFD); !synced) {
        return failure(Kind::persistence,
                       "cannot sync published receipt " + *id + ": " + text(synced.error().code));
    }
    if (auto synced = fs::syncDirectory(rootFD); !synced) {
        return failure(Kind::persistence,
                       "cannot sync published receipt " + *id + ": " + text(synced.error().code));
    }
    auto published = readLeaf(directoryFD, *id);
    if (!published) return std::unexpected(published.error());
    if (published->data != bytes) {
        return failure(Kind::receiptChanged,
                       "published receipt " + *id + " does not match staged bytes");
    }
    return published;
}

DeckReceiptResult<DeckReceiptSnapshot> DeckReceiptStore::snapshot() const {
    return withLockedNamespace<DeckReceiptSnapshot>(
        false, false, [] { return DeckReceiptResult<DeckReceiptSnapshot>(DeckReceiptSnapshot{}); },
        [&](Frame& frame) -> DeckReceiptResult<DeckReceiptSnapshot> {
            auto records = loadRecords(frame.rootFD, frame.directoryFD);
            if (!records) return std::unexpected(records.error());
            return makeSnapshot(std::move(*records));
        });
}

DeckReceiptResult<std::optional<Json>> DeckReceiptStore::read(const std::string& receiptID) const {
    if (!isValidReceiptID(receiptID)) {
        return failure(Kind::invalidReceiptID, "receipt id must be a bounded direct ASCII leaf");
    }
    auto all = snapshot();
    if (!all) return std::unexpected(all.error());
    for (Json& row : all->rows) {
        if (platform::stringMember(row, "receiptID") == receiptID) return std::optional<Json>(row);
    }
    return std::optional<Json>();
}

DeckReceiptResult<Json> DeckReceiptStore::persist(Json object) const {
    if (Admission::isAuthority(object)) {
        return failure(Kind::malformedReceipt, "native admission requires its typed transition");
    }
    if (!DeckVolumeSupport::canSave(canonicalRoot_)) {
        return failure(Kind::persistence, "this drive can't save deck changes");
    }
    return withLockedNamespace<Json>(
        true, true, [] { return DeckReceiptResult<Json>(Json::object()); },
        [&](Frame& frame) -> DeckReceiptResult<Json> {
            auto records = loadRecords(frame.rootFD, frame.directoryFD);
            if (!records) return std::unexpected(records.error());
            auto id = platform::stringMember(object, "receiptID");
            if (!id) return failure(Kind::invalidReceiptID, "receipt id is missing");
            if (!isValidReceiptID(*id)) {
                return failure(Kind::invalidReceiptID,
                               "receipt id must be a bounded direct ASCII leaf");
            }
            const Record* existing = nullptr;
            for (const Record& record : *records) {
                if (record.receiptID == *id) existing = &record;
            }
            auto published = publishLocked(frame.rootFD, frame.directoryFD, std::move(object),
                                           existing, std::nullopt, false);
            if (!published) return std::unexpected(published.error());
            return std::move(published->row);
        });
}

DeckReceiptResult<int> DeckReceiptStore::compact(int retaining) const {
    if (retaining < 0) return failure(Kind::invalidRetentionLimit);
    return withLockedNamespace<int>(
        false, true, [] { return DeckReceiptResult<int>(0); },
        [&](Frame& frame) -> DeckReceiptResult<int> {
            auto records = loadRecords(frame.rootFD, frame.directoryFD);
            if (!records) return std::unexpected(records.error());
            if (records->size() <= static_cast<std::size_t>(retaining)) return 0;
            std::vector<const Record*> candidates;
            for (const Record& record : *records) {
                auto derived = platform::stringMember(record.row, "derived");
                auto history = platform::stringMember(record.row, "history");
                bool settled = (derived == "current" || derived == "failed") &&
                               (history == "recorded" || history == "disabled");
                bool authority = isCleanupSuccessorAuthority(record.row) ||
                                 hasRecentHistoryInvalidation(record.row) ||
                                 Admission::isAuthority(record.row);
                if (settled && !authority) candidates.push_back(&record);
            }
            auto expected = directoryRevision(frame.directoryFD);
            if (!expected) return std::unexpected(expected.error());
            const std::size_t count =
                std::min(candidates.size(), records->size() - static_cast<std::size_t>(retaining));
            for (std::size_t i = 0; i < count; ++i) {
                const Record& record = *candidates[i];
                auto now = directoryRevision(frame.directoryFD);
                if (!now || !(*now == *expected)) return failure(Kind::namespaceChanged);
                auto status = fs::statAt(frame.directoryFD, record.receiptID);
                if (!status || !status->isRegular() ||
                    !(LeafIdentity::of(*status) == record.identity)) {
                    return failure(Kind::receiptChanged,
                                   "receipt " + record.receiptID + " changed before compaction");
                }
                if (auto removed = fs::unlinkAt(frame.directoryFD, record.receiptID); !removed) {
                    return failure(Kind::persistence, "cannot compact receipt " + record.receiptID +
                                                          ": " + text(removed.error().code));
                }
                auto gone = fs::statAt(frame.directoryFD, record.receiptID);
                if (gone || gone.error().code != ENOENT) return failure(Kind::namespaceChanged);
                auto next = directoryRevision(frame.directoryFD);
                if (!next) return std::unexpected(next.error());
                expected = next;
            }
            if (auto synced = fs::syncDirectory(frame.directoryFD); !synced) {
                return failure(Kind::persistence, "cannot sync compacted receipt namespace: " +
                                                      text(synced.error().code));
            }
            if (auto bound = validateNamespaceDescriptor(frame.rootFD, frame.directoryFD); !bound) {
                return std::unexpected(bound.error());
            }
            return static_cast<int>(count);
        });
}

}  // namespace dudodozo

namespace dudodozo {

// The frame's instances used by the reconciliation and admission operations.
template DeckReceiptResult<std::optional<platform::Json>>
DeckReceiptStore::withLockedNamespace<std::optional<platform::Json>>(
    bool, bool, const std::function<DeckReceiptResult<std::optional<platform::Json>>()>&,
    const std::function<DeckReceiptResult<std::optional<platform::Json>>(Frame&)>&) const;
template DeckReceiptResult<DeckReceiptStore::NativeEnrollmentPublication>
DeckReceiptStore::withLockedNamespace<DeckReceiptStore::NativeEnrollmentPublication>(
    bool, bool, const std::function<DeckReceiptResult<NativeEnrollmentPublication>()>&,
    const std::function<DeckReceiptResult<NativeEnrollmentPublication>(Frame&)>&) const;
template DeckReceiptResult<DeckWebTurnAdmission::Envelope>
DeckReceiptStore::withLockedNamespace<DeckWebTurnAdmission::Envelope>(
    bool, bool, const std::function<DeckReceiptResult<DeckWebTurnAdmission::Envelope>()>&,
    const std::function<DeckReceiptResult<DeckWebTurnAdmission::Envelope>(Frame&)>&) const;
template DeckReceiptResult<std::optional<DeckReceiptStore::NativeEnrollmentNamespaceSnapshot>>
DeckReceiptStore::withLockedNamespace<
    std::optional<DeckReceiptStore::NativeEnrollmentNamespaceSnapshot>>(
    bool, bool,
    const std::function<DeckReceiptResult<std::optional<NativeEnrollmentNamespaceSnapshot>>()>&,
    const std::function<
        DeckReceiptResult<std::optional<NativeEnrollmentNamespaceSnapshot>>(Frame&)>&) const;
template DeckReceiptResult<void> DeckReceiptStore::withLockedNamespace<void>(
    bool, bool, const std::function<DeckReceiptResult<void>()>&,
    const std::function<DeckReceiptResult<void>(Frame&)>&) const;

}  // namespace dudodozo

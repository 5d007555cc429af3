#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "platform/Crypto.h"
#include "store/deck/DeckReceiptStore.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/publication/FileStoreHandoffCertificates.h"
#include "store/publication/FileStoreOperationLog.h"
#include "store/publication/FileStoreOperationLogInternal.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Bytes;
using Checkpoint = FileStore::OperationWALCheckpoint;
using Phase = FileStore::OperationHandoffPhase;
using Publication = FileStore::OperationWALPublication;
using Snapshot = FileStore::OperationWALSnapshot;
using CertificateAuthority = FileStore::OperationHandoffCertificateAuthority;
using WALAuthority = FileStore::OperationWALAuthority;

constexpr std::int64_t kReadCap = FileStore::maximumOperationWALReadBytes;
constexpr std::int64_t kHandoffCap = FileStore::maximumHandoffRecordBytes;
constexpr std::string_view kStagePrefix = ".stage-";
const std::string kOperations(FileStore::operationWALDirectoryName);

Publication refused() {
    return {Publication::Kind::refused, {}};
}
Publication pending() {
    return {Publication::Kind::pending, {}};
}
Snapshot unsafeSnapshot() {
    return {Snapshot::Kind::unsafe, {}};
}

bool barrier(int descriptor, Checkpoint checkpoint, std::string_view receiptID) {
    return FileStore::operationWALBarrier(descriptor, checkpoint, receiptID);
}

bool rootBound(const FileStore::MutationRootAuthority& authority) {
    return FileStore::pendingHistoryRootStillBound(authority.deckPath(), authority.descriptor(),
                                                   authority.root());
}

bool isStageName(std::string_view name) {
    return name.starts_with(kStagePrefix) &&
           FileStore::validMutationTransactionID(name.substr(kStagePrefix.size()));
}

// Removes this attempt's stage only when it provably holds the complete bytes written.
void cleanUpStage(int folder, const std::string& stage, const fs::FileStatus& created,
                  const std::string& digest, std::string_view receiptID) {
    auto read = FileStore::operationWALRegularRecord(folder, stage, kReadCap);
    if (!read || read->identity.device != created.device || read->identity.inode != created.inode ||
        read->identity.sha256 != digest) {
        return;
    }
    if (fs::unlinkAt(folder, stage)) barrier(folder, Checkpoint::stageCleanup, receiptID);
}

WALAuthority authorityOf(const FileStore::MutationRootAuthority& root,
                         const FileStore::OperationWALDirectoryHandle& directory,
                         const std::string& receiptID,
                         const FileStore::StableRegularIdentity& leaf) {
    return WALAuthority{receiptID,       root.root().device, root.root().inode, directory.device,
                        directory.inode, leaf.device,        leaf.inode,        leaf.sha256};
}

int phaseRank(Phase phase) {
    return static_cast<int>(phase);
}

}  // namespace

FileStore::OperationWALPublication FileStore::publishOperationWAL(
    const std::string& deckPath, const std::string& receiptID, const Bytes& data,
    std::uint64_t expectedRootDevice, std::uint64_t expectedRootInode, bool feedbackBatch) {
    std::lock_guard hold(FileStore::storeLock());
    if (!DeckVolumeSupport::canSave(deckPath)) {
        DeckVolumeSupport::reportRefusal(deckPath);
        return refused();
    }
    if (!DeckReceiptStore::isValidReceiptID(receiptID)) return refused();
    // The snapshot reads any name holding ".handoff-" as a certificate or a marker, so such a
    // record could never be read back as a record.
    if (receiptID.find(FileStore::handoffLeafInfix) != std::string::npos) {
        return refused();
    }
    const std::int64_t cap = feedbackBatch ? kReadCap : maximumOperationWALBytes;
    if (static_cast<std::int64_t>(data.size()) > cap) return refused();

    auto root = MutationRootAuthority::bind(
        deckPath, StableRootIdentity{expectedRootDevice, expectedRootInode});
    if (!root) return refused();
    auto directory = FileStore::openOperationWALDirectory(*root, true, receiptID);
    if (!directory) return refused();
    const int folder = directory->descriptor.get();
    auto existing = fs::statAt(folder, receiptID);
    if (existing || existing.error().code != ENOENT) return refused();

    auto uuid = platform::randomUUID();
    if (!uuid) return refused();
    const std::string stage = std::string(kStagePrefix) + *uuid;
    auto stageFd = fs::openAt(folder, stage, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!stageFd) return refused();
    const std::string digest = platform::sha256Hex(data);
    auto created = fs::fstat(stageFd->get());
    bool ok = created && created->isRegular();
    ok = ok && fs::writeAll(stageFd->get(), data).has_value();
    ok = ok && barrier(stageFd->get(), Checkpoint::stageFile, receiptID);
    if (ok) {
        auto after = fs::fstat(stageFd->get());
        ok = after && after->isRegular() && storeio::sameNode(*after, *created) &&
             after->size == static_cast<std::int64_t>(data.size());
    }
    stageFd->reset();
    if (!created) return refused();
    if (!ok) {
        cleanUpStage(folder, stage, *created, digest, receiptID);
        return refused();
    }
    auto staged = FileStore::operationWALRegularRecord(folder, stage, kReadCap);
    if (!FileStore::operationWALRecordIs(staged, created->device, created->inode, digest) ||
        !FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory)) {
        cleanUpStage(folder, stage, *created, digest, receiptID);
        return refused();
    }
    if (auto renamed = fs::renameExclusive(folder, stage, folder, receiptID); !renamed) {
        if (fs::isUnsupported(renamed.error())) {
            DeckVolumeSupport::noteRefused(folder);
            DeckVolumeSupport::reportRefusal(deckPath);
        }
        cleanUpStage(folder, stage, *created, digest, receiptID);
        return refused();
    }

    // From here the canonical record may exist: only recovery may decide.
    if (!barrier(folder, Checkpoint::canonicalPublication, receiptID) ||
        !FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory)) {
        return pending();
    }
    auto canonical = FileStore::operationWALRegularRecord(folder, receiptID, kReadCap);
    if (!FileStore::operationWALRecordIs(canonical, created->device, created->inode, digest))
        return pending();
    WALAuthority authority = authorityOf(*root, *directory, receiptID, canonical->identity);
    if (!FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory)) return pending();
    return {Publication::Kind::published, std::move(authority)};
}

FileStore::AuthorityPresence FileStore::operationWALReadStatus(const std::string& deckPath) {
    std::lock_guard hold(FileStore::storeLock());
    auto root = MutationRootAuthority::bind(deckPath, std::nullopt);
    if (!root) return AuthorityPresence::unsafe;
    auto status = fs::statAt(root->descriptor(), kOperations);
    if (!status) {
        if (status.error().code == ENOENT && rootBound(*root)) return AuthorityPresence::absent;
        return AuthorityPresence::unsafe;
    }
    auto directory = FileStore::openOperationWALDirectory(*root, false, std::nullopt);
    if (!directory) return AuthorityPresence::unsafe;
    const int folder = directory->descriptor.get();
    auto before = FileStore::pendingHistoryDirectoryRevision(folder);
    auto names = FileStore::pendingHistoryDirectoryNames(folder);
    auto after = FileStore::pendingHistoryDirectoryRevision(folder);
    if (!before || !names || !after || !(*before == *after) ||
        !FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory)) {
        return AuthorityPresence::unsafe;
    }
    return names->empty() ? AuthorityPresence::absent : AuthorityPresence::present;
}

FileStore::OperationWALSnapshot FileStore::operationWALSnapshot(const std::string& deckPath) {
    std::lock_guard hold(FileStore::storeLock());
    auto root = MutationRootAuthority::bind(deckPath, std::nullopt);
    if (!root) return unsafeSnapshot();
    auto status = fs::statAt(root->descriptor(), kOperations);
    if (!status) {
        if (status.error().code == ENOENT && rootBound(*root)) return {Snapshot::Kind::records, {}};
        return unsafeSnapshot();
    }
    auto directory = FileStore::openOperationWALDirectory(*root, false, std::nullopt);
    if (!directory) return unsafeSnapshot();
    const int folder = directory->descriptor.get();
    auto names = FileStore::pendingHistoryDirectoryNames(folder);
    if (!names) return unsafeSnapshot();
    std::sort(names->begin(), names->end());

    struct HeldCertificate {
        std::string leaf;
        std::string receiptID;
        Phase phase;
        FileStore::OperationWALRegularRecord read;
    };
    std::vector<HeldCertificate> held;
    std::map<std::string, OperationWALRecord> records;
    for (const auto& name : *names) {
        auto read = FileStore::operationWALRegularRecord(folder, name, kReadCap);
        if (!read) return unsafeSnapshot();
        if (isStageName(name)) {
            if (!DeckVolumeSupport::canSave(deckPath)) continue;
            if (!fs::unlinkAt(folder, name) ||
                !barrier(folder, Checkpoint::abandonedStageRetirement, name)) {
                return unsafeSnapshot();
            }
            continue;
        }
        if (auto leaf = FileStore::parseOperationHandoffCertificateLeaf(name)) {
            held.push_back({name, leaf->first, leaf->second, std::move(*read)});
            continue;
        }
        if (name.find(FileStore::handoffLeafInfix) != std::string::npos) {
            return unsafeSnapshot();
        }
        if (!DeckReceiptStore::isValidReceiptID(name)) return unsafeSnapshot();
        if (!barrier(folder, Checkpoint::canonicalPublication, name) ||
            !FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory)) {
            return unsafeSnapshot();
        }
        OperationWALRecord record;
        record.authority = authorityOf(*root, *directory, name, read->identity);
        record.data = std::move(read->data);
        records.emplace(name, std::move(record));
    }

    for (auto& certificate : held) {
        auto owner = records.find(certificate.receiptID);
        if (owner == records.end()) return unsafeSnapshot();
        if (!barrier(folder, Checkpoint::handoffCertificatePublication, certificate.receiptID) ||
            !FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory)) {
            return unsafeSnapshot();
        }
        auto decoded = FileStore::decodeOperationHandoffCertificate(
            certificate.read.data, certificate.read.identity, owner->second.authority,
            certificate.leaf);
        if (!decoded || decoded->authority.phase != certificate.phase) return unsafeSnapshot();
        owner->second.certificates.push_back(std::move(*decoded));
    }

    Snapshot snapshot{Snapshot::Kind::records, {}};
    for (auto& [receiptID, record] : records) {
        auto& certificates = record.certificates;
        std::sort(certificates.begin(), certificates.end(), [](const auto& a, const auto& b) {
            return phaseRank(a.authority.phase) < phaseRank(b.authority.phase);
        });
        std::vector<Phase> phases;
        for (const auto& c : certificates)
            phases.push_back(c.authority.phase);
        bool valid = phases.empty() || phases == std::vector<Phase>{Phase::source} ||
                     phases == std::vector<Phase>{Phase::residual};
        if (phases == std::vector<Phase>{Phase::source, Phase::derived}) {
            valid = certificates[1].predecessorSourceCertificate &&
                    *certificates[1].predecessorSourceCertificate == certificates[0].authority;
        }
        if (!valid) return unsafeSnapshot();
        snapshot.records.push_back(std::move(record));
    }
    if (!FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory)) {
        return unsafeSnapshot();
    }
    return snapshot;
}

bool FileStore::retireOperationWAL(
    const std::string& deckPath, const OperationWALAuthority& authority,
    const std::vector<OperationHandoffCertificateAuthority>& certificates) {
    if (!DeckVolumeSupport::canSave(deckPath)) return false;
    std::lock_guard hold(FileStore::storeLock());
    if (!certificates.empty()) {
        return retireOperationWALWithCertificatesLocked(deckPath, authority, certificates, false);
    }
    const std::string& receiptID = authority.receiptID;
    if (!DeckReceiptStore::isValidReceiptID(receiptID)) return false;
    auto root = MutationRootAuthority::bind(
        deckPath, StableRootIdentity{authority.rootDevice, authority.rootInode});
    if (!root) return false;
    auto status = fs::statAt(root->descriptor(), kOperations);
    if (!status) return status.error().code == ENOENT && rootBound(*root);
    auto directory = FileStore::openOperationWALDirectory(*root, false, std::nullopt);
    if (!directory || directory->device != authority.directoryDevice ||
        directory->inode != authority.directoryInode) {
        return false;
    }
    const int folder = directory->descriptor.get();
    auto names = FileStore::pendingHistoryDirectoryNames(folder);
    if (!names) return false;
    const std::string reserved = receiptID + std::string(FileStore::handoffLeafInfix);
    for (const auto& name : *names) {
        if (name.starts_with(reserved)) return false;
    }
    auto record = fs::statAt(folder, receiptID);
    if (!record) {
        if (record.error().code != ENOENT) return false;
        if (!barrier(folder, Checkpoint::canonicalRetirement, receiptID) ||
            !FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory)) {
            return false;
        }
    } else {
        auto read = FileStore::operationWALRegularRecord(folder, receiptID, kReadCap);
        if (!FileStore::operationWALRecordIs(read, authority.leafDevice, authority.leafInode,
                                             authority.sha256) ||
            !FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory) ||
            !fs::unlinkAt(folder, receiptID) ||
            !barrier(folder, Checkpoint::canonicalRetirement, receiptID) ||
            !FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory)) {
            return false;
        }
    }
    // Fails harmlessly while other records remain.
    if (fs::removeDirAt(root->descriptor(), kOperations)) {
        barrier(root->descriptor(), Checkpoint::sharedNamespaceRetirement, receiptID);
    }
    return rootBound(*root);
}

bool FileStore::retireOperationWALFromTerminalReceipt(
    const std::string& deckPath, const OperationWALAuthority& recipe,
    const std::vector<OperationHandoffCertificateAuthority>& expectedCertificates) {
    if (!DeckVolumeSupport::canSave(deckPath)) return false;
    std::lock_guard hold(FileStore::storeLock());
    return retireOperationWALWithCertificatesLocked(deckPath, recipe, expectedCertificates, true);
}

bool FileStore::retireOperationWALWithCertificatesLocked(
    const std::string& deckPath, const OperationWALAuthority& recipe,
    const std::vector<OperationHandoffCertificateAuthority>& expectedCertificates, bool tolerant) {
    FileStore::storeLock().assertHeld();
    std::vector<CertificateAuthority> expected = expectedCertificates;
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.leafName < b.leafName; });
    if (expected.empty() || !validOperationHandoffCertificateSet(expected, recipe)) return false;
    const std::string& receiptID = recipe.receiptID;
    auto root = MutationRootAuthority::bind(
        deckPath, StableRootIdentity{recipe.rootDevice, recipe.rootInode});
    if (!root) return false;
    auto status = fs::statAt(root->descriptor(), kOperations);
    if (!status) {
        return tolerant && status.error().code == ENOENT &&
               barrier(root->descriptor(), Checkpoint::sharedNamespaceRetirement, receiptID) &&
               rootBound(*root);
    }
    auto directory = FileStore::openOperationWALDirectory(*root, false, std::nullopt);
    if (!directory || directory->device != recipe.directoryDevice ||
        directory->inode != recipe.directoryInode) {
        return false;
    }
    const int folder = directory->descriptor.get();
    auto names = FileStore::pendingHistoryDirectoryNames(folder);
    if (!names) return false;
    auto stillBound = [&] {
        return FileStore::operationWALDirectoryStillBound(deckPath, *root, *directory);
    };

    std::set<std::string> expectedLeaves;
    for (const auto& c : expected)
        expectedLeaves.insert(c.leafName);
    const std::string marker = receiptID + std::string(FileStore::handoffRetiringSuffix);
    const std::string reserved = receiptID + std::string(FileStore::handoffLeafInfix);
    std::set<std::string> present;
    bool recordListed = false;
    bool markerListed = false;
    for (const auto& name : *names) {
        if (name == receiptID) recordListed = true;
        if (!name.starts_with(reserved)) continue;
        if (name == marker) {
            markerListed = true;
            continue;
        }
        if (!expectedLeaves.contains(name)) return false;
        auto parsed = FileStore::parseOperationHandoffCertificateLeaf(name);
        if (parsed && parsed->first == receiptID) present.insert(name);
    }

    if (tolerant && present.empty() && !recordListed && !markerListed) {
        return barrier(folder, Checkpoint::canonicalRetirement, receiptID) && stillBound();
    }
    bool subset =
        std::includes(expectedLeaves.begin(), expectedLeaves.end(), present.begin(), present.end());
    if (tolerant ? !subset : present != expectedLeaves) return false;

    std::map<std::string, OperationHandoffCertificateRecord> decoded;
    for (const auto& certificate : expected) {
        if (!present.contains(certificate.leafName)) continue;
        if (!barrier(folder, Checkpoint::handoffCertificatePublication, receiptID)) return false;
        auto read = FileStore::operationWALRegularRecord(folder, certificate.leafName, kHandoffCap);
        if (!FileStore::operationWALRecordIs(read, certificate.leafDevice, certificate.leafInode,
                                             certificate.sha256)) {
            return false;
        }
        auto record = FileStore::decodeOperationHandoffCertificate(read->data, read->identity,
                                                                   recipe, certificate.leafName);
        if (!record || !(record->authority == certificate)) return false;
        decoded.emplace(certificate.leafName, std::move(*record));
    }
    for (const auto& certificate : expected) {
        if (certificate.phase != Phase::source) continue;
        for (const auto& [leaf, record] : decoded) {
            if (record.authority.phase == Phase::derived &&
                !(record.predecessorSourceCertificate &&
                  *record.predecessorSourceCertificate == certificate)) {
                return false;
            }
        }
    }
    if (tolerant && present != expectedLeaves && !markerListed) return false;

    if (recordListed) {
        auto read = FileStore::operationWALRegularRecord(folder, receiptID, kReadCap);
        if (!FileStore::operationWALRecordIs(read, recipe.leafDevice, recipe.leafInode,
                                             recipe.sha256))
            return false;
    } else {
        auto record = fs::statAt(folder, receiptID);
        if (record || !tolerant || record.error().code != ENOENT || !markerListed) return false;
    }

    auto markerIdentity =
        ensureOperationHandoffRetirementMarker(deckPath, *root, *directory, recipe, expected);
    if (!markerIdentity) return false;

    for (const auto& certificate : expected) {
        auto leaf = fs::statAt(folder, certificate.leafName);
        if (!leaf) {
            if (tolerant && leaf.error().code == ENOENT) continue;
            return false;
        }
        auto read = FileStore::operationWALRegularRecord(folder, certificate.leafName, kHandoffCap);
        if (!FileStore::operationWALRecordIs(read, certificate.leafDevice, certificate.leafInode,
                                             certificate.sha256)) {
            return false;
        }
        auto record = FileStore::decodeOperationHandoffCertificate(read->data, read->identity,
                                                                   recipe, certificate.leafName);
        if (!record || !(record->authority == certificate) ||
            !fs::unlinkAt(folder, certificate.leafName) ||
            !barrier(folder, Checkpoint::handoffCertificateRetirement, receiptID) ||
            !stillBound()) {
            return false;
        }
    }
    if (recordListed) {
        auto read = FileStore::operationWALRegularRecord(folder, receiptID, kReadCap);
        if (!FileStore::operationWALRecordIs(read, recipe.leafDevice, recipe.leafInode,
                                             recipe.sha256) ||
            !fs::unlinkAt(folder, receiptID) ||
            !barrier(folder, Checkpoint::canonicalRetirement, receiptID)) {
            return false;
        }
    }
    auto markerRead = FileStore::operationWALRegularRecord(folder, marker, kHandoffCap);
    if (!FileStore::operationWALRecordIs(markerRead, markerIdentity->device, markerIdentity->inode,
                                         markerIdentity->sha256) ||
        !operationHandoffRetirementMarkerMatches(*markerRead, recipe, expected, marker) ||
        !fs::unlinkAt(folder, marker) ||
        !barrier(folder, Checkpoint::handoffRetirementMarkerRetirement, receiptID) ||
        !stillBound()) {
        return false;
    }
    if (fs::removeDirAt(root->descriptor(), kOperations)) {
        barrier(root->descriptor(), Checkpoint::sharedNamespaceRetirement, receiptID);
    }
    return rootBound(*root);
}

}  // namespace dudodozo

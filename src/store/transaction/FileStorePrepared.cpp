#include <cerrno>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Fs.h"
#include "platform/FsInspect.h"
#include "platform/Paths.h"
#include "store/publication/FileStoreExactHistory.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStorePendingRecords.h"
#include "store/publication/FileStorePreparedPublication.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStorePendingHistory.h"
#include "store/transaction/FileStorePrepared.h"
#include "store/transaction/FileStorePreparedInternal.h"
#include "store/transaction/FileStoreRecovery.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using platform::Json;
using RecOutcome = FileStore::RecoveryOutcome;
using FileKind = FileStore::PreparedFileKind;

namespace {

RecOutcome refused(const std::vector<std::string>& files, std::string error) {
    return {true, false, files, std::move(error)};
}

bool isHex64(const Json& value) {
    return value.is_string() && FileStore::isLowerHexDigest(value.get<std::string>());
}

bool objectOfStringsKeyedBy(const Json& object, const std::vector<std::string>& files) {
    if (!object.is_object() || object.size() != files.size()) return false;
    for (const std::string& file : files) {
        if (!object.contains(file) || !object.at(file).is_string()) return false;
    }
    return true;
}

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kind and, for a regular file, the streamed digest of a path.
struct Look {
    FileKind kind = FileKind::other;
    std::optional<std::string> digest;
    bool holds(const std::string& sha) const { return kind == FileKind::regular && digest == sha; }
};

// Removes the empty, owner-only backup a claim left behind when it was interrupted before the
// claim reached the journal; false for anything else at the path.
bool removeInterruptedClaim(const std::string& path) {
    auto status = fs::statAt(AT_FDCWD, path);
    if (!status || !status->isRegular() || status->size != 0 || status->linkCount != 1 ||
        status->owner != fs::realUserId() || (status->mode & 07777) != 0600) {
        return false;
    }
    return fs::unlinkAt(AT_FDCWD, path).has_value();
}

Look look(const std::string& path) {
    Look out;
    out.kind = FileStore::preparedFileKind(path);
    if (out.kind == FileKind::regular) out.digest = FileStore::streamingSHA256(path);
    return out;
}

// Per-target paths of a prepared journal.
struct Target {
    std::string rel;
    std::string destination;
    std::string candidate;
    std::optional<std::string> backup;  // present rows only
    Json row;                           // the prior row (version 3)
    std::string expected;               // the candidate's digest
};

}  // namespace

const std::set<std::string>& FileStore::preparedBackupClaimKeys() {
    static const auto* keys = new std::set<std::string>{
        "backupRootDevice", "backupRootInode", "backupParentDevice", "backupParentInode",
        "backupDevice",     "backupInode",     "backupMode",         "backupUID"};
    return *keys;
}

std::optional<FileStore::PreparedBackupClaim> FileStore::preparedBackupClaim(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    auto number = [&](const char* key) -> std::optional<std::uint64_t> {
        if (!row.contains(key)) return std::nullopt;
        auto value = FileStore::decodeUnsigned64(row.at(key));
        if (value && row.at(key).get<std::string>().starts_with("-")) return std::nullopt;
        return value;
    };
    PreparedBackupClaim claim;
    const std::pair<const char*, std::uint64_t*> fields[] = {
        {"backupRootDevice", &claim.rootDevice},     {"backupRootInode", &claim.rootInode},
        {"backupParentDevice", &claim.parentDevice}, {"backupParentInode", &claim.parentInode},
        {"backupDevice", &claim.backupDevice},       {"backupInode", &claim.backupInode}};
    for (const auto& [key, field] : fields) {
        auto value = number(key);
        if (!value) return std::nullopt;
        *field = *value;
    }
    auto mode = number("backupMode");
    auto uid = number("backupUID");
    if (!mode || !uid || claim.rootInode == 0 || claim.parentInode == 0 || claim.backupInode == 0 ||
        *uid >= (1ull << 32) || *uid != ::getuid() || *mode != 0600) {
        return std::nullopt;
    }
    claim.backupMode = static_cast<std::uint32_t>(*mode);
    claim.backupUID = static_cast<std::uint32_t>(*uid);
    return claim;
}

bool FileStore::validPreparedBackupRow(const Json& row) {
    if (!row.is_object() || !row.contains("state") || !row.contains("name") ||
        !row.contains("sha256")) {
        return false;
    }
    if (row.size() == 3) return true;
    if (row.size() != 3 + preparedBackupClaimKeys().size()) return false;
    for (const std::string& key : preparedBackupClaimKeys()) {
        if (!row.contains(key)) return false;
    }
    return preparedBackupClaim(row).has_value();
}

bool FileStore::durableHistoryOwnsCompletedPreparedMovement(
    const std::string& deckPath, const std::string& receiptID, const std::vector<std::string>& rels,
    const std::map<std::string, std::string>& candidateNames,
    const std::map<std::string, std::string>& targetSHA256,
    const std::map<std::string, Json>& prior) {
    if (!FileStore::isSafeLeafName(receiptID)) return false;
    auto record = FileStore::readPendingHistoryRecord(deckPath, receiptID);
    if (!record) return false;
    auto disposition = FileStore::preparedMovementDisposition(
        deckPath, receiptID, rels, candidateNames, targetSHA256, prior, *record);
    if (!disposition) return false;
    if (FileStore::eligibleHistoryIsCoveredByHEAD(deckPath, *record, nullptr)) return true;
    auto ready = FileStore::historyRecordReadyForProofs(deckPath, *record, nullptr);
    return ready.record && FileStore::preparedMovementDisposition(
                               deckPath, receiptID, rels, candidateNames, targetSHA256, prior,
                               *ready.record) == disposition;
}

FileStore::RecoveryOutcome FileStore::recoverPreparedJournal(
    const std::string& deckPath, const Json& journal, const platform::Bytes& journalBytes,
    const std::vector<std::string>& files, const std::string& message, bool commit,
    const std::optional<std::string>& historyID, int version,
    const std::optional<std::string>& preparedRecoveryPrecondition,
    const std::shared_ptr<const MutationRootAuthority>& authority,
    const MutationDirectorySession& session) {
    FileStore::storeLock().assertHeld();
    const RecOutcome blocked = refused(files, "prepared transaction recovery blocked");
    // 1. Validation.
    const Json prepared = journal.value("prepared", Json());
    const Json expectedObject = journal.value("expectedSHA256", Json());
    if (!objectOfStringsKeyedBy(prepared, files) ||
        !objectOfStringsKeyedBy(expectedObject, files)) {
        return refused(files, "invalid prepared journal");
    }
    std::map<std::string, std::string> candidateNames, expected;
    for (const std::string& file : files) {
        if (!isHex64(expectedObject.at(file)) ||
            !FileStore::isSafeLeafName(prepared.at(file).get<std::string>())) {
            return refused(files, "invalid prepared journal");
        }
        candidateNames[file] = prepared.at(file).get<std::string>();
        expected[file] = expectedObject.at(file).get<std::string>();
    }
    std::optional<std::string> journalPrecondition;
    std::map<std::string, Json> prior;
    if (version == 3) {
        const Json precondition = journal.value("recoveryPrecondition", Json());
        const Json priorObject = journal.value("prior", Json());
        if (!isHex64(precondition) || !priorObject.is_object() ||
            priorObject.size() != files.size()) {
            return refused(files, "invalid prepared recovery precondition");
        }
        for (const std::string& file : files) {
            if (!priorObject.contains(file) || !priorObject.at(file).is_object()) {
                return refused(files, "invalid prepared recovery precondition");
            }
        }
        journalPrecondition = precondition.get<std::string>();
        for (const std::string& file : files) {
            const Json& row = priorObject.at(file);
            const Json state = row.value("state", Json());
            if (!state.is_string() || (state != "absent" && state != "present")) {
                return refused(files, "invalid prepared prior state");
            }
            if (state == "absent") {
                if (row.size() != 1) return refused(files, "invalid absent prepared prior");
            } else if (!validPreparedBackupRow(row) || !row.at("name").is_string() ||
                       !FileStore::isSafeLeafName(row.at("name").get<std::string>()) ||
                       !isHex64(row.at("sha256"))) {
                return refused(files, "invalid present prepared prior");
            }
            prior[file] = row;
        }
    }

    // 2. Path set.
    const std::string journalPath =
        platform::paths::standardize(deckPath + "/" + std::string(journalName));
    std::vector<Target> targets;
    std::set<std::string> destinations;
    for (const std::string& file : files) {
        destinations.insert(platform::paths::standardize(deckPath + "/" + file));
    }
    std::set<std::string> candidates, backups;
    std::map<std::string, Json> backupRows;
    for (const std::string& file : files) {
        Target t;
        t.rel = file;
        t.destination = platform::paths::standardize(deckPath + "/" + file);
        t.expected = expected.at(file);
        const std::string parent = parentOf(t.destination);
        t.candidate = parent + "/" + candidateNames.at(file);
        if (!FileStore::directoryIsInsideDeck(parent, deckPath) || t.candidate == t.destination ||
            t.candidate == journalPath || destinations.contains(t.candidate) ||
            !candidates.insert(t.candidate).second) {
            return refused(files, "invalid prepared journal path set");
        }
        if (version == 3) t.row = prior.at(file);
        targets.push_back(std::move(t));
    }
    for (Target& t : targets) {
        if (version != 3 || t.row.at("state") != "present") continue;
        const std::string backup =
            parentOf(t.destination) + "/" + t.row.at("name").get<std::string>();
        if (backup == t.destination || backup == t.candidate || backup == journalPath ||
            destinations.contains(backup) || candidates.contains(backup) ||
            !backups.insert(backup).second) {
            return refused(files, "invalid prepared backup path set");
        }
        t.backup = backup;
        backupRows[backup] = t.row;
    }

    // 3. Durable history first.
    if (version == 3 && historyID &&
        durableHistoryOwnsCompletedPreparedMovement(deckPath, *historyID, files, candidateNames,
                                                    expected, prior)) {
        (void)fs::unlinkAt(AT_FDCWD, journalPath);
        if (FileStore::preparedFileKind(journalPath) != FileKind::missing) {
            return refused(files, "transaction journal remains");
        }
        FileStore::retirePreparedBackups(deckPath, backupRows);
        FileStore::reportPendingHistoryFailures(
            FileStore::retryPendingHistoryLocked(deckPath, nullptr, false));
        return {true, true, files, std::nullopt};
    }

    // 4. Authorization.
    if (version == 3) {
        if (!journalPrecondition || !preparedRecoveryPrecondition) {
            return refused(files, "prepared recovery authorization required");
        }
        if (*journalPrecondition != *preparedRecoveryPrecondition) {
            return rollbackPreparedTransaction(deckPath, files, candidateNames, expected, prior,
                                               message, commit, historyID, journalBytes,
                                               *authority);
        }
    }
    FileStore::reportPendingHistoryFailures(
        FileStore::retryPendingHistoryLocked(deckPath, nullptr, false));

    // 5. Version 2: forward completion.
    if (version == 2) {
        for (const Target& t : targets) {
            const Look candidate = look(t.candidate);
            if (candidate.kind == FileKind::other ||
                (candidate.kind == FileKind::regular && !candidate.holds(t.expected))) {
                return blocked;
            }
            if (candidate.kind == FileKind::regular &&
                FileStore::landPrepared(deckPath, t.rel, t.candidate)) {
                return blocked;
            }
            if (!look(t.destination).holds(t.expected)) return blocked;
        }
        return FileStore::finishRecoveredTransaction(deckPath, files, message, commit, historyID,
                                                     expected, {});
    }

    // 6. Version 3 survey.
    enum class Plan { none, complete, create };
    std::vector<Plan> plans(targets.size(), Plan::none);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        const bool present = t.row.at("state") == "present";
        const bool claimed = present && preparedBackupClaim(t.row).has_value();
        if (claimed && !FileStore::claimedPreparedBackupIsBound(deckPath, *t.backup, t.row)) {
            return refused(files, "prepared backup identity changed");
        }
        const Look c = look(t.candidate);
        const Look d = look(t.destination);
        if (c.kind == FileKind::other || (c.kind == FileKind::regular && !c.holds(t.expected))) {
            return blocked;
        }
        if (!present) {
            if (c.kind == FileKind::regular && d.kind != FileKind::missing) return blocked;
            if (c.kind == FileKind::missing && !d.holds(t.expected)) return blocked;
            continue;
        }
        const std::string s = t.row.at("sha256").get<std::string>();
        const Look b = look(*t.backup);
        if (b.kind == FileKind::other) return blocked;
        if (c.kind == FileKind::regular) {
            if (!d.holds(s)) return blocked;
            if (b.holds(s)) continue;
            if (b.kind == FileKind::regular) {
                if (!claimed) {
                    // A crash between creating the backup and journaling its claim leaves it
                    // empty (bytes are copied only once the claim is durable): make it again.
                    if (!removeInterruptedClaim(*t.backup)) return blocked;
                    plans[i] = Plan::create;
                    continue;
                }
                plans[i] = Plan::complete;
            } else {
                if (claimed) return blocked;
                plans[i] = Plan::create;
            }
            continue;
        }
        if (!b.holds(s) || !d.holds(t.expected)) return blocked;
    }

    // 7. Backups.
    Json journalObject = journal;
    platform::Bytes expectedBytes = journalBytes;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        Target& t = targets[i];
        if (plans[i] == Plan::none) continue;
        if (plans[i] == Plan::complete) {
            if (!FileStore::copyClaimedPreparedBackup(deckPath, t.destination, *t.backup, t.row,
                                                      -1)) {
                return blocked;
            }
        } else {
            auto created = FileStore::createClaimedPreparedBackup(
                deckPath, t.rel, t.destination, *t.backup, t.row, journalObject, expectedBytes);
            if (!created) return blocked;
            t.row = created->first;
            prior[t.rel] = t.row;
            backupRows[*t.backup] = t.row;
            journalObject["prior"][t.rel] = t.row;
            expectedBytes = created->second;
        }
        const std::string s = t.row.at("sha256").get<std::string>();
        if (!look(t.destination).holds(s) || !look(*t.backup).holds(s)) return blocked;
    }

    // 8. Authority before any movement.
    auto onDisk = FileStore::mutationRegularData(
        journalName, ExactCount{static_cast<std::int64_t>(expectedBytes.size())}, session);
    if (!FileStore::preparedMovementStillAuthorized(deckPath, files, candidateNames, expected,
                                                    prior, false) ||
        authority->deckPath() != deckPath ||
        !FileStore::pendingHistoryRootStillBound(deckPath, authority->descriptor(),
                                                 authority->root()) ||
        !onDisk || *onDisk != expectedBytes) {
        return refused(files, "prepared transaction authority changed during backup");
    }

    // 9. Movement.
    for (const Target& t : targets) {
        const Look c = look(t.candidate);
        if (c.kind == FileKind::regular) {
            const bool present = t.row.at("state") == "present";
            const Look d = look(t.destination);
            if (present ? !d.holds(t.row.at("sha256").get<std::string>())
                        : d.kind != FileKind::missing) {
                return blocked;
            }
            if (FileStore::landPrepared(deckPath, t.rel, t.candidate)) return blocked;
        }
        if (!look(t.destination).holds(t.expected)) return blocked;
    }
    // 10. Final check and finishing.
    for (const Target& t : targets) {
        if (!look(t.destination).holds(t.expected)) return blocked;
    }
    return FileStore::finishRecoveredTransaction(deckPath, files, message, commit, historyID,
                                                 expected, backupRows);
}

FileStore::RecoveryOutcome FileStore::rollbackPreparedTransaction(
    const std::string& deckPath, const std::vector<std::string>& files,
    const std::map<std::string, std::string>& candidateNames,
    const std::map<std::string, std::string>& expectedSHA256,
    const std::map<std::string, Json>& prior, const std::string& message, bool commit,
    const std::optional<std::string>& historyID, const platform::Bytes& journalBytes,
    const MutationRootAuthority& authority) {
    const RecOutcome blocked = refused(files, "stale prepared rollback blocked");
    const RecOutcome interrupted = refused(files, "stale prepared rollback interrupted");
    struct Item {
        std::string rel, destination, candidate, expected;
        std::optional<std::string> backup, priorSHA;
        bool claimed = false;
        Json row;
    };
    std::vector<Item> items;
    for (const std::string& file : files) {
        Item item;
        item.rel = file;
        item.destination = platform::paths::standardize(deckPath + "/" + file);
        item.candidate = parentOf(item.destination) + "/" + candidateNames.at(file);
        item.expected = expectedSHA256.at(file);
        item.row = prior.at(file);
        if (item.row.at("state") == "present") {
            item.backup = parentOf(item.destination) + "/" + item.row.at("name").get<std::string>();
            item.priorSHA = item.row.at("sha256").get<std::string>();
            item.claimed = preparedBackupClaim(item.row).has_value();
        }
        items.push_back(std::move(item));
    }

    // 1. Survey.
    std::vector<const Item*> toComplete;
    for (const Item& item : items) {
        const Look c = look(item.candidate);
        const Look d = look(item.destination);
        if (c.kind == FileKind::other || (c.kind == FileKind::regular && !c.holds(item.expected))) {
            return blocked;
        }
        if (!item.backup) {
            if (c.kind == FileKind::regular) {
                if (d.kind != FileKind::missing) return blocked;
            } else if (d.kind != FileKind::missing && !d.holds(item.expected)) {
                return blocked;
            }
            continue;
        }
        const std::string& s = *item.priorSHA;
        const Look b = look(*item.backup);
        if (b.kind == FileKind::other) return blocked;
        if (item.claimed) {
            if (b.kind == FileKind::missing && c.kind == FileKind::regular) {
                return refused(files, "stale prepared backup identity changed");
            }
            if (b.kind == FileKind::regular &&
                !FileStore::claimedPreparedBackupIsBound(deckPath, *item.backup, item.row)) {
                return refused(files, "stale prepared backup identity changed");
            }
        }
        if (c.kind == FileKind::regular) {
            if (b.kind == FileKind::regular && !b.holds(s)) {
                // Interrupted before its claim was journaled: the empty backup holds nothing.
                if (!item.claimed && d.holds(s) && removeInterruptedClaim(*item.backup)) continue;
                if (!item.claimed) return blocked;
                if (!d.holds(s)) return blocked;
                toComplete.push_back(&item);
                continue;
            }
            if (!d.holds(s)) return blocked;
            continue;
        }
        if (b.kind == FileKind::regular) {
            if (!b.holds(s) || !d.holds(item.expected)) return blocked;
        } else if (!d.holds(s)) {
            return blocked;
        }
    }
    // 2. Complete claimed backups.
    for (const Item* item : toComplete) {
        if (!FileStore::copyClaimedPreparedBackup(deckPath, item->destination, *item->backup,
                                                  item->row, -1)) {
            return refused(files, "stale prepared backup completion blocked");
        }
    }
    // 3. Authority.
    auto session =
        FileStore::openMutationDirectorySession(deckPath, authority.root(), {}, {}, &authority);
    std::optional<platform::Bytes> onDisk;
    if (session) {
        onDisk = FileStore::mutationRegularData(
            journalName, ExactCount{static_cast<std::int64_t>(journalBytes.size())}, *session);
    }
    if (!FileStore::preparedMovementStillAuthorized(deckPath, files, candidateNames, expectedSHA256,
                                                    prior, true) ||
        !session || !onDisk || *onDisk != journalBytes || authority.deckPath() != deckPath ||
        !FileStore::pendingHistoryRootStillBound(deckPath, authority.descriptor(),
                                                 authority.root())) {
        return refused(files, "stale prepared authority changed during backup");
    }
    // 4. Apply.
    std::map<std::string, std::string> historyDigests;
    for (const Item& item : items) {
        if (item.backup) {
            const std::string& s = *item.priorSHA;
            historyDigests[item.rel] = s;
            if (look(item.destination).holds(s)) {
                if (FileStore::preparedFileKind(*item.backup) == FileKind::regular) {
                    if (item.claimed) {
                        if (!FileStore::removeClaimedPreparedBackup(deckPath, *item.backup,
                                                                    item.row)) {
                            return refused(files, "stale prepared backup retirement blocked");
                        }
                    } else {
                        (void)fs::unlinkAt(AT_FDCWD, *item.backup);
                    }
                }
            } else {
                if (!look(*item.backup).holds(s) ||
                    (item.claimed &&
                     !FileStore::claimedPreparedBackupIsBound(deckPath, *item.backup, item.row))) {
                    return interrupted;
                }
                if (!fs::renameAt(AT_FDCWD, *item.backup, AT_FDCWD, item.destination)) {
                    return interrupted;
                }
            }
            if (!look(item.destination).holds(s)) return interrupted;
        } else {
            historyDigests[item.rel] = "missing";
            if (FileStore::preparedFileKind(item.destination) == FileKind::regular &&
                !fs::unlinkAt(AT_FDCWD, item.destination)) {
                return interrupted;
            }
        }
        if (FileStore::preparedFileKind(item.candidate) == FileKind::regular) {
            (void)fs::unlinkAt(AT_FDCWD, item.candidate);
        }
    }
    // 5, 6. History, then the journal.
    if (!FileStore::settleJournalHistory(deckPath, files, message + " (stale export rolled back)",
                                         commit, historyID, historyDigests)) {
        return refused(files, "stale prepared rollback history pending");
    }
    return {true, true, files, std::nullopt};
}

}  // namespace dudodozo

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

}  // namespace dudodozo

// The sections of prepared-journal recovery and of the stale rollback. Each answers what the next
// one needs, or the recovery outcome to answer at once.
namespace dudodozo::FileStore {
namespace {

template <class T>
using Step = std::expected<T, RecoveryOutcome>;

RecoveryOutcome preparedBlocked(const std::vector<std::string>& files) {
    return refused(files, "prepared transaction recovery blocked");
}

// The rows of a prepared journal: each target's candidate name and digest and, for version 3,
// the recovery precondition and each target's prior state.
struct PreparedRows {
    std::map<std::string, std::string> candidateNames, expected;
    std::optional<std::string> precondition;
    std::map<std::string, Json> prior;
};

// Validation of the rows.
Step<PreparedRows> validatePreparedRows(const Json& journal, const std::vector<std::string>& files,
                                        int version) {
    auto invalid = [&](std::string error) { return std::unexpected(refused(files, error)); };
    const Json prepared = journal.value("prepared", Json());
    const Json expectedObject = journal.value("expectedSHA256", Json());
    if (!objectOfStringsKeyedBy(prepared, files) ||
        !objectOfStringsKeyedBy(expectedObject, files)) {
        return invalid("invalid prepared journal");
    }
    PreparedRows rows;
    for (const std::string& file : files) {
        if (!isHex64(expectedObject.at(file)) ||
            !isSafeLeafName(prepared.at(file).get<std::string>())) {
            return invalid("invalid prepared journal");
        }
        rows.candidateNames[file] = prepared.at(file).get<std::string>();
        rows.expected[file] = expectedObject.at(file).get<std::string>();
    }
    if (version != 3) return rows;
    const Json precondition = journal.value("recoveryPrecondition", Json());
    const Json priorObject = journal.value("prior", Json());
    if (!isHex64(precondition) || !priorObject.is_object() || priorObject.size() != files.size()) {
        return invalid("invalid prepared recovery precondition");
    }
    for (const std::string& file : files) {
        if (!priorObject.contains(file) || !priorObject.at(file).is_object()) {
            return invalid("invalid prepared recovery precondition");
        }
    }
    rows.precondition = precondition.get<std::string>();
    for (const std::string& file : files) {
        const Json& row = priorObject.at(file);
        const Json state = row.value("state", Json());
        if (!state.is_string() || (state != "absent" && state != "present")) {
            return invalid("invalid prepared prior state");
        }
        if (state == "absent") {
            if (row.size() != 1) return invalid("invalid absent prepared prior");
        } else if (!validPreparedBackupRow(row) || !row.at("name").is_string() ||
                   !isSafeLeafName(row.at("name").get<std::string>()) ||
                   !isHex64(row.at("sha256"))) {
            return invalid("invalid present prepared prior");
        }
        rows.prior[file] = row;
    }
    return rows;
}

// The absolute paths a prepared journal names, proven distinct from each other and from the
// journal, with each backup's prior row.
struct PreparedPaths {
    std::string journalPath;
    std::vector<Target> targets;
    std::map<std::string, Json> backupRows;
};

// The path set.
Step<PreparedPaths> preparedPathSet(const std::string& deckPath,
                                    const std::vector<std::string>& files, int version,
                                    const PreparedRows& rows) {
    PreparedPaths paths;
    paths.journalPath = platform::paths::standardize(deckPath + "/" + std::string(journalName));
    std::set<std::string> destinations;
    for (const std::string& file : files) {
        destinations.insert(platform::paths::standardize(deckPath + "/" + file));
    }
    std::set<std::string> candidates, backups;
    for (const std::string& file : files) {
        Target t;
        t.rel = file;
        t.destination = platform::paths::standardize(deckPath + "/" + file);
        t.expected = rows.expected.at(file);
        const std::string parent = parentOf(t.destination);
        t.candidate = parent + "/" + rows.candidateNames.at(file);
        if (!directoryIsInsideDeck(parent, deckPath) || t.candidate == t.destination ||
            t.candidate == paths.journalPath || destinations.contains(t.candidate) ||
            !candidates.insert(t.candidate).second) {
            return std::unexpected(refused(files, "invalid prepared journal path set"));
        }
        if (version == 3) t.row = rows.prior.at(file);
        paths.targets.push_back(std::move(t));
    }
    for (Target& t : paths.targets) {
        if (version != 3 || t.row.at("state") != "present") continue;
        const std::string backup =
            parentOf(t.destination) + "/" + t.row.at("name").get<std::string>();
        if (backup == t.destination || backup == t.candidate || backup == paths.journalPath ||
            destinations.contains(backup) || candidates.contains(backup) ||
            !backups.insert(backup).second) {
            return std::unexpected(refused(files, "invalid prepared backup path set"));
        }
        t.backup = backup;
        paths.backupRows[backup] = t.row;
    }
    return paths;
}

// Version 2: forward completion.
RecoveryOutcome completeVersion2(const std::string& deckPath, const std::vector<std::string>& files,
                                 const std::string& message, bool commit,
                                 const std::optional<std::string>& historyID,
                                 const PreparedRows& rows, const std::vector<Target>& targets) {
    for (const Target& t : targets) {
        const Look candidate = look(t.candidate);
        if (candidate.kind == FileKind::other ||
            (candidate.kind == FileKind::regular && !candidate.holds(t.expected))) {
            return preparedBlocked(files);
        }
        if (candidate.kind == FileKind::regular && landPrepared(deckPath, t.rel, t.candidate)) {
            return preparedBlocked(files);
        }
        if (!look(t.destination).holds(t.expected)) return preparedBlocked(files);
    }
    return finishRecoveredTransaction(deckPath, files, message, commit, historyID, rows.expected,
                                      {});
}

enum class BackupPlan { none, complete, create };

// Version 3 survey: every candidate, destination and backup is in a state the movement allows;
// answers which backups still have to be created or completed.
Step<std::vector<BackupPlan>> surveyVersion3(const std::string& deckPath,
                                             const std::vector<std::string>& files,
                                             const std::vector<Target>& targets) {
    auto blocked = [&] { return std::unexpected(preparedBlocked(files)); };
    std::vector<BackupPlan> plans(targets.size(), BackupPlan::none);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        const bool present = t.row.at("state") == "present";
        const bool claimed = present && preparedBackupClaim(t.row).has_value();
        if (claimed && !claimedPreparedBackupIsBound(deckPath, *t.backup, t.row)) {
            return std::unexpected(refused(files, "prepared backup identity changed"));
        }
        const Look c = look(t.candidate);
        const Look d = look(t.destination);
        if (c.kind == FileKind::other || (c.kind == FileKind::regular && !c.holds(t.expected))) {
            return blocked();
        }
        if (!present) {
            if (c.kind == FileKind::regular && d.kind != FileKind::missing) return blocked();
            if (c.kind == FileKind::missing && !d.holds(t.expected)) return blocked();
            continue;
        }
        const std::string s = t.row.at("sha256").get<std::string>();
        const Look b = look(*t.backup);
        if (b.kind == FileKind::other) return blocked();
        if (c.kind == FileKind::regular) {
            if (!d.holds(s)) return blocked();
            if (b.holds(s)) continue;
            if (b.kind == FileKind::regular) {
                if (!claimed) {
                    // A crash between creating the backup and journaling its claim leaves it
                    // empty (bytes are copied only once the claim is durable): make it again.
                    if (!removeInterruptedClaim(*t.backup)) return blocked();
                    plans[i] = BackupPlan::create;
                    continue;
                }
                plans[i] = BackupPlan::complete;
            } else {
                if (claimed) return blocked();
                plans[i] = BackupPlan::create;
            }
            continue;
        }
        if (!b.holds(s) || !d.holds(t.expected)) return blocked();
    }
    return plans;
}

// Version 3 backups: creates (claim first, journaled) or completes each planned backup, and
// proves it holds the destination's bytes. Answers the journal bytes now on disk.
Step<platform::Bytes> makeVersion3Backups(const std::string& deckPath,
                                          const std::vector<std::string>& files,
                                          const Json& journal, const platform::Bytes& journalBytes,
                                          const std::vector<BackupPlan>& plans, PreparedRows& rows,
                                          PreparedPaths& paths) {
    Json journalObject = journal;
    platform::Bytes expectedBytes = journalBytes;
    for (std::size_t i = 0; i < paths.targets.size(); ++i) {
        Target& t = paths.targets[i];
        if (plans[i] == BackupPlan::none) continue;
        if (plans[i] == BackupPlan::complete) {
            if (!copyClaimedPreparedBackup(deckPath, t.destination, *t.backup, t.row, -1)) {
                return std::unexpected(preparedBlocked(files));
            }
        } else {
            auto created = createClaimedPreparedBackup(deckPath, t.rel, t.destination, *t.backup,
                                                       t.row, journalObject, expectedBytes);
            if (!created) return std::unexpected(preparedBlocked(files));
            t.row = created->first;
            rows.prior[t.rel] = t.row;
            paths.backupRows[*t.backup] = t.row;
            journalObject["prior"][t.rel] = t.row;
            expectedBytes = created->second;
        }
        const std::string s = t.row.at("sha256").get<std::string>();
        if (!look(t.destination).holds(s) || !look(*t.backup).holds(s)) {
            return std::unexpected(preparedBlocked(files));
        }
    }
    return expectedBytes;
}

// Version 3 movement: each candidate lands over exactly its prior state, then every destination
// must hold its new bytes.
bool moveVersion3(const std::string& deckPath, const std::vector<Target>& targets) {
    for (const Target& t : targets) {
        const Look c = look(t.candidate);
        if (c.kind == FileKind::regular) {
            const bool present = t.row.at("state") == "present";
            const Look d = look(t.destination);
            if (present ? !d.holds(t.row.at("sha256").get<std::string>())
                        : d.kind != FileKind::missing) {
                return false;
            }
            if (landPrepared(deckPath, t.rel, t.candidate)) return false;
        }
        if (!look(t.destination).holds(t.expected)) return false;
    }
    for (const Target& t : targets) {
        if (!look(t.destination).holds(t.expected)) return false;
    }
    return true;
}

}  // namespace

RecoveryOutcome recoverPreparedJournal(
    const std::string& deckPath, const Json& journal, const platform::Bytes& journalBytes,
    const std::vector<std::string>& files, const std::string& message, bool commit,
    const std::optional<std::string>& historyID, int version,
    const std::optional<std::string>& preparedRecoveryPrecondition,
    const std::shared_ptr<const MutationRootAuthority>& authority,
    const MutationDirectorySession& session) {
    storeLock().assertHeld();
    auto rows = validatePreparedRows(journal, files, version);
    if (!rows) return rows.error();
    auto paths = preparedPathSet(deckPath, files, version, *rows);
    if (!paths) return paths.error();

    // Durable history first.
    if (version == 3 && historyID &&
        durableHistoryOwnsCompletedPreparedMovement(
            deckPath, *historyID, files, rows->candidateNames, rows->expected, rows->prior)) {
        (void)fs::unlinkAt(AT_FDCWD, paths->journalPath);
        if (preparedFileKind(paths->journalPath) != FileKind::missing) {
            return refused(files, "transaction journal remains");
        }
        retirePreparedBackups(deckPath, paths->backupRows);
        reportPendingHistoryFailures(retryPendingHistoryLocked(deckPath, nullptr, false));
        return {true, true, files, std::nullopt};
    }

    // Authorization.
    if (version == 3) {
        if (!rows->precondition || !preparedRecoveryPrecondition) {
            return refused(files, "prepared recovery authorization required");
        }
        if (*rows->precondition != *preparedRecoveryPrecondition) {
            return rollbackPreparedTransaction(deckPath, files, rows->candidateNames,
                                               rows->expected, rows->prior, message, commit,
                                               historyID, journalBytes, *authority);
        }
    }
    reportPendingHistoryFailures(retryPendingHistoryLocked(deckPath, nullptr, false));

    if (version == 2) {
        return completeVersion2(deckPath, files, message, commit, historyID, *rows, paths->targets);
    }
    auto plans = surveyVersion3(deckPath, files, paths->targets);
    if (!plans) return plans.error();
    auto expectedBytes =
        makeVersion3Backups(deckPath, files, journal, journalBytes, *plans, *rows, *paths);
    if (!expectedBytes) return expectedBytes.error();

    // Authority before any movement.
    auto onDisk = mutationRegularData(
        journalName, ExactCount{static_cast<std::int64_t>(expectedBytes->size())}, session);
    if (!preparedMovementStillAuthorized(deckPath, files, rows->candidateNames, rows->expected,
                                         rows->prior, false) ||
        authority->deckPath() != deckPath ||
        !pendingHistoryRootStillBound(deckPath, authority->descriptor(), authority->root()) ||
        !onDisk || *onDisk != *expectedBytes) {
        return refused(files, "prepared transaction authority changed during backup");
    }
    if (!moveVersion3(deckPath, paths->targets)) return preparedBlocked(files);
    return finishRecoveredTransaction(deckPath, files, message, commit, historyID, rows->expected,
                                      paths->backupRows);
}

namespace {

// One target of a stale rollback.
struct RollbackItem {
    std::string rel, destination, candidate, expected;
    std::optional<std::string> backup, priorSHA;
    bool claimed = false;
    Json row;
};

std::vector<RollbackItem> rollbackItems(const std::string& deckPath,
                                        const std::vector<std::string>& files,
                                        const std::map<std::string, std::string>& candidateNames,
                                        const std::map<std::string, std::string>& expectedSHA256,
                                        const std::map<std::string, Json>& prior) {
    std::vector<RollbackItem> items;
    for (const std::string& file : files) {
        RollbackItem item;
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
    return items;
}

// Rollback survey: every candidate, destination and backup is in a state the rollback allows;
// answers the claimed backups whose copy was interrupted.
Step<std::vector<const RollbackItem*>> surveyRollback(const std::string& deckPath,
                                                      const std::vector<std::string>& files,
                                                      const std::vector<RollbackItem>& items) {
    auto blocked = [&] {
        return std::unexpected(refused(files, "stale prepared rollback blocked"));
    };
    auto identityChanged = [&] {
        return std::unexpected(refused(files, "stale prepared backup identity changed"));
    };
    std::vector<const RollbackItem*> toComplete;
    for (const RollbackItem& item : items) {
        const Look c = look(item.candidate);
        const Look d = look(item.destination);
        if (c.kind == FileKind::other || (c.kind == FileKind::regular && !c.holds(item.expected))) {
            return blocked();
        }
        if (!item.backup) {
            if (c.kind == FileKind::regular) {
                if (d.kind != FileKind::missing) return blocked();
            } else if (d.kind != FileKind::missing && !d.holds(item.expected)) {
                return blocked();
            }
            continue;
        }
        const std::string& s = *item.priorSHA;
        const Look b = look(*item.backup);
        if (b.kind == FileKind::other) return blocked();
        if (item.claimed) {
            if (b.kind == FileKind::missing && c.kind == FileKind::regular) {
                return identityChanged();
            }
            if (b.kind == FileKind::regular &&
                !claimedPreparedBackupIsBound(deckPath, *item.backup, item.row)) {
                return identityChanged();
            }
        }
        if (c.kind == FileKind::regular) {
            if (b.kind == FileKind::regular && !b.holds(s)) {
                // Interrupted before its claim was journaled: the empty backup holds nothing.
                if (!item.claimed && d.holds(s) && removeInterruptedClaim(*item.backup)) continue;
                if (!item.claimed) return blocked();
                if (!d.holds(s)) return blocked();
                toComplete.push_back(&item);
                continue;
            }
            if (!d.holds(s)) return blocked();
            continue;
        }
        if (b.kind == FileKind::regular) {
            if (!b.holds(s) || !d.holds(item.expected)) return blocked();
        } else if (!d.holds(s)) {
            return blocked();
        }
    }
    return toComplete;
}

// Rollback movement: each prior file back from its backup (a backup already back in place is
// retired), each new file removed, each candidate removed. Answers the digest history records
// for each path ("missing" where nothing was before).
Step<std::map<std::string, std::string>> applyRollback(const std::string& deckPath,
                                                       const std::vector<std::string>& files,
                                                       const std::vector<RollbackItem>& items) {
    auto interrupted = [&] {
        return std::unexpected(refused(files, "stale prepared rollback interrupted"));
    };
    std::map<std::string, std::string> historyDigests;
    for (const RollbackItem& item : items) {
        if (item.backup) {
            const std::string& s = *item.priorSHA;
            historyDigests[item.rel] = s;
            if (look(item.destination).holds(s)) {
                if (preparedFileKind(*item.backup) == FileKind::regular) {
                    if (item.claimed) {
                        if (!removeClaimedPreparedBackup(deckPath, *item.backup, item.row)) {
                            return std::unexpected(
                                refused(files, "stale prepared backup retirement blocked"));
                        }
                    } else {
                        // An unclaimed backup is an interrupted copy of bytes the destination
                        // holds again: removing it only tidies up.
                        (void)fs::unlinkAt(AT_FDCWD, *item.backup);
                    }
                }
            } else {
                if (!look(*item.backup).holds(s) ||
                    (item.claimed &&
                     !claimedPreparedBackupIsBound(deckPath, *item.backup, item.row))) {
                    return interrupted();
                }
                if (!fs::renameAt(AT_FDCWD, *item.backup, AT_FDCWD, item.destination)) {
                    return interrupted();
                }
            }
            if (!look(item.destination).holds(s)) return interrupted();
        } else {
            historyDigests[item.rel] = "missing";
            if (preparedFileKind(item.destination) == FileKind::regular &&
                !fs::unlinkAt(AT_FDCWD, item.destination)) {
                return interrupted();
            }
        }
        if (preparedFileKind(item.candidate) == FileKind::regular) {
            // A candidate left behind is only litter: the rollback does not depend on it.
            (void)fs::unlinkAt(AT_FDCWD, item.candidate);
        }
    }
    return historyDigests;
}

}  // namespace

RecoveryOutcome rollbackPreparedTransaction(
    const std::string& deckPath, const std::vector<std::string>& files,
    const std::map<std::string, std::string>& candidateNames,
    const std::map<std::string, std::string>& expectedSHA256,
    const std::map<std::string, Json>& prior, const std::string& message, bool commit,
    const std::optional<std::string>& historyID, const platform::Bytes& journalBytes,
    const MutationRootAuthority& authority) {
    const auto items = rollbackItems(deckPath, files, candidateNames, expectedSHA256, prior);
    auto toComplete = surveyRollback(deckPath, files, items);
    if (!toComplete) return toComplete.error();
    for (const RollbackItem* item : *toComplete) {
        if (!copyClaimedPreparedBackup(deckPath, item->destination, *item->backup, item->row, -1)) {
            return refused(files, "stale prepared backup completion blocked");
        }
    }
    // Authority before any movement.
    auto session = openMutationDirectorySession(deckPath, authority.root(), {}, {}, &authority);
    std::optional<platform::Bytes> onDisk;
    if (session) {
        onDisk = mutationRegularData(
            journalName, ExactCount{static_cast<std::int64_t>(journalBytes.size())}, *session);
    }
    if (!preparedMovementStillAuthorized(deckPath, files, candidateNames, expectedSHA256, prior,
                                         true) ||
        !session || !onDisk || *onDisk != journalBytes || authority.deckPath() != deckPath ||
        !pendingHistoryRootStillBound(deckPath, authority.descriptor(), authority.root())) {
        return refused(files, "stale prepared authority changed during backup");
    }
    auto historyDigests = applyRollback(deckPath, files, items);
    if (!historyDigests) return historyDigests.error();
    // History, then the journal.
    if (!settleJournalHistory(deckPath, files, message + " (stale export rolled back)", commit,
                              historyID, *historyDigests)) {
        return refused(files, "stale prepared rollback history pending");
    }
    return {true, true, files, std::nullopt};
}

}  // namespace dudodozo::FileStore

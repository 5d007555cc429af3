#include <algorithm>
#include <cerrno>
#include <set>

#include <fcntl.h>

#include "platform/Fs.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/publication/FileStoreHandoffCertificates.h"
#include "store/publication/FileStoreHandoffPublication.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStoreHistoryFinish.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreEndings.h"
#include "store/transaction/FileStoreEvidence.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreLanding.h"
#include "store/transaction/FileStorePendingHistory.h"
#include "store/transaction/FileStorePrepared.h"
#include "store/transaction/FileStoreRecovery.h"
#include "store/transaction/FileStoreRecoveryInternal.h"
#include "store/transaction/FileStoreSecured.h"
#include "store/transaction/FileStoreTopology.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using platform::Json;
using RecOutcome = FileStore::RecoveryOutcome;
using State = FileStore::MutationTopologyState;
using FileKind = FileStore::PreparedFileKind;
using Terminal = FileStore::OperationHandoffTerminal;

namespace {

RecOutcome refused(std::vector<std::string> paths, std::string error) {
    return {true, false, std::move(paths), std::move(error)};
}

bool isLowerHex64(const Json& value) {
    return value.is_string() && FileStore::isLowerHexDigest(value.get<std::string>());
}

// The guarded and plain write journals: each file staged as "<path>.tmp-write".
RecOutcome recoverWriteJournal(const std::string& deckPath, const Json& journal,
                               const std::vector<std::string>& files, const std::string& message,
                               bool commit, const std::optional<std::string>& historyID,
                               bool guarded) {
    std::map<std::string, FileStore::WritePrecondition> preconditions;
    std::map<std::string, std::string> expected;
    std::optional<FileStore::SourceTopology> topology;
    if (guarded) {
        const Json* rows =
            journal.contains("writePreconditions") ? &journal["writePreconditions"] : nullptr;
        const Json* digests =
            journal.contains("writeExpectedSHA256") ? &journal["writeExpectedSHA256"] : nullptr;
        if (!rows || !rows->is_object() || rows->empty() || !digests || !digests->is_object() ||
            digests->size() != std::set<std::string>(files.begin(), files.end()).size()) {
            return refused(files, "invalid guarded write journal");
        }
        for (const std::string& file : files) {
            if (!digests->contains(file) || !isLowerHex64(digests->at(file))) {
                return refused(files, "invalid guarded write journal");
            }
            expected[file] = digests->at(file).get<std::string>();
        }
        for (const auto& item : rows->items()) {
            if (!item.value().is_object() || !FileStore::isSafeRelativePath(item.key())) {
                return refused(files, "invalid guarded write journal");
            }
        }
        for (const auto& item : rows->items()) {
            auto decoded = FileStore::decodeWritePrecondition(item.value());
            if (!decoded) return refused(files, "invalid guarded write precondition");
            preconditions[item.key()] = *decoded;
        }
        const bool hasRequired = journal.contains("sourceTopologyRequired");
        const bool hasTopology = journal.contains("sourceTopology");
        if (hasRequired && !(journal["sourceTopologyRequired"].is_boolean() &&
                             journal["sourceTopologyRequired"].get<bool>())) {
            return refused(files, "invalid source topology requirement");
        }
        if (hasTopology && journal["sourceTopology"].is_object() && !hasRequired) {
            return refused(files, "invalid source topology requirement");
        }
        if (hasTopology || hasRequired) {
            if (!hasTopology) return refused(files, "invalid source topology claim");
            const Json& claim = journal["sourceTopology"];
            bool strings = claim.is_object();
            if (strings) {
                for (const auto& item : claim.items())
                    strings = strings && item.value().is_string();
            }
            if (!strings) return refused(files, "invalid source topology claim");
            topology = FileStore::decodeSourceTopology(claim);
            if (!topology) return refused(files, "invalid source topology claim");
            auto winner = preconditions.find(topology->winner);
            if (winner == preconditions.end() || !winner->second.isExact()) {
                return refused(files, "incoherent source topology claim");
            }
        }
    }

    std::set<std::string> consumed;
    auto staged = [&](const std::string& file) { return deckPath + "/" + file + ".tmp-write"; };
    auto destination = [&](const std::string& file) { return deckPath + "/" + file; };
    auto holdsExpected = [&](const std::string& file) {
        auto id = FileStore::stableRegularIdentity(destination(file), std::nullopt);
        return id && id->sha256 == expected.at(file);
    };
    if (guarded) {
        for (const std::string& file : files) {
            switch (FileStore::preparedFileKind(staged(file))) {
                case FileKind::missing:
                    consumed.insert(file);
                    break;
                case FileKind::regular: {
                    auto id = FileStore::stableRegularIdentity(staged(file), std::nullopt);
                    if (!id || id->sha256 != expected.at(file)) {
                        return refused(files, "guarded transaction recovery blocked");
                    }
                    break;
                }
                case FileKind::other:
                    return refused(files, "guarded transaction recovery blocked");
            }
        }
        if (!FileStore::writePreconditionsMatch(deckPath, preconditions, topology, expected,
                                                consumed)) {
            return refused(files, "guarded transaction recovery blocked");
        }
        for (const std::string& file : consumed) {
            if (!holdsExpected(file)) return refused(files, "guarded transaction recovery blocked");
        }
    }

    bool stopped = false;
    for (const std::string& file : files) {
        if (FileStore::preparedFileKind(staged(file)) != FileKind::regular) continue;
        if (guarded && !FileStore::writePreconditionsMatch(deckPath, preconditions, topology,
                                                           expected, consumed)) {
            return refused(files, "guarded transaction recovery blocked");
        }
        if (FileStore::land(deckPath, file)) {
            stopped = true;
            break;
        }
        consumed.insert(file);
        if (guarded && !holdsExpected(file)) {
            stopped = true;
            break;
        }
    }
    bool leftovers = false;
    for (const std::string& file : files) {
        if (FileStore::preparedFileKind(staged(file)) != FileKind::missing) leftovers = true;
    }
    if (guarded) {
        const std::set<std::string> all(files.begin(), files.end());
        bool ok =
            !stopped && !leftovers &&
            FileStore::writePreconditionsMatch(deckPath, preconditions, topology, expected, all);
        for (const std::string& file : files)
            ok = ok && holdsExpected(file);
        if (!ok) return refused(files, "transaction recovery blocked");
        return FileStore::finishRecoveredTransaction(deckPath, files, message, commit, historyID,
                                                     expected, {});
    }
    if (stopped || leftovers) return refused(files, "transaction recovery blocked");
    return FileStore::finishRecoveredTransaction(deckPath, files, message, commit, historyID, {},
                                                 {});
}

}  // namespace

bool FileStore::isLandableLegacyTarget(std::string_view path) {
    if (!FileStore::isSafeMutationTarget(path)) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view piece = path.substr(start, slash - start);
        if (piece.size() == 4 && piece[0] == '.' && (piece[1] | 0x20) == 'g' &&
            (piece[2] | 0x20) == 'i' && (piece[3] | 0x20) == 't') {
            return false;
        }
        start = slash + 1;
    }
    return true;
}

bool FileStore::recover(const std::string& deckPath) {
    std::lock_guard hold(FileStore::storeLock());
    if (!DeckVolumeSupport::canSave(deckPath)) return false;
    auto authority = MutationRootAuthority::bind(deckPath, std::nullopt);
    if (!authority) return false;
    return recoverTransactionLocked(deckPath, std::nullopt, authority).found;
}

FileStore::RecoveryOutcome FileStore::recoverTransaction(
    const std::string& deckPath, const std::optional<std::string>& preparedRecoveryPrecondition,
    std::optional<StableRootIdentity> expectedRoot) {
    std::lock_guard hold(FileStore::storeLock());
    if (!DeckVolumeSupport::canSave(deckPath)) return {false, true, {}, std::nullopt};
    auto authority = MutationRootAuthority::bind(deckPath, expectedRoot);
    if (!authority) return {false, false, {}, "mutation root authority changed"};
    return recoverTransactionLocked(deckPath, preparedRecoveryPrecondition, authority);
}

FileStore::RecoveryOutcome FileStore::recoverTransactionLocked(
    const std::string& deckPath, const std::optional<std::string>& preparedRecoveryPrecondition,
    const std::shared_ptr<const MutationRootAuthority>& authority) {
    FileStore::storeLock().assertHeld();
    if (FileStore::pendingWebHistoryTransaction(deckPath)) {
        return refused({}, "web whole-deck history awaits recovery");
    }
    if (!authority) return {false, false, {}, "mutation root authority changed"};
    auto session = FileStore::openMutationDirectorySession(deckPath, authority->root(), {}, {},
                                                           authority.get());
    if (!session) return {false, false, {}, "mutation root authority changed"};
    const std::string journalLeaf(journalName);

    if (FileStore::mutationFileKind(journalLeaf, *session) == FileKind::missing) {
        FileStore::reportPendingHistoryFailures(
            FileStore::retryPendingHistoryLocked(deckPath, authority.get(), false));
        if (FileStore::pendingHistoryRootStillBound(deckPath, authority->descriptor(),
                                                    authority->root())) {
            return {false, true, {}, std::nullopt};
        }
        return {false, false, {}, "mutation root authority changed during history retry"};
    }

    auto bytes =
        FileStore::mutationRegularData(journalLeaf, MaximumCount{maximumSnapshotBytes}, *session);
    if (!bytes) return refused({}, "invalid journal");
    auto parsed = platform::parseJson(*bytes);
    if (!parsed || !parsed->is_object()) return refused({}, "invalid journal");
    const Json& journal = *parsed;

    std::vector<std::string> files;
    {
        const Json* list = journal.contains("files") ? &journal["files"] : nullptr;
        if (!list || !list->is_array() || list->empty())
            return refused({}, "invalid journal path set");
        std::set<std::string> seen;
        for (const Json& item : *list) {
            if (!item.is_string()) return refused({}, "invalid journal path set");
            std::string file = item.get<std::string>();
            if (!FileStore::isSafeRelativePath(file) || !seen.insert(file).second) {
                return refused({}, "invalid journal path set");
            }
            files.push_back(std::move(file));
        }
    }
    std::string message = "dudodozo: write";
    bool commit = true;
    std::optional<std::string> historyID;
    if (journal.contains("message") && journal["message"].is_string()) {
        message = journal["message"].get<std::string>();
    }
    if (journal.contains("commit") && journal["commit"].is_boolean()) {
        commit = journal["commit"].get<bool>();
    }
    if (journal.contains("historyID") && journal["historyID"].is_string()) {
        historyID = journal["historyID"].get<std::string>();
    }
    std::optional<std::int64_t> version;
    if (journal.contains("version") && journal["version"].is_number_integer()) {
        version = journal["version"].get<std::int64_t>();
    }

    if (version == 5) {
        auto decoded = FileStore::decodeMutationJournal(journal, files, authority);
        if (!decoded) return refused(files, "invalid mutation journal");
        return recoverMutationJournal(deckPath, *decoded);
    }
    if (version && *version != 2 && *version != 3 && *version != 4) {
        return refused(files, "invalid journal version");
    }
    // The older forms carry no authorization of their own: land nothing outside the deck's
    // content.
    for (const std::string& file : files) {
        if (!isLandableLegacyTarget(file)) return refused({}, "invalid journal path set");
    }
    const bool preparedKeys = journal.contains("prepared") || journal.contains("expectedSHA256");
    if (version == 2 || version == 3) {
        return FileStore::recoverPreparedJournal(deckPath, journal, *bytes, files, message, commit,
                                                 historyID, static_cast<int>(*version),
                                                 preparedRecoveryPrecondition, authority, *session);
    }
    if (preparedKeys) return refused(files, "invalid prepared journal");
    return recoverWriteJournal(deckPath, journal, files, message, commit, historyID, version == 4);
}

}  // namespace dudodozo

// The sections of recoverMutationJournal.
namespace dudodozo::FileStore {
namespace {

RecoveryOutcome settledWithoutPaths() {
    return {true, true, {}, std::nullopt};
}

// The phases that need no landing: a staging abort, or the clean-up of a secured ending
// (canceled, superseded, history secured). None for "prepared".
std::optional<RecoveryOutcome> recoverWithoutLanding(const std::string& deckPath,
                                                     const MutationJournal& journal,
                                                     const std::vector<std::string>& paths) {
    const std::string& phase = journal.phase;
    if (phase == phaseStaging || phase == phaseStagingAborted) {
        if (secureStagingAbort(deckPath, journal)) return settledWithoutPaths();
        return refused({}, "staging mutation cleanup blocked");
    }
    if (phase == phaseCancelSecured) {
        if (cleanupSecuredCanceledMutation(deckPath, journal)) return settledWithoutPaths();
        return refused({}, "canceled mutation cleanup blocked");
    }
    if (phase == phaseSupersededSecured || phase == phaseMovedSupersededSecured) {
        if (cleanupSecuredSupersededMutation(deckPath, journal)) return settledWithoutPaths();
        return refused({}, "superseded mutation cleanup blocked");
    }
    if (phase == phaseHistorySecured) {
        auto terminal = ensureTerminalOperationHandoff(deckPath, journal, Terminal::completion);
        if (!terminal) return refused(paths, "secured mutation cleanup blocked");
        if (!cleanupMutationEvidence(deckPath, *terminal, true)) {
            return refused(paths, "secured mutation cleanup blocked");
        }
        if (!removeExactMutationJournal(deckPath, *terminal)) {
            return refused(paths, "transaction journal remains");
        }
        reportPendingHistoryFailures(
            retryPendingHistoryLocked(deckPath, journal.authority.get(), false));
        if (!mutationJournalRootStillBound(deckPath, journal)) {
            return refused(paths, "mutation root authority changed during history retry");
        }
        return RecoveryOutcome{true, true, paths, std::nullopt};
    }
    return std::nullopt;
}

// What an interrupted landing left, entry by entry.
struct LandingSurvey {
    std::set<std::string> consumed;   // landed, overtaken ones included
    std::set<std::string> overtaken;  // replaced by another writer after landing
    bool occupied = false;            // an expected-absent target is occupied
    bool unexpected = false;          // a state no landing can leave
};

std::expected<LandingSurvey, RecoveryOutcome> surveyInterruptedLanding(
    const std::string& deckPath, const MutationJournal& journal,
    const std::vector<std::string>& paths) {
    auto session = openJournalSession(deckPath, journal);
    if (!session) return std::unexpected(refused(paths, "mutation directory authority changed"));
    LandingSurvey survey;
    for (const auto& entry : journal.entries) {
        switch (mutationTopologyState(*session, entry)) {
            case State::consumed:
                survey.consumed.insert(entry.path);
                break;
            case State::overtakenAfterMovement:
                survey.consumed.insert(entry.path);
                survey.overtaken.insert(entry.path);
                break;
            case State::expectedAbsentOccupied:
                survey.occupied = true;
                break;
            case State::exactSupersededBeforeMovement:
            case State::exactSupersededAfterMovement:
            case State::invalid:
                survey.unexpected = true;
                break;
            case State::unconsumed:
            case State::exactPredecessorDisplaced:
                break;
        }
    }
    if (!mutationDescriptorTreeStillBound(deckPath, *session)) {
        return std::unexpected(refused(paths, "mutation directory authority changed"));
    }
    return survey;
}

// Lands every entry the survey did not find consumed, while the deck still fits the journal.
// Answers the overtaken paths, or the outcome to answer (a secured cancellation, or blocked).
std::expected<std::set<std::string>, RecoveryOutcome> finishInterruptedLanding(
    const std::string& deckPath, const MutationJournal& journal, LandingSurvey survey,
    const RecoveryOutcome& blocked) {
    std::set<std::string>& consumed = survey.consumed;
    std::set<std::string>& overtaken = survey.overtaken;
    auto refreshTopology = [&]() -> bool {
        if (mutationTopologyMatches(deckPath, journal, consumed, overtaken)) return true;
        auto refreshed = refreshedOvertakenMutationPaths(deckPath, journal, consumed, overtaken);
        if (!refreshed) return false;
        overtaken = std::move(*refreshed);
        return true;
    };
    if (!refreshTopology()) return std::unexpected(blocked);
    for (const auto& entry : journal.entries) {
        if (consumed.contains(entry.path)) continue;
        if (!refreshTopology()) return std::unexpected(blocked);
        auto landed = landMutationEntry(deckPath, journal, entry);
        if (landed.kind == MutationLandingResult::Kind::landed) {
            consumed.insert(entry.path);
            if (!mutationTopologyMatches(deckPath, journal, consumed, overtaken)) {
                return std::unexpected(blocked);
            }
            continue;
        }
        if (landed.kind == MutationLandingResult::Kind::expectedAbsentOccupied &&
            consumed.empty() && secureCanceledMutation(deckPath, journal)) {
            return std::unexpected(settledWithoutPaths());
        }
        return std::unexpected(blocked);
    }
    if (consumed.size() != journal.entries.size() || !refreshTopology()) {
        return std::unexpected(blocked);
    }
    return std::move(overtaken);
}

// History for a landing recovery finished (content changed when any path was overtaken), then
// the journal's retirement.
RecoveryOutcome recordRecoveredMutationHistory(const std::string& deckPath,
                                               const MutationJournal& journal,
                                               const std::vector<std::string>& paths,
                                               const std::set<std::string>& overtaken) {
    std::map<std::string, std::string> expected;
    for (const auto& entry : journal.entries)
        expected[entry.path] = entry.expectedSHA256;
    if (!mutationJournalRootStillBound(deckPath, journal)) {
        return refused(paths, "mutation root authority changed before history");
    }
    auto history = finishHistory(deckPath, paths, journal.message + " (recovered transaction)",
                                 journal.commit, journal.historyID, expected,
                                 journal.authority.get(), &journal.directories, !overtaken.empty());
    if (!mutationJournalRootStillBound(deckPath, journal)) {
        return refused(paths, "mutation root authority changed after history");
    }
    retireMutationIfHistorySecured(deckPath, journal, history);
    if (!mutationJournalRootStillBound(deckPath, journal)) {
        return refused(paths, "mutation root authority changed after history");
    }
    if (mutationJournalIsMissing(deckPath, journal)) return {true, true, paths, std::nullopt};
    return refused(paths, "transaction journal remains");
}

}  // namespace

RecoveryOutcome recoverMutationJournal(const std::string& deckPath,
                                       const MutationJournal& journal) {
    storeLock().assertHeld();
    std::vector<std::string> paths;
    for (const auto& e : journal.entries)
        paths.push_back(e.path);
    const RecoveryOutcome blocked = refused(paths, "mutation transaction recovery blocked");
    if (!mutationJournalRootStillBound(deckPath, journal)) {
        return refused(paths, "mutation root identity changed");
    }
    const std::string& phase = journal.phase;
    if (phase == phaseStaging || phase == phaseStagingAborted || phase == phasePrepared) {
        const bool authorized =
            !journal.operationHandoff ||
            (journal.authority &&
             operationHandoffIsAuthorized(journal.operationHandoff, deckPath, *journal.authority));
        if (!authorized) return refused(paths, "operation handoff authority changed");
    }
    if (auto settled = recoverWithoutLanding(deckPath, journal, paths)) return *settled;

    // "prepared": landing was interrupted.
    auto survey = surveyInterruptedLanding(deckPath, journal, paths);
    if (!survey) return survey.error();
    if (secureSupersededMutation(deckPath, journal)) return settledWithoutPaths();
    if (survey->unexpected) {
        restoreUnexpectedMutationTombstones(deckPath, journal);
        return blocked;
    }
    if (survey->occupied) {
        if (survey->consumed.empty() && secureCanceledMutation(deckPath, journal)) {
            return settledWithoutPaths();
        }
        return refused(paths, "expected-absent destination exists");
    }
    auto overtaken = finishInterruptedLanding(deckPath, journal, std::move(*survey), blocked);
    if (!overtaken) return overtaken.error();
    return recordRecoveredMutationHistory(deckPath, journal, paths, *overtaken);
}

}  // namespace dudodozo::FileStore

namespace dudodozo {

FileStore::AuthorityPresence FileStore::mutationJournalStatus(
    const std::string& deckPath, std::optional<StableRootIdentity> expectedRoot) {
    std::lock_guard hold(FileStore::storeLock());
    auto authority = MutationRootAuthority::bind(deckPath, expectedRoot);
    if (!authority) return AuthorityPresence::unsafe;
    auto rootBound = [&] {
        return FileStore::pendingHistoryRootStillBound(deckPath, authority->descriptor(),
                                                       authority->root());
    };
    const std::string name(journalName);
    auto status = fs::statAt(authority->descriptor(), name);
    if (!status) {
        if (status.error().code == ENOENT) {
            return rootBound() ? AuthorityPresence::absent : AuthorityPresence::unsafe;
        }
        return AuthorityPresence::unsafe;
    }
    if (!status->isRegular()) return AuthorityPresence::unsafe;
    auto fd = fs::openAt(authority->descriptor(), name, O_RDONLY);
    if (!fd) return AuthorityPresence::unsafe;
    auto opened = fs::fstat(fd->get());
    if (!opened || !FileStore::sameStableRegularStat(*status, *opened) || !rootBound()) {
        return AuthorityPresence::unsafe;
    }
    return AuthorityPresence::present;
}

FileStore::RecoveryOutcome FileStore::finishRecoveredTransaction(
    const std::string& deckPath, const std::vector<std::string>& files, const std::string& message,
    bool commit, const std::optional<std::string>& historyID,
    const std::map<std::string, std::string>& expectedSHA256,
    const std::map<std::string, Json>& backupRows) {
    FileStore::storeLock().assertHeld();
    std::vector<std::string> present;
    for (const std::string& file : files) {
        if (FileStore::preparedFileKind(deckPath + "/" + file) != FileKind::missing) {
            present.push_back(file);
        }
    }
    if (!settleJournalHistory(deckPath, present, message + " (recovered transaction)", commit,
                              historyID, expectedSHA256)) {
        return refused(files, "transaction journal remains");
    }
    FileStore::retirePreparedBackups(deckPath, backupRows);
    return {true, true, files, std::nullopt};
}

bool FileStore::settleJournalHistory(const std::string& deckPath,
                                     const std::vector<std::string>& files,
                                     const std::string& message, bool commit,
                                     const std::optional<std::string>& historyID,
                                     const std::map<std::string, std::string>& expectedSHA256) {
    FileStore::storeLock().assertHeld();
    // Without an identifier no history is owed, so a content change since the journal was
    // published must not keep it (and every later write of the deck) waiting for an identifier
    // it can never get.
    HistoryAttempt history;
    history.state = HistoryState::disabled;
    if (historyID) {
        history = FileStore::finishHistory(deckPath, files, message, commit, historyID,
                                           expectedSHA256, nullptr, nullptr, false);
    }
    const std::string journalPath = deckPath + "/" + std::string(journalName);
    if (history.secured()) (void)fs::unlinkAt(AT_FDCWD, journalPath);
    return FileStore::preparedFileKind(journalPath) == FileKind::missing;
}

}  // namespace dudodozo

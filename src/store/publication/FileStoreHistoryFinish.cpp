#include <algorithm>
#include <mutex>
#include <set>

#include "platform/DateFormat.h"
#include "platform/HexText.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/publication/FileStoreExactHistory.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStoreHistoryFinish.h"
#include "store/publication/FileStorePendingRecords.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreMutate.h"
#include "store/transaction/FileStorePendingHistory.h"
#include "store/transaction/FileStoreRecovery.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {
namespace {

using Record = FileStore::PendingHistory;
using Attempt = FileStore::HistoryAttempt;
using Authority = FileStore::MutationRootAuthority;
using Outcome = FileStore::Outcome;
using State = FileStore::HistoryState;

constexpr const char* kContentChangedMessage =
    "transaction paths changed before history could record them";

bool holds(const std::string& deckPath, const Authority* authority) {
    return authority == nullptr || (authority->deckPath() == deckPath &&
                                    FileStore::pendingHistoryRootStillBound(
                                        deckPath, authority->descriptor(), authority->root()));
}

bool validDigest(const std::string& digest) {
    return digest == "missing" || FileStore::isLowerHexDigest(digest);
}

Attempt failed(std::string code, std::string message, std::optional<std::string> receipt = {},
               bool persisted = false) {
    Attempt attempt;
    attempt.state = State::failed;
    attempt.failure = FileStore::HistoryFailure{std::move(code), std::move(message),
                                                std::move(receipt), std::nullopt};
    attempt.pendingPersisted = persisted;
    return attempt;
}

// The root failure, naming the record only when one is durably on disk.
Attempt rootChanged(const std::string& id, bool persisted) {
    return failed("root-authority-changed", "deck root changed during exact history",
                  persisted ? std::optional(id) : std::nullopt, persisted);
}

Record baseRecord(const std::string& id, const std::string& message,
                  const std::vector<std::string>& paths,
                  const std::map<std::string, std::string>& expected) {
    Record record;
    record.version = 1;
    record.id = id;
    record.message = message;
    record.paths = paths;
    record.expectedSHA256 = expected;
    record.createdAt = platform::DateFormat::iso8601(std::chrono::system_clock::now());
    return record;
}

Record contentChangedRecord(Record record) {
    record.movementComplete.reset();
    record.state = "failed";
    record.failureCode = "content-changed";
    record.failureMessage = kContentChangedMessage;
    return record;
}

Outcome refusedOutcome(std::string error, std::string reason) {
    Outcome outcome;
    outcome.error = std::move(error);
    outcome.source = FileStore::SourceState::refused;
    outcome.history = State::disabled;
    outcome.historyReason = std::move(reason);
    return outcome;
}

Outcome recordAfterRecovery(const std::string& deckPath, std::vector<std::string> paths,
                            const std::string& message, bool commit, const std::string& receiptID,
                            const std::map<std::string, std::string>& expected,
                            const Authority* authority,
                            const FileStore::RecoveryOutcome& recovery) {
    if (!recovery.completed) {
        Outcome outcome;
        outcome.source = FileStore::SourceState::saved;
        outcome.history = State::pending;
        outcome.historyReason = "transaction-recovery";
        return outcome;
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    auto attempt = FileStore::finishHistory(deckPath, paths, message, commit, receiptID, expected,
                                            authority, nullptr, false);
    return attempt.savedOutcome(std::move(paths));
}

}  // namespace

FileStore::HistoryAttempt FileStore::finishHistory(
    const std::string& deckPath, const std::vector<std::string>& unsortedPaths,
    const std::string& message, bool commit, const std::optional<std::string>& id,
    const std::map<std::string, std::string>& expectedSHA256,
    const MutationRootAuthority* authority,
    const std::map<std::string, StableRootIdentity>* directories, bool forceContentChanged) {
    FileStore::storeLock().assertHeld();
    const std::string receipt = id.value_or("");
    if (!holds(deckPath, authority)) return rootChanged(receipt, false);
    std::vector<std::string> paths = unsortedPaths;
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::map<std::string, std::string> expected =
        expectedSHA256.empty() && !paths.empty()
            ? FileStore::expectedHashes(deckPath, paths, authority, directories)
            : expectedSHA256;
    if (!holds(deckPath, authority)) return rootChanged(receipt, false);

    bool intentValid = expected.size() == paths.size();
    for (const auto& path : paths) {
        auto found = expected.find(path);
        intentValid = intentValid && found != expected.end() && validDigest(found->second);
    }
    if (!intentValid) return failed("history-intent-invalid", "exact history intent is invalid");

    const bool canonical = id && FileStore::validMutationTransactionID(*id);
    auto current = [&] {
        return FileStore::expectedHashes(deckPath, paths, authority, directories);
    };
    auto answerContentChanged = [&](const Record& record, bool alreadyPersisted) -> Attempt {
        bool persisted = alreadyPersisted;
        persisted = FileStore::writePendingHistory(deckPath, record, authority) || persisted;
        if (!holds(deckPath, authority)) return rootChanged(receipt, persisted);
        return failed("content-changed", kContentChangedMessage,
                      persisted ? std::optional(receipt) : std::nullopt, persisted);
    };
    if (forceContentChanged || (!paths.empty() && current() != expected)) {
        if (!canonical) {
            return failed("history-id-missing",
                          "exact history requires the operation correlation id");
        }
        if (!holds(deckPath, authority)) return rootChanged(receipt, false);
        return answerContentChanged(
            contentChangedRecord(baseRecord(receipt, message, paths, expected)), false);
    }

    if (auto reason = FileStore::historyDisabledReason(deckPath, commit, authority)) {
        if (!holds(deckPath, authority)) return rootChanged(receipt, false);
        Attempt attempt;
        attempt.state = State::disabled;
        attempt.reason = *reason;
        return attempt;
    }
    if (paths.empty()) {
        if (!holds(deckPath, authority)) return rootChanged(receipt, false);
        Attempt attempt;
        attempt.state = State::recorded;
        attempt.committed = true;
        attempt.recordedHead = FileStore::currentHistoryHead(deckPath, authority);
        return attempt;
    }
    if (!canonical) {
        return failed("history-id-missing", "exact history requires the operation correlation id");
    }

    std::optional<std::vector<std::string>> exclusions;
    if (FileStore::isPreparedExportHistoryMessage(message)) {
        auto classified =
            FileStore::preparedExportExcludedPaths(deckPath, paths, {}, authority, directories);
        using Kind = FileStore::PreparedExportExclusionClassification::Kind;
        if (classified.kind == Kind::gitFailed) {
            return failed("git-check-ignore",
                          classified.operation +
                              " failed for eligible export history path: " + classified.path +
                              " (status " + std::to_string(classified.status) + ")");
        }
        if (classified.kind == Kind::rootChanged) return rootChanged(receipt, false);
        exclusions = classified.excluded;
    }
    if (current() != expected) {
        if (!holds(deckPath, authority)) return rootChanged(receipt, false);
        return answerContentChanged(
            contentChangedRecord(baseRecord(receipt, message, paths, expected)), false);
    }

    Record pending = baseRecord(receipt, message, paths, expected);
    pending.excludedPaths = exclusions;
    pending.movementComplete = true;
    pending.state = "pending";
    bool persisted = FileStore::writePendingHistory(deckPath, pending, authority);
    if (!holds(deckPath, authority)) return rootChanged(receipt, persisted);
    if (exclusions && !persisted) {
        return failed("history-receipt", "prepared export exclusions could not be persisted");
    }

    if (FileStore::currentBytesMatchHistorySafely(deckPath, pending, authority, nullptr) != true) {
        if (!holds(deckPath, authority))
            return failed("root-authority-changed", "deck root changed during exact history");
        Record changed = contentChangedRecord(pending);
        changed.excludedPaths = exclusions;
        return answerContentChanged(changed, persisted);
    }

    std::unique_ptr<MutationDirectorySession> session;
    if (authority != nullptr) {
        session = FileStore::openHistoryDirectorySession(
            deckPath, FileStore::historyEligiblePaths(pending), *authority, directories);
        if (!session) return rootChanged(receipt, persisted);
    }
    auto committed = FileStore::commitPaths(deckPath, pending, message, authority, session.get());
    if (committed.code == "root-authority-changed" || !holds(deckPath, authority)) {
        return rootChanged(receipt, persisted);
    }
    if (committed.ok) {
        auto head =
            committed.head ? committed.head : FileStore::currentHistoryHead(deckPath, authority);
        if (persisted) FileStore::removePendingHistory(deckPath, receipt, authority);
        FileStore::removeCoveredPendingHistory(deckPath, authority);
        if (!holds(deckPath, authority)) return rootChanged(receipt, persisted);
        Attempt attempt;
        attempt.state = State::recorded;
        attempt.committed = true;
        attempt.recordedHead = head;
        attempt.pendingPersisted = persisted;
        return attempt;
    }
    Record commitFailed = pending;
    commitFailed.state = "failed";
    commitFailed.failureCode = committed.code.value_or("git-failed");
    commitFailed.failureMessage = committed.message.value_or("git history failed");
    persisted = FileStore::writePendingHistory(deckPath, commitFailed, authority) || persisted;
    if (!holds(deckPath, authority)) return rootChanged(receipt, persisted);
    return failed(*commitFailed.failureCode, *commitFailed.failureMessage,
                  persisted ? std::optional(receipt) : std::nullopt, persisted);
}

FileStore::Outcome FileStore::record(const std::string& deckPath,
                                     const std::vector<std::string>& paths,
                                     const std::string& message, bool commit,
                                     const std::string& receiptID) {
    std::lock_guard hold(FileStore::storeLock());
    if (!DeckVolumeSupport::canSave(deckPath)) {
        DeckVolumeSupport::reportRefusal(deckPath);
        return refusedOutcome(std::string(FileStore::volumeRefusal), "source-refused");
    }
    auto recovery = FileStore::recoverTransaction(deckPath, std::nullopt, std::nullopt);
    return recordAfterRecovery(deckPath, paths, message, commit, receiptID, {}, nullptr, recovery);
}

FileStore::Outcome FileStore::record(const std::string& deckPath,
                                     const std::vector<std::string>& paths,
                                     const std::string& message, bool commit,
                                     const std::string& receiptID,
                                     const std::map<std::string, std::string>& expectedSHA256,
                                     std::uint64_t expectedRootDevice,
                                     std::uint64_t expectedRootInode) {
    std::lock_guard hold(FileStore::storeLock());
    if (!DeckVolumeSupport::canSave(deckPath)) {
        DeckVolumeSupport::reportRefusal(deckPath);
        return refusedOutcome(std::string(FileStore::volumeRefusal), "source-refused");
    }
    auto authority = MutationRootAuthority::bind(
        deckPath, StableRootIdentity{expectedRootDevice, expectedRootInode});
    if (!authority) return refusedOutcome("mutation root authority changed", "source-refused");
    auto recovery = FileStore::recoverTransactionLocked(deckPath, std::nullopt, authority);
    return recordAfterRecovery(deckPath, paths, message, commit, receiptID, expectedSHA256,
                               authority.get(), recovery);
}

bool FileStore::isWebLLMSendDependency(std::string_view path) {
    if (!FileStore::isSafeRelativePath(path)) return false;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        parts.push_back(
            path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (auto part : parts) {
        if (part.starts_with(".")) return false;
    }
    if (parts.size() == 1) {
        std::string_view name = parts[0];
        if (name == "deck.config.json" || name == "deck-langs.json") return true;
        if (name.starts_with("deck") && name.ends_with(".html")) return true;
        if (name.starts_with("presenter-notes-") && name.ends_with(".md")) return true;
        if (name.ends_with(".css")) return true;
        return false;
    }
    if (parts[0] == "assets" || parts[0] == "looks") return true;
    if (parts.size() == 2 && parts[0] == "markup") {
        std::string_view leaf = parts[1];
        auto dot = leaf.find('.');
        if (dot != 64) return false;
        std::string_view extension = leaf.substr(65);
        if (extension != "json" && extension != "png") return false;
        return platform::isHexText(leaf.substr(0, 64), 64);
    }
    return false;
}

}  // namespace dudodozo

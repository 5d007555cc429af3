#include <cerrno>
#include <set>

#include "platform/Fs.h"
#include "store/publication/FileStoreExactHistory.h"
#include "store/publication/FileStoreGit.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStorePendingRecords.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreGitPolicy.h"
#include "store/transaction/FileStorePendingHistory.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using FileKind = FileStore::PreparedFileKind;

namespace {

constexpr const char* kContentChanged = "content-changed";
constexpr const char* kContentChangedMessage =
    "pending paths changed before history could record them";

}  // namespace

std::vector<FileStore::HistoryFailure> FileStore::retryPendingHistoryLocked(
    const std::string& deckPath, const MutationRootAuthority* authority, bool explicitRetry) {
    FileStore::storeLock().assertHeld();
    auto inventory = FileStore::pendingHistoryRecords(deckPath, authority);
    if (inventory.unsafe) return inventory.failures;
    std::vector<HistoryFailure> failures = inventory.failures;
    if (FileStore::historyUndoOnly()) return failures;

    std::optional<StableRootIdentity> root;
    if (authority) root = authority->root();
    auto enabled = FileStore::gitUseEnabled(deckPath, root);
    if (!enabled || !*enabled) return failures;
    if (!FileStore::promptFreeGit()) return failures;

    for (const auto& record : inventory.records) {
        auto failure = [&](std::string code, std::string message) {
            failures.push_back({std::move(code), std::move(message), record.id, std::nullopt});
        };
        if (record.state == "failed" && record.failureCode == kContentChanged) {
            (void)FileStore::archiveContentChangedHistory(deckPath, record, authority);
            failure(kContentChanged, record.failureMessage.value_or(kContentChangedMessage));
            continue;
        }
        const auto eligible = FileStore::historyEligiblePaths(record);
        bool expectsMissing = false;
        for (const auto& path : eligible) {
            auto found = record.expectedSHA256.find(path);
            if (found != record.expectedSHA256.end() && found->second == "missing") {
                expectsMissing = true;
            }
        }
        const bool unclassifiedExport =
            !record.excludedPaths && FileStore::isPreparedExportHistoryMessage(record.message);
        if (!unclassifiedExport && !expectsMissing &&
            FileStore::historyCoversExpected(deckPath, record, authority)) {
            FileStore::removePendingHistory(deckPath, record.id, authority);
            continue;
        }
        auto ready = FileStore::historyRecordReadyForProofs(deckPath, record, authority);
        if (!ready.record) {
            if (ready.failure) failures.push_back(*ready.failure);
            continue;
        }
        if (ready.record->excludedPaths != record.excludedPaths &&
            FileStore::eligibleHistoryIsCoveredByHEAD(deckPath, *ready.record, authority)) {
            FileStore::removePendingHistory(deckPath, record.id, authority);
            continue;
        }
        std::unique_ptr<MutationDirectorySession> session;
        if (authority) {
            session = FileStore::openHistoryDirectorySession(
                deckPath, FileStore::historyEligiblePaths(*ready.record), *authority, nullptr);
            if (!session) {
                failure("root-authority-changed", "history path ancestry could not be verified");
                continue;
            }
        }
        auto matches = FileStore::currentBytesMatchHistorySafely(deckPath, *ready.record, authority,
                                                                 session.get());
        if (!matches) {
            failure("root-authority-changed", "history path ancestry could not be verified");
            continue;
        }
        if (!*matches) {
            auto changed = *ready.record;
            changed.state = "failed";
            changed.failureCode = kContentChanged;
            changed.failureMessage = kContentChangedMessage;
            if (FileStore::writePendingHistory(deckPath, changed, authority)) {
                (void)FileStore::archiveContentChangedHistory(deckPath, changed, authority);
            }
            failure(kContentChanged, kContentChangedMessage);
            continue;
        }
        if (ready.record->failureCode == "git-history" && !explicitRetry) {
            failure("git-history", ready.record->failureMessage.value_or(
                                       "HEAD does not match exact history intent"));
            continue;
        }
        auto committed = FileStore::commitPaths(deckPath, *ready.record, ready.record->message,
                                                authority, session.get());
        if (committed.ok) {
            FileStore::removePendingHistory(deckPath, record.id, authority);
            continue;
        }
        const std::string code = committed.code.value_or("git-failed");
        const std::string message = committed.message.value_or("git history failed");
        if (!(record.state == "failed" && record.failureCode == code &&
              record.failureMessage == message)) {
            auto marked = *ready.record;
            marked.state = "failed";
            marked.failureCode = code;
            marked.failureMessage = message;
            (void)FileStore::writePendingHistory(deckPath, marked, authority);
        }
        failure(code, message);
    }
    return failures;
}

std::vector<FileStore::HistoryFailure> FileStore::retryPendingHistory(const std::string& deckPath,
                                                                      bool explicitRetry) {
    std::lock_guard hold(FileStore::storeLock());
    return retryPendingHistoryLocked(deckPath, nullptr, explicitRetry);
}

std::optional<std::size_t> FileStore::pendingHistoryCount(const std::string& deckPath) {
    std::lock_guard hold(FileStore::storeLock());
    auto inventory = FileStore::pendingHistoryRecords(deckPath, nullptr);
    if (inventory.unsafe || !inventory.failures.empty()) return std::nullopt;
    return inventory.records.size();
}

std::map<std::string, std::string> FileStore::expectedHashes(
    const std::string& deckPath, const std::vector<std::string>& paths,
    const MutationRootAuthority* authority,
    const std::map<std::string, StableRootIdentity>* directories) {
    const std::set<std::string> distinct(paths.begin(), paths.end());
    std::map<std::string, std::string> out;
    if (authority) {
        auto session =
            FileStore::openHistoryDirectorySession(deckPath, paths, *authority, directories);
        if (!session || !FileStore::historyDirectorySessionStillBound(deckPath, *session))
            return {};
        for (const std::string& path : distinct) {
            switch (FileStore::historyFileKind(path, *session)) {
                case FileKind::missing:
                    out[path] = "missing";
                    break;
                case FileKind::regular: {
                    auto identity = FileStore::stableMutationRegularIdentity(path, *session);
                    if (!identity) return {};
                    out[path] = identity->sha256;
                    break;
                }
                case FileKind::other:
                    return {};
            }
        }
        if (!FileStore::historyDirectorySessionStillBound(deckPath, *session)) return {};
        return out;
    }
    for (const std::string& path : distinct) {
        const std::string full = deckPath + "/" + path;
        if (auto digest = FileStore::streamingSHA256(full)) {
            out[path] = *digest;
            continue;
        }
        // Only a path that is cleanly absent counts as missing; anything there that cannot be
        // read might still be what a deletion expected to be gone.
        auto status = fs::statAt(AT_FDCWD, full);
        if (status || status.error().code != ENOENT) return {};
        out[path] = "missing";
    }
    return out;
}

bool FileStore::pathsMatch(const std::string& deckPath,
                           const std::map<std::string, std::string>& expectedSHA256) {
    std::vector<std::string> paths;
    for (const auto& [path, digest] : expectedSHA256)
        paths.push_back(path);
    return expectedHashes(deckPath, paths, nullptr, nullptr) == expectedSHA256;
}

}  // namespace dudodozo

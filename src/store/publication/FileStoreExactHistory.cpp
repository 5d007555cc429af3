#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include "platform/Crypto.h"
#include "platform/HexText.h"
#include "platform/Text.h"
#include "store/publication/FileStoreExactHistory.h"
#include "store/publication/FileStoreExactHistoryInternal.h"
#include "store/publication/FileStoreGit.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStorePendingRecords.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStorePendingHistory.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Bytes;
using Record = FileStore::PendingHistory;
using Commit = FileStore::HistoryCommitResult;
using Ownership = FileStore::GitPathOwnership;
using Classification = FileStore::PreparedExportExclusionClassification;
using FileKind = FileStore::PreparedFileKind;
using Authority = FileStore::MutationRootAuthority;
using Session = FileStore::MutationDirectorySession;

constexpr std::int64_t kBlobLimit = FileStore::maximumHistoryBlobBytes;

FileStore::GitRun git(const std::string& deckPath, const Authority* authority,
                      std::vector<std::string> args, bool capture,
                      std::optional<Bytes> input = std::nullopt,
                      std::size_t limit = FileStore::gitOutputLimit) {
    return FileStore::spawnGit(authority, deckPath, args, capture, input, true, limit);
}

// For the commands of one check-in after its settings verdict: the verdict already holds for
// them (only the check-in's own staging changes the index meanwhile), so none is taken again.
FileStore::GitRun judgedGit(const std::string& deckPath, const Authority* authority,
                            std::vector<std::string> args, bool capture) {
    return FileStore::spawnGit(authority, deckPath, args, capture, std::nullopt, false,
                               FileStore::gitOutputLimit);
}

std::vector<std::string> literal(std::vector<std::string> command,
                                 const std::vector<std::string>& paths) {
    command.insert(command.begin(), "--literal-pathspecs");
    command.push_back("--");
    command.insert(command.end(), paths.begin(), paths.end());
    return command;
}

bool authorityHolds(const std::string& deckPath, const Authority* authority) {
    return authority == nullptr || (authority->deckPath() == deckPath &&
                                    FileStore::pendingHistoryRootStillBound(
                                        deckPath, authority->descriptor(), authority->root()));
}

bool sessionHolds(const std::string& deckPath, const Session* session) {
    return session == nullptr || FileStore::historyDirectorySessionStillBound(deckPath, *session);
}

std::string trimmed(const Bytes& bytes) {
    std::string text = platform::toString(bytes);
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start]))
        ++start;
    return text.substr(start);
}

bool isObjectName(std::string_view text) {
    return platform::isHexText(text, 40) || platform::isHexText(text, 64);
}

std::optional<std::int64_t> blobSize(std::string_view text) {
    std::int64_t size = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    if (size < 0 || size > kBlobLimit) return std::nullopt;
    return size;
}

std::vector<std::string> split(const std::string& text, char separator, bool dropEmpty) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        std::string piece = text.substr(start, end == std::string::npos ? end : end - start);
        if (!(dropEmpty && piece.empty())) pieces.push_back(std::move(piece));
        if (end == std::string::npos) return pieces;
        start = end + 1;
    }
}

// mode "100644" or "100755", type "blob", a 40 or 64 digit object name.
std::optional<std::string> regularBlob(const std::string& entry) {
    auto fields = split(entry, ' ', false);
    if (fields.size() != 3 || (fields[0] != "100644" && fields[0] != "100755") ||
        fields[1] != "blob" || !isObjectName(fields[2])) {
        return std::nullopt;
    }
    return fields[2];
}

const std::string* expectedFor(const Record& record, const std::string& path) {
    auto found = record.expectedSHA256.find(path);
    return found == record.expectedSHA256.end() ? nullptr : &found->second;
}

// With no commit yet nothing is in history: a record is covered exactly when every eligible
// path must be absent.
bool coveredWithoutHead(const std::string& deckPath, const Record& record,
                        const Authority* authority) {
    if (git(deckPath, authority, {"rev-parse", "--verify", "-q", "HEAD"}, true).status != 1) {
        return false;
    }
    for (const auto& path : FileStore::historyEligiblePaths(record)) {
        const std::string* expected = expectedFor(record, path);
        if (expected == nullptr || *expected != "missing") return false;
    }
    return true;
}

std::string overPaths(const std::string& base, const Record& record,
                      std::vector<std::string> paths) {
    if (!record.excludedPaths) return base;
    std::sort(paths.begin(), paths.end());
    std::string text = base + " for eligible export history paths: ";
    for (std::size_t i = 0; i < paths.size(); ++i)
        text += (i ? ", " : "") + paths[i];
    return text;
}

Commit failure(std::string code, std::string message) {
    return {false, std::move(code), std::move(message), std::nullopt};
}

Commit rootFailure() {
    return failure("root-authority-changed", "deck root changed during exact history");
}

Commit ownershipFailure(const Record& record, const std::string& operation, const std::string& path,
                        std::int32_t status) {
    return failure("git-path-ownership",
                   operation + " ownership query failed for " +
                       (record.excludedPaths ? "eligible export history path" : "history path") +
                       ": " + path + " (status " + std::to_string(status) + ")");
}

FileKind kindOf(const std::string& deckPath, const std::string& path, const Session* session) {
    if (session != nullptr) return FileStore::historyFileKind(path, *session);
    return FileStore::preparedFileKind(deckPath + "/" + path);
}

}  // namespace

FileStore::GitPathOwnership FileStore::gitHeadPathOwnership(
    const std::string& deckPath, const std::string& path, const MutationRootAuthority* authority) {
    auto head = git(deckPath, authority, {"rev-parse", "--verify", "-q", "HEAD"}, true);
    if (head.status == 1) return {Ownership::Kind::absent, {}, 0};
    if (head.status == FileStore::gitRootChanged) return {Ownership::Kind::rootChanged, {}, 0};
    if (head.status != 0) return {Ownership::Kind::failed, "git HEAD", head.status};
    auto listed = git(deckPath, authority, literal({"ls-tree", "-z", "HEAD"}, {path}), true);
    if (listed.status == FileStore::gitRootChanged) return {Ownership::Kind::rootChanged, {}, 0};
    if (listed.status != 0) return {Ownership::Kind::failed, "git HEAD", listed.status};
    return {listed.data.empty() ? Ownership::Kind::absent : Ownership::Kind::present, {}, 0};
}

std::optional<std::string> FileStore::currentHistoryHead(const std::string& deckPath,
                                                         const MutationRootAuthority* authority) {
    auto head = git(deckPath, authority, {"rev-parse", "--verify", "HEAD"}, true);
    if (head.status != 0) return std::nullopt;
    std::string text = trimmed(head.data);
    if (!platform::Text::isValidUtf8(text) || !isObjectName(text)) return std::nullopt;
    return text;
}

FileStore::PreparedExportExclusionClassification FileStore::preparedExportExcludedPaths(
    const std::string& deckPath, const std::vector<std::string>& paths,
    const std::vector<std::string>& retaining, const MutationRootAuthority* authority,
    const std::map<std::string, StableRootIdentity>* directories) {
    const Classification rootChanged{Classification::Kind::rootChanged, {}, {}, {}, 0};
    auto gitFailed = [](std::string operation, const std::string& path, std::int32_t status) {
        return Classification{
            Classification::Kind::gitFailed, {}, std::move(operation), path, status};
    };
    std::set<std::string> excluded(retaining.begin(), retaining.end());
    std::vector<std::string> candidates;
    for (const auto& path : paths) {
        if (!excluded.contains(path)) candidates.push_back(path);
    }
    std::map<std::string, FileKind> kinds;
    if (authority != nullptr) {
        auto session =
            FileStore::openHistoryDirectorySession(deckPath, candidates, *authority, directories);
        if (!session) return rootChanged;
        for (const auto& path : candidates)
            kinds[path] = FileStore::historyFileKind(path, *session);
        if (!FileStore::historyDirectorySessionStillBound(deckPath, *session)) return rootChanged;
    } else {
        for (const auto& path : candidates)
            kinds[path] = kindOf(deckPath, path, nullptr);
    }
    for (const auto& path : candidates) {
        if (kinds[path] != FileKind::regular) continue;
        auto indexed =
            git(deckPath, authority, literal({"ls-files", "-z", "--error-unmatch"}, {path}), false);
        if (indexed.status == 0) continue;
        if (indexed.status == FileStore::gitRootChanged) return rootChanged;
        if (indexed.status != 1) return gitFailed("git index", path, indexed.status);
        auto owner = gitHeadPathOwnership(deckPath, path, authority);
        if (owner.kind == Ownership::Kind::present) continue;
        if (owner.kind == Ownership::Kind::rootChanged) return rootChanged;
        if (owner.kind == Ownership::Kind::failed) {
            return gitFailed(owner.operation, path, owner.status);
        }
        std::string input = "./" + path;
        input.push_back('\0');
        auto ignored = git(deckPath, authority, {"check-ignore", "--stdin", "-z"}, false,
                           platform::toBytes(input));
        if (ignored.status == 0) {
            excluded.insert(path);
        } else if (ignored.status == FileStore::gitRootChanged) {
            return rootChanged;
        } else if (ignored.status != 1) {
            return gitFailed("git check-ignore", path, ignored.status);
        }
    }
    return {Classification::Kind::classified, {excluded.begin(), excluded.end()}, {}, {}, 0};
}

std::optional<bool> FileStore::currentBytesMatchHistorySafely(
    const std::string& deckPath, const Record& record, const MutationRootAuthority* authority,
    const MutationDirectorySession* session) {
    auto eligible = FileStore::historyEligiblePaths(record);
    if (eligible.empty()) return true;
    std::map<std::string, std::string> expected;
    for (const auto& path : eligible) {
        if (const std::string* digest = expectedFor(record, path)) expected[path] = *digest;
    }
    if (authority == nullptr) {
        if (expected.size() != eligible.size()) return false;
        return FileStore::expectedHashes(deckPath, eligible, nullptr, nullptr) == expected;
    }
    std::unique_ptr<MutationDirectorySession> opened;
    if (session == nullptr) {
        opened = FileStore::openHistoryDirectorySession(deckPath, eligible, *authority, nullptr);
        if (!opened) return std::nullopt;
        session = opened.get();
    }
    if (!FileStore::historyDirectorySessionStillBound(deckPath, *session)) return std::nullopt;
    std::map<std::string, std::string> current;
    for (const auto& path : eligible) {
        switch (FileStore::historyFileKind(path, *session)) {
            case FileKind::missing:
                current[path] = "missing";
                break;
            case FileKind::regular: {
                auto identity = FileStore::stableMutationRegularIdentity(path, *session);
                if (!identity) return std::nullopt;
                current[path] = identity->sha256;
                break;
            }
            case FileKind::other:
                return std::nullopt;
        }
    }
    if (!FileStore::historyDirectorySessionStillBound(deckPath, *session)) return std::nullopt;
    return expected.size() == eligible.size() && current == expected;
}

FileStore::HistoryCommitResult FileStore::commitPaths(const std::string& deckPath,
                                                      const Record& record,
                                                      const std::string& message,
                                                      const MutationRootAuthority* authority,
                                                      const MutationDirectorySession* session) {
    if (authority != nullptr) {
        if (!authorityHolds(deckPath, authority)) return rootFailure();
        auto dotGit = fs::statAt(authority->descriptor(), ".git");
        if (!dotGit || !(dotGit->isDirectory() || dotGit->isRegular())) {
            return failure("no-git", "git repository is unavailable");
        }
    } else if (!fs::statAt(AT_FDCWD, deckPath + "/.git")) {
        return failure("no-git", "git repository is unavailable");
    }
    auto verdict = FileStore::deckGitVerdict(authority, deckPath);
    if (auto refusal = verdict.refusal()) {
        return failure("git-config-refused", std::string(DudodozoGitIsolation::message(*refusal)));
    }
    std::int32_t branchStatus = FileStore::gitNotRun;
    auto branch = FileStore::currentBranchRef(deckPath, authority, true, &branchStatus);
    if (branchStatus == 1) {
        return failure("git-detached-head",
                       "automatic history needs a branch; create or switch to one, then retry");
    }
    if (branchStatus == FileStore::gitRootChanged) return rootFailure();
    std::string ref = branch ? trimmed(platform::toBytes(*branch)) : std::string();
    if (!branch || !platform::Text::isValidUtf8(ref) || !ref.starts_with("refs/heads/")) {
        return failure("git-branch", "current Git branch could not be verified");
    }

    const auto eligible = FileStore::historyEligiblePaths(record);
    std::unique_ptr<MutationDirectorySession> opened;
    if (authority != nullptr && session == nullptr) {
        opened = FileStore::openHistoryDirectorySession(deckPath, eligible, *authority, nullptr);
        if (!opened) return rootFailure();
        session = opened.get();
    }
    if (!sessionHolds(deckPath, session)) return rootFailure();
    auto stillBound = [&] {
        return authorityHolds(deckPath, authority) && sessionHolds(deckPath, session);
    };

    std::vector<std::string> addList;
    std::vector<std::string> commitList;
    for (const auto& path : eligible) {
        switch (kindOf(deckPath, path, session)) {
            case FileKind::regular:
                addList.push_back(path);
                commitList.push_back(path);
                break;
            case FileKind::other:
                return failure("git-add",
                               overPaths("history path is not a regular file", record, {path}));
            case FileKind::missing: {
                auto indexed =
                    judgedGit(deckPath, authority,
                              literal({"ls-files", "-z", "--error-unmatch"}, {path}), true);
                if (indexed.status == 0) {
                    addList.push_back(path);
                    commitList.push_back(path);
                } else if (indexed.status == 1) {
                    auto owner = gitHeadPathOwnership(deckPath, path, authority);
                    if (owner.kind == Ownership::Kind::present) {
                        commitList.push_back(path);
                    } else if (owner.kind == Ownership::Kind::rootChanged) {
                        return rootFailure();
                    } else if (owner.kind == Ownership::Kind::failed) {
                        return ownershipFailure(record, owner.operation, path, owner.status);
                    }
                } else if (indexed.status == FileStore::gitRootChanged) {
                    return rootFailure();
                } else {
                    return ownershipFailure(record, "git index", path, indexed.status);
                }
                break;
            }
        }
    }
    if (!stillBound()) {
        return failure("root-authority-changed", "history path ancestry changed before staging");
    }
    if (!addList.empty()) {
        std::vector<std::string> add = record.excludedPaths
                                           ? std::vector<std::string>{"add", "-f", "-A"}
                                           : std::vector<std::string>{"add", "-A"};
        auto staged = judgedGit(deckPath, authority, literal(add, addList), false);
        if (!stillBound()) {
            return failure("root-authority-changed",
                           "history path ancestry changed during staging");
        }
        if (staged.status != 0) {
            if (!authorityHolds(deckPath, authority)) return rootFailure();
            if (staged.status == FileStore::gitTimedOut) {
                return failure("git-timeout", overPaths("git add timed out", record, addList));
            }
            return failure("git-add", overPaths("git add failed", record, addList));
        }
    }
    // HEAD is proven in one run where it can be, path by path otherwise.
    auto prove = [&]() -> FileStore::HeadProof {
        if (auto proof = FileStore::proveHeadInOneRun(deckPath, record, authority, true)) {
            return *proof;
        }
        return {historyCoversExpected(deckPath, record, authority), std::nullopt};
    };
    auto proven = [&](const FileStore::HeadProof& proof, const char* text) -> Commit {
        if (!stillBound()) return rootFailure();
        if (proof.covered) return {true, std::nullopt, std::nullopt, proof.head};
        return failure("git-history", overPaths(text, record, eligible));
    };
    if (commitList.empty()) return proven(prove(), "HEAD does not match exact history intent");
    if (!stillBound()) {
        return failure("root-authority-changed", "history path ancestry changed before check-in");
    }
    auto committed =
        judgedGit(deckPath, authority, literal({"commit", "-q", "-m", message}, commitList), false);
    if (committed.status != 0) {
        if (!authorityHolds(deckPath, authority)) return rootFailure();
        if (committed.status == FileStore::gitTimedOut) {
            return failure("git-timeout", overPaths("git commit timed out", record, commitList));
        }
        // git refuses to commit when nothing is staged for the paths: HEAD may hold them already.
        // Asked only now, so that a check-in with changes runs no extra git.
        auto diff = judgedGit(deckPath, authority,
                              literal({"diff", "--cached", "--quiet"}, commitList), false);
        if (diff.status == 0) return proven(prove(), "HEAD does not match exact history intent");
        if (!authorityHolds(deckPath, authority)) return rootFailure();
        return failure("git-commit", overPaths("git commit failed", record, commitList));
    }
    return proven(prove(), "committed HEAD does not match exact history intent");
}

bool FileStore::historyCoversExpected(const std::string& deckPath, const Record& record,
                                      const MutationRootAuthority* authority) {
    if (auto proof = proveHeadInOneRun(deckPath, record, authority, false)) return proof->covered;
    for (const auto& path : FileStore::historyEligiblePaths(record)) {
        auto listed = git(deckPath, authority, literal({"ls-tree", "-z", "HEAD"}, {path}), true);
        if (listed.status != 0) return coveredWithoutHead(deckPath, record, authority);
        const std::string* expected = expectedFor(record, path);
        if (expected == nullptr) return false;
        auto entries = split(platform::toString(listed.data), '\0', true);
        if (*expected == "missing") {
            if (!entries.empty()) return false;
            continue;
        }
        if (entries.size() != 1) return false;
        auto tab = entries[0].find('\t');
        if (tab == std::string::npos) return false;
        auto object = regularBlob(entries[0].substr(0, tab));
        if (!object) return false;
        auto sized = git(deckPath, authority, {"cat-file", "-s", *object}, true);
        auto size = sized.status == 0 ? blobSize(trimmed(sized.data)) : std::nullopt;
        if (!size) return false;
        auto blob = git(deckPath, authority, {"cat-file", "blob", *object}, true, std::nullopt,
                        static_cast<std::size_t>(*size));
        if (blob.status != 0 || static_cast<std::int64_t>(blob.data.size()) != *size) return false;
        if (platform::sha256Hex(blob.data) != *expected) return false;
    }
    return true;
}

bool FileStore::eligibleHistoryIsCoveredByHEAD(const std::string& deckPath, const Record& record,
                                               const MutationRootAuthority* authority) {
    if (!record.excludedPaths && record.failureCode != "content-changed" &&
        FileStore::isPreparedExportHistoryMessage(record.message)) {
        return false;
    }
    for (const auto& path : FileStore::historyEligiblePaths(record)) {
        const std::string* expected = expectedFor(record, path);
        if (expected != nullptr && *expected == "missing") return false;
    }
    return historyCoversExpected(deckPath, record, authority);
}

FileStore::ReadyForProofs FileStore::historyRecordReadyForProofs(
    const std::string& deckPath, const Record& record, const MutationRootAuthority* authority) {
    using Ready = FileStore::ReadyForProofs;
    if (!record.excludedPaths && (record.failureCode == "content-changed" ||
                                  !FileStore::isPreparedExportHistoryMessage(record.message))) {
        return {record, std::nullopt};
    }
    const HistoryFailure rootChanged{"root-authority-changed",
                                     "deck root changed during exact history", std::nullopt,
                                     std::nullopt};
    auto changed = [&](const char* text) -> Ready {
        Record failed = record;
        failed.state = "failed";
        failed.failureCode = "content-changed";
        failed.failureMessage = text;
        (void)FileStore::writePendingHistory(deckPath, failed, authority);
        return {std::nullopt, HistoryFailure{"content-changed", text, record.id, std::nullopt}};
    };
    auto before = currentBytesMatchHistorySafely(deckPath, record, authority, nullptr);
    if (!before || !authorityHolds(deckPath, authority)) return {std::nullopt, rootChanged};
    if (!*before)
        return changed("eligible pending paths changed before export ignore classification");

    auto classified = preparedExportExcludedPaths(
        deckPath, record.paths, record.excludedPaths.value_or(std::vector<std::string>{}),
        authority, nullptr);
    if (classified.kind == Classification::Kind::rootChanged) return {std::nullopt, rootChanged};
    if (classified.kind == Classification::Kind::gitFailed) {
        return {std::nullopt,
                HistoryFailure{"git-check-ignore",
                               classified.operation +
                                   " failed for eligible export history path: " + classified.path +
                                   " (status " + std::to_string(classified.status) + ")",
                               std::nullopt, std::nullopt}};
    }
    auto after = currentBytesMatchHistorySafely(deckPath, record, authority, nullptr);
    if (!after || !authorityHolds(deckPath, authority)) return {std::nullopt, rootChanged};
    if (!*after)
        return changed("eligible pending paths changed during export ignore classification");

    if (record.excludedPaths == classified.excluded) return {record, std::nullopt};
    Record updated = record;
    updated.excludedPaths = classified.excluded;
    if (!FileStore::writePendingHistory(deckPath, updated, authority)) {
        return {std::nullopt, HistoryFailure{"history-receipt",
                                             "prepared export exclusions could not be persisted",
                                             std::nullopt, std::nullopt}};
    }
    if (!authorityHolds(deckPath, authority)) return {std::nullopt, rootChanged};
    return {updated, std::nullopt};
}

void FileStore::removeCoveredPendingHistory(const std::string& deckPath,
                                            const MutationRootAuthority* authority) {
    auto inventory = FileStore::pendingHistoryRecords(deckPath, authority);
    FileStore::reportPendingHistoryFailures(inventory.failures);
    if (inventory.unsafe) return;
    for (const auto& record : inventory.records) {
        bool quick = record.excludedPaths || record.failureCode == "content-changed" ||
                     !FileStore::isPreparedExportHistoryMessage(record.message);
        if (quick) {
            bool expectsMissing = false;
            for (const auto& path : FileStore::historyEligiblePaths(record)) {
                const std::string* expected = expectedFor(record, path);
                if (expected != nullptr && *expected == "missing") expectsMissing = true;
            }
            if (!expectsMissing && historyCoversExpected(deckPath, record, authority)) {
                FileStore::removePendingHistory(deckPath, record.id, authority);
                continue;
            }
        }
        auto ready = historyRecordReadyForProofs(deckPath, record, authority);
        if (ready.record && eligibleHistoryIsCoveredByHEAD(deckPath, *ready.record, authority)) {
            FileStore::removePendingHistory(deckPath, ready.record->id, authority);
        }
    }
}

}  // namespace dudodozo

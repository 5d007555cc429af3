#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/FsQuery.h"
#include "platform/Paths.h"
#include "store/deck/DeckDurableSync.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStoreHistoryFinish.h"
#include "store/publication/FileStorePreparedPublication.h"
#include "store/publication/FileStorePreparedPublicationInternal.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreMutate.h"
#include "store/transaction/FileStorePrepared.h"
#include "store/transaction/FileStoreRecovery.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Bytes;
using platform::Json;
using Outcome = FileStore::Outcome;
using FileKind = FileStore::PreparedFileKind;
using Checkpoint = FileStore::OperationWALCheckpoint;

constexpr std::size_t kCopyChunk = platform::kMiB;

struct PreparedFile {
    std::string destination;
    std::string candidateName;
    std::string candidatePath;
    std::string expectedSHA256;
};

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string standardized(const std::string& path) {
    return DeckGitPathPolicy::standardizedPath(path);
}

Outcome refused(std::string error, std::vector<std::string> wrote = {}, bool pending = false) {
    Outcome outcome;
    outcome.wrote = std::move(wrote);
    outcome.error = std::move(error);
    outcome.source = FileStore::SourceState::refused;
    outcome.history =
        pending ? FileStore::HistoryState::pending : FileStore::HistoryState::disabled;
    outcome.historyReason = pending ? "transaction-recovery" : "source-refused";
    return outcome;
}

std::optional<std::string> digestOf(const std::string& path) {
    return FileStore::streamingSHA256(path);
}

std::optional<Bytes> compact(const Json& object) {
    auto text = platform::writeJson(object, {});
    if (!text) return std::nullopt;
    return platform::toBytes(*text);
}

// Copies from one descriptor to another in 1 MiB chunks.
bool copyRegularBytes(int from, int to) {
    Bytes chunk(kCopyChunk);
    for (;;) {
        auto n = fs::readSome(from, chunk);
        if (!n) return false;
        if (*n == 0) return true;
        if (!fs::writeAll(to, platform::ByteView(chunk.data(), *n))) return false;
    }
}

// Reads exactly count bytes; false at an error or an early end of file.
bool readFully(int fd, std::uint8_t* into, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        auto n = fs::readSome(fd, std::span(into + done, count - done));
        if (!n || *n == 0) return false;
        done += *n;
    }
    return true;
}

bool renamePriorExportExclusive(int folder, const std::string& from, const std::string& to) {
    auto renamed = fs::renameExclusive(folder, from, folder, to);
    if (renamed) return true;
    if (!fs::isUnsupported(renamed.error())) return false;
    auto existing = fs::statAt(folder, to);
    if (existing || existing.error().code != ENOENT) return false;
    return fs::renameAt(folder, from, folder, to).has_value();
}

// Removes this user's single-link regular files named prefix + a lower-case UUID: temporaries an
// interrupted writer left behind, which nothing else ever names.
void removeStaleTemporaries(int folder, const std::string& prefix) {
    auto names = fs::listDirectory(folder);
    if (!names) return;
    bool removed = false;
    for (const auto& name : *names) {
        if (!name.starts_with(prefix) ||
            !FileStore::validMutationTransactionID(name.substr(prefix.size()))) {
            continue;
        }
        auto status = fs::statAt(folder, name);
        if (status && status->isRegular() && status->owner == fs::realUserId() &&
            status->linkCount == 1 && fs::unlinkAt(folder, name)) {
            removed = true;
        }
    }
    if (removed) (void)fs::syncDirectory(folder);
}

constexpr const char* kClaimStagePrefix = ".dudodozo-export-claim-";

// Stages bytes as the deck's journal: exclusive create, full sync, exclusive rename, folder
// sync. Answers whether the journal is in place.
bool stageNewJournal(int root, const Bytes& bytes) {
    auto uuid = platform::randomUUID();
    if (!uuid) return false;
    const std::string stage = kClaimStagePrefix + *uuid;
    auto fd = fs::openAt(root, stage, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return false;
    bool ok = fs::writeAll(fd->get(), bytes) &&
              FileStore::operationWALBarrier(fd->get(), Checkpoint::mutationJournalFile, "");
    fd->reset();
    ok = ok && fs::renameExclusive(root, stage, root, std::string(FileStore::journalName));
    if (!ok) {
        (void)fs::unlinkAt(root, stage);
        return false;
    }
    return FileStore::operationWALBarrier(root, Checkpoint::mutationJournalNamespace, "");
}

}  // namespace

const std::set<std::string>& FileStore::preparedExportHistoryMessages() {
    static const std::set<std::string> messages = {
        "dudodozo: export presented", "dudodozo: export handout", "dudodozo: export pptx"};
    return messages;
}

}  // namespace dudodozo

// The sections of publishPrepared. Each answers what the next one needs, or the outcome to answer
// at once.
namespace dudodozo::FileStore {
namespace {

template <class T>
using Step = std::expected<T, Outcome>;

// Candidate checks: each destination is a safe path, each candidate a distinct regular file in
// its destination's folder inside the deck; answers each file with its candidate's digest.
Step<std::vector<PreparedFile>> checkPreparedCandidates(
    const std::string& deckPath, const std::map<std::string, std::string>& files) {
    auto refuse = [](std::string error) { return std::unexpected(refused(std::move(error))); };
    const std::string deck = standardized(deckPath);
    std::set<std::string> destinationPaths;
    for (const auto& [destination, candidate] : files) {
        destinationPaths.insert(standardized(deck + "/" + destination));
    }
    std::vector<PreparedFile> prepared;
    std::set<std::string> candidatesSeen;
    for (const auto& [destination, candidate] : files) {
        const std::string dest = destination;
        if (!isSafeRelativePath(dest)) return refuse("unsafe prepared destination " + dest);
        if (candidate.empty() || candidate.front() != '/') {
            return refuse("prepared candidate for " + dest + " is not a file URL");
        }
        const std::string candidatePath = standardized(candidate);
        const std::string destinationPath = standardized(deck + "/" + dest);
        const std::string candidateFolder =
            platform::paths::resolveSymlinks(parentOf(candidatePath));
        const std::string destinationFolder =
            platform::paths::resolveSymlinks(parentOf(destinationPath));
        if (candidateFolder != destinationFolder ||
            !directoryIsInsideDeck(parentOf(destinationPath), deck)) {
            return refuse("prepared candidate for " + dest + " is outside its destination parent");
        }
        const std::string leaf = leafOf(candidatePath);
        if (!isSafeLeafName(leaf) || candidatePath == destinationPath ||
            candidatePath == deck + "/" + std::string(journalName) ||
            destinationPaths.contains(candidatePath) || candidatesSeen.contains(candidatePath)) {
            return refuse("prepared candidate for " + dest + " has an unsafe identity");
        }
        candidatesSeen.insert(candidatePath);
        switch (preparedFileKind(candidatePath)) {
            case FileKind::missing:
                return refuse("prepared candidate for " + dest + " is missing");
            case FileKind::other:
                return refuse("prepared candidate for " + dest + " is not a regular file");
            case FileKind::regular:
                break;
        }
        auto digest = digestOf(candidatePath);
        if (!digest) return refuse("prepared candidate for " + dest + " could not be read");
        prepared.push_back({dest, leaf, candidatePath, *digest});
    }
    return prepared;
}

// Prior states (version 3): absent, or present with its digest and the name of its backup. A
// PDF or PPTX that will be replaced keeps a visible previous version beside it.
Step<std::map<std::string, Json>> preparedPriorStates(const std::string& deckPath,
                                                      const std::vector<PreparedFile>& prepared) {
    auto refuse = [](std::string error) { return std::unexpected(refused(std::move(error))); };
    std::map<std::string, Json> prior;
    for (const auto& file : prepared) {
        const std::string path = deckPath + "/" + file.destination;
        auto status = fs::statAt(AT_FDCWD, path);
        if (!status && status.error().code == ENOENT) {
            prior[file.destination] = Json{{"state", "absent"}};
            continue;
        }
        if (!status || !status->isRegular()) {
            return refuse("prepared destination " + file.destination + " is not a regular file");
        }
        auto digest = digestOf(path);
        if (!digest) return refuse("could not authenticate prior " + file.destination);
        std::string name = leafOf(file.destination);
        auto dot = name.rfind('.');
        std::string extension;
        if (dot != std::string::npos && dot > 0) {
            for (char c : name.substr(dot + 1))
                extension += static_cast<char>(std::tolower(c));
        }
        if (extension == "pdf" || extension == "pptx") {
            const std::string visible =
                name.substr(0, dot) + "-previous-" + digest->substr(0, 12) + "." + extension;
            const std::string folder = parentOf(path);
            if (auto failure = preservePriorExportVersion(path, folder, visible, *digest)) {
                return refuse(*failure + ": " + file.destination);
            }
            if (digestOf(folder + "/" + visible) != digest || digestOf(path) != digest) {
                return refuse("prior export changed during preservation: " + file.destination);
            }
        }
        auto uuid = platform::randomUUID();
        if (!uuid) return refuse("could not authenticate prior " + file.destination);
        prior[file.destination] = Json{
            {"state", "present"}, {"name", ".dudodozo-export-prior-" + *uuid}, {"sha256", *digest}};
    }
    return prior;
}

// The prepared journal (version 2, or 3 with the prior states) and each destination's digest.
struct PreparedJournal {
    Json journal;
    std::optional<std::string> historyID;
    std::map<std::string, std::string> expected;
};

PreparedJournal makePreparedJournal(const std::string& deckPath,
                                    const std::vector<PreparedFile>& prepared,
                                    const std::string& message, bool commit,
                                    const std::optional<std::string>& recoveryPrecondition,
                                    const std::map<std::string, Json>& prior) {
    PreparedJournal out;
    if (!historyDisabledReason(deckPath, commit, nullptr)) {
        auto uuid = platform::randomUUID();
        if (uuid) out.historyID = *uuid;
    }
    const bool version3 = recoveryPrecondition.has_value();
    Json& journal = out.journal;
    journal = Json{{"version", version3 ? 3 : 2}, {"message", message}, {"commit", commit}};
    Json filesList = Json::array();
    Json preparedObject = Json::object();
    Json expectedObject = Json::object();
    for (const auto& file : prepared) {
        filesList.push_back(file.destination);
        preparedObject[file.destination] = file.candidateName;
        expectedObject[file.destination] = file.expectedSHA256;
        out.expected[file.destination] = file.expectedSHA256;
    }
    journal["files"] = filesList;
    journal["prepared"] = preparedObject;
    journal["expectedSHA256"] = expectedObject;
    if (out.historyID) journal["historyID"] = *out.historyID;
    if (version3) {
        journal["recoveryPrecondition"] = *recoveryPrecondition;
        Json priorObject = Json::object();
        for (const auto& [dest, row] : prior)
            priorObject[dest] = row;
        journal["prior"] = priorObject;
    }
    return out;
}

// Claimed backups and authorisation (version 3): each present prior gets its owner-only backup,
// claimed in the journal before it is filled; then the whole movement must still be authorised.
// On a volume that turned out unable to save, a journal that claimed nothing is withdrawn.
std::optional<Outcome> claimPriorBackups(const std::string& deckPath,
                                         const std::vector<PreparedFile>& prepared,
                                         PreparedJournal& journal,
                                         std::map<std::string, Json>& prior, Bytes& journalBytes) {
    for (const auto& file : prepared) {
        Json& row = prior[file.destination];
        if (row.value("state", "") != "present") continue;
        const std::string destination = deckPath + "/" + file.destination;
        const std::string backup = parentOf(destination) + "/" + row["name"].get<std::string>();
        if (preparedFileKind(backup) != FileKind::missing ||
            digestOf(destination) != row["sha256"].get<std::string>()) {
            return refused("could not preserve prior " + file.destination, {}, true);
        }
        auto claimed = createClaimedPreparedBackup(deckPath, file.destination, destination, backup,
                                                   row, journal.journal, journalBytes);
        if (!claimed) {
            if (DeckVolumeSupport::canSave(deckPath)) {
                return refused("could not preserve prior " + file.destination, {}, true);
            }
            bool anyClaim = std::any_of(prior.begin(), prior.end(), [](const auto& entry) {
                return preparedBackupClaim(entry.second).has_value();
            });
            if (!anyClaim && removeOwnPreparedJournal(deckPath, journalBytes)) {
                DeckVolumeSupport::reportRefusal(deckPath);
                return refused(std::string(volumeRefusal));
            }
            return refused("could not preserve prior " + file.destination, {}, true);
        }
        row = claimed->first;
        journal.journal["prior"][file.destination] = row;
        journalBytes = claimed->second;
        if (digestOf(backup) != row["sha256"].get<std::string>() ||
            digestOf(destination) != row["sha256"].get<std::string>()) {
            return refused("could not authenticate prior " + file.destination, {}, true);
        }
    }
    std::vector<std::string> rels;
    std::map<std::string, std::string> candidateNames;
    for (const auto& file : prepared) {
        rels.push_back(file.destination);
        candidateNames[file.destination] = file.candidateName;
    }
    if (!preparedMovementStillAuthorized(deckPath, rels, candidateNames, journal.expected, prior,
                                         false)) {
        return refused("prepared export changed during backup", {}, true);
    }
    return std::nullopt;
}

// Landing, through each destination's folder: the candidate must still hold its digest, and the
// destination must hold it afterwards. Answers the destinations written.
Step<std::vector<std::string>> landPreparedFiles(const std::string& deckPath,
                                                 const std::vector<PreparedFile>& prepared) {
    std::vector<std::string> wrote;
    for (const auto& file : prepared) {
        if (digestOf(file.candidatePath) != file.expectedSHA256) {
            return std::unexpected(
                refused("prepared candidate changed before landing", wrote, true));
        }
        if (auto failure = landPrepared(deckPath, file.destination, file.candidatePath)) {
            return std::unexpected(
                refused("land " + file.destination + ": " + *failure, wrote, true));
        }
        if (digestOf(deckPath + "/" + file.destination) != file.expectedSHA256) {
            return std::unexpected(
                refused("land " + file.destination + ": digest mismatch", wrote, true));
        }
        wrote.push_back(file.destination);
    }
    return wrote;
}

}  // namespace

Outcome publishPrepared(const std::string& deckPath,
                        const std::map<std::string, std::string>& files, const std::string& message,
                        bool commit, const std::optional<std::string>& recoveryPrecondition) {
    std::lock_guard hold(storeLock());
    if (!DeckVolumeSupport::canSave(deckPath)) {
        DeckVolumeSupport::reportRefusal(deckPath);
        return refused(std::string(volumeRefusal));
    }
    auto authority = MutationRootAuthority::bind(deckPath, std::nullopt);
    if (!authority) return refused("mutation root authority changed");
    auto recovery = recoverTransactionLocked(deckPath, recoveryPrecondition, authority);
    if (!recovery.completed) {
        return refused(recovery.error.value_or("prior transaction recovery blocked"));
    }
    // A journal stage a crash left behind: with no journal in place no publication owns it.
    removeStaleTemporaries(authority->descriptor(), kClaimStagePrefix);
    if (files.empty()) {
        Outcome outcome;
        outcome.source = SourceState::saved;
        if (auto reason = historyDisabledReason(deckPath, commit, nullptr)) {
            outcome.history = HistoryState::disabled;
            outcome.historyReason = *reason;
        } else {
            outcome.history = HistoryState::recorded;
            outcome.committed = true;
        }
        return outcome;
    }

    auto prepared = checkPreparedCandidates(deckPath, files);
    if (!prepared) return prepared.error();
    const bool version3 = recoveryPrecondition.has_value();
    if (version3 && !isLowerHexDigest(*recoveryPrecondition)) {
        return refused("prepared recovery precondition is invalid");
    }
    std::map<std::string, Json> prior;
    if (version3) {
        auto states = preparedPriorStates(deckPath, *prepared);
        if (!states) return states.error();
        prior = std::move(*states);
    }
    PreparedJournal journal =
        makePreparedJournal(deckPath, *prepared, message, commit, recoveryPrecondition, prior);
    auto journalBytes = compact(journal.journal);
    if (!journalBytes || !stageNewJournal(authority->descriptor(), *journalBytes)) {
        return refused("journal write failed");
    }
    if (version3) {
        if (auto refusal = claimPriorBackups(deckPath, *prepared, journal, prior, *journalBytes)) {
            return *refusal;
        }
    }
    auto wrote = landPreparedFiles(deckPath, *prepared);
    if (!wrote) return wrote.error();

    auto attempt = finishHistory(deckPath, *wrote, message, commit, journal.historyID,
                                 journal.expected, nullptr, nullptr, false);
    const std::string journalPath = deckPath + "/" + std::string(journalName);
    if (attempt.secured()) {
        // Whether it went is checked just below, by looking for the journal itself.
        (void)removeOwnPreparedJournal(deckPath, *journalBytes);
    }
    if (preparedFileKind(journalPath) == FileKind::missing) {
        std::map<std::string, Json> rows;
        for (const auto& file : *prepared) {
            auto found = prior.find(file.destination);
            if (found == prior.end() || !found->second.contains("name")) continue;
            rows[parentOf(deckPath + "/" + file.destination) + "/" +
                 found->second["name"].get<std::string>()] = found->second;
        }
        retirePreparedBackups(deckPath, rows);
    }
    return attempt.savedOutcome(*wrote);
}

}  // namespace dudodozo::FileStore

namespace dudodozo {

std::optional<std::string> FileStore::preservePriorExportVersion(const std::string& source,
                                                                 const std::string& parent,
                                                                 const std::string& visibleName,
                                                                 const std::string& digest) {
    FileStore::storeLock().assertHeld();
    auto folder = fs::open(parent, O_RDONLY | O_DIRECTORY);
    if (!folder) return "prior export folder is unavailable";
    const int dir = folder->get();
    removeStaleTemporaries(dir, ".dudodozo-previous-");

    enum class Mode { fresh, replace, keepAside } mode = Mode::fresh;
    std::optional<fs::FileStatus> interrupted;
    std::string keepName;
    auto visible = fs::statAt(dir, visibleName);
    if (visible) {
        if (!visible->isRegular()) return "prior export version path is unsafe";
        if (digestOf(parent + "/" + visibleName) == digest) {
            auto existing = fs::openAt(dir, visibleName, O_RDONLY);
            if (!existing) return "prior export version is unreadable";
            bool durable =
                DeckDurableSync::fullSync(existing->get()) && fs::syncDirectory(dir).has_value();
            return durable ? std::nullopt
                           : std::optional<std::string>(
                                 "prior export version is not durably preserved");
        }
        auto copy = fs::openAt(dir, visibleName, O_RDONLY);
        auto original = fs::open(source, O_RDONLY);
        bool prefix = false;
        if (copy && original) {
            auto copyStatus = fs::fstat(copy->get());
            auto sourceStatus = fs::fstat(original->get());
            if (copyStatus && sourceStatus && copyStatus->isRegular() &&
                sourceStatus->isRegular() && copyStatus->size < sourceStatus->size) {
                prefix = true;
                Bytes a(kCopyChunk);
                Bytes b(kCopyChunk);
                std::int64_t left = copyStatus->size;
                while (prefix && left > 0) {
                    std::size_t want = static_cast<std::size_t>(
                        std::min<std::int64_t>(left, static_cast<std::int64_t>(kCopyChunk)));
                    prefix = readFully(copy->get(), a.data(), want) &&
                             readFully(original->get(), b.data(), want) &&
                             std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(want),
                                        b.begin());
                    left -= static_cast<std::int64_t>(want);
                }
            }
        }
        if (prefix) {
            mode = Mode::replace;
            interrupted = *visible;
        } else {
            mode = Mode::keepAside;
            auto uuid = platform::randomUUID();
            if (!uuid) return "could not keep the file already at the previous version's name";
            auto dot = visibleName.rfind('.');
            keepName = visibleName.substr(0, dot) + "-kept-" + uuid->substr(0, 8) +
                       (dot == std::string::npos ? "" : visibleName.substr(dot));
        }
    } else if (visible.error().code != ENOENT) {
        return "prior export version path is unsafe";
    }

    auto original = fs::open(source, O_RDONLY);
    if (!original) return "could not preserve prior export";
    auto sourceStatus = fs::fstat(original->get());
    if (!sourceStatus || !sourceStatus->isRegular()) return "could not preserve prior export";
    auto uuid = platform::randomUUID();
    if (!uuid) return "could not preserve prior export";
    const std::string temporary = ".dudodozo-previous-" + *uuid;
    auto removeTemporary = [&] { (void)fs::unlinkAt(dir, temporary); };
    auto created = fs::openAt(dir, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!created || !fs::fchmod(created->get(), sourceStatus->mode & 0777) ||
        !copyRegularBytes(original->get(), created->get())) {
        if (created) removeTemporary();
        return "could not preserve prior export";
    }
    if (!DeckDurableSync::fullSync(created->get())) {
        removeTemporary();
        return "prior export version is not durably preserved";
    }
    created->reset();
    if (digestOf(parent + "/" + temporary) != digest) {
        removeTemporary();
        return "prior export changed during preservation";
    }
    if (mode == Mode::keepAside && !renamePriorExportExclusive(dir, visibleName, keepName)) {
        removeTemporary();
        return "could not keep the file already at the previous version's name";
    }
    if (mode == Mode::replace) {
        auto now = fs::statAt(dir, visibleName);
        if (!now || !storeio::sameNode(*now, *interrupted) ||
            !fs::renameAt(dir, temporary, dir, visibleName)) {
            removeTemporary();
            return "prior export version changed during preservation";
        }
    } else if (!renamePriorExportExclusive(dir, temporary, visibleName)) {
        removeTemporary();
        return "could not preserve prior export";
    }
    if (!fs::syncDirectory(dir)) return "prior export version is not durably preserved";
    return std::nullopt;
}

std::optional<Bytes> FileStore::publishPreparedBackupJournal(
    const Json& journal, const std::optional<Bytes>& expected,
    const MutationRootAuthority& authority) {
    FileStore::storeLock().assertHeld();
    auto bytes = compact(journal);
    if (!bytes) return std::nullopt;
    const std::string& deckPath = authority.deckPath();
    auto session =
        FileStore::openMutationDirectorySession(deckPath, authority.root(), {}, {}, &authority);
    if (!session) return std::nullopt;
    const std::string journalName(FileStore::journalName);
    auto holdsExpected = [&] {
        auto kind = FileStore::mutationFileKind(journalName, *session);
        if (!expected) return kind == FileKind::missing;
        auto current = FileStore::mutationRegularData(
            journalName, ExactCount{static_cast<std::int64_t>(expected->size())}, *session);
        return current && *current == *expected;
    };
    if (!holdsExpected()) return std::nullopt;
    const int root = session->descriptors.at("");
    auto uuid = platform::randomUUID();
    if (!uuid) return std::nullopt;
    const std::string stage = kClaimStagePrefix + *uuid;
    auto fd = fs::openAt(root, stage, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) return std::nullopt;
    (void)fs::fchmod(fd->get(), 0600);
    auto status = fs::fstat(fd->get());
    if (!status || !status->isRegular() || (status->mode & 0777) != 0600) {
        if (status && status->isRegular()) {
            DeckVolumeSupport::noteRefused(fd->get());
            auto named = fs::statAt(root, stage);
            if (named && storeio::sameNode(*named, *status)) (void)fs::unlinkAt(root, stage);
        }
        return std::nullopt;
    }
    bool ok = fs::writeAll(fd->get(), *bytes) &&
              FileStore::operationWALBarrier(fd->get(), Checkpoint::mutationJournalFile, "") &&
              FileStore::operationWALBarrier(root, Checkpoint::mutationJournalNamespace, "");
    auto after = fs::fstat(fd->get());
    ok = ok && after && storeio::sameNode(*after, *status) &&
         after->size == static_cast<std::int64_t>(bytes->size());
    fd->reset();
    ok = ok && FileStore::mutationDescriptorTreeStillBound(deckPath, *session) && holdsExpected();
    if (!ok || FileStore::renameMutationReplacing(stage, journalName, *session) != 0) {
        auto named = fs::statAt(root, stage);
        if (named && storeio::sameNode(*named, *status)) (void)fs::unlinkAt(root, stage);
        return std::nullopt;
    }
    if (!FileStore::operationWALBarrier(root, Checkpoint::mutationJournalNamespace, "")) {
        return std::nullopt;
    }
    auto back = FileStore::mutationRegularData(
        journalName, ExactCount{static_cast<std::int64_t>(bytes->size())}, *session);
    if (!back || *back != *bytes ||
        !FileStore::pendingHistoryRootStillBound(deckPath, authority.descriptor(),
                                                 authority.root())) {
        return std::nullopt;
    }
    return bytes;
}

bool FileStore::removeOwnPreparedJournal(const std::string& deckPath, const Bytes& expected) {
    FileStore::storeLock().assertHeld();
    auto folder = fs::open(deckPath, O_RDONLY | O_DIRECTORY);
    if (!folder) return false;
    const std::string name(FileStore::journalName);
    auto fd = fs::openAt(folder->get(), name, O_RDONLY);
    if (!fd) return false;
    auto bytes = fs::readAll(fd->get(), expected.size());
    if (!bytes || *bytes != expected) return false;
    return fs::unlinkAt(folder->get(), name) && fs::syncDirectory(folder->get());
}

std::optional<FileStore::PreparedMovementDisposition> FileStore::preparedMovementDisposition(
    const std::string& deckPath, const std::string& receiptID, const std::vector<std::string>& rels,
    const std::map<std::string, std::string>& candidateNames,
    const std::map<std::string, std::string>& targetSHA256,
    const std::map<std::string, Json>& prior, const FileStore::PendingHistory& record) {
    if (record.id != receiptID || record.version != 1 || record.movementComplete != true ||
        (record.state != "pending" && record.state != "failed")) {
        return std::nullopt;
    }
    std::set<std::string> destinations(rels.begin(), rels.end());
    std::set<std::string> recordPaths(record.paths.begin(), record.paths.end());
    std::set<std::string> recordKeys;
    for (const auto& [path, digest] : record.expectedSHA256)
        recordKeys.insert(path);
    if (recordPaths != destinations || recordKeys != destinations ||
        record.paths.size() != rels.size()) {
        return std::nullopt;
    }
    std::map<std::string, std::string> priorDigests;
    for (const auto& rel : rels) {
        auto row = prior.find(rel);
        if (row == prior.end()) return std::nullopt;
        const std::string state = row->second.value("state", "");
        if (state == "absent") {
            priorDigests[rel] = "missing";
        } else if (state == "present" && row->second.contains("sha256") &&
                   row->second["sha256"].is_string() &&
                   FileStore::isLowerHexDigest(row->second["sha256"].get<std::string>())) {
            priorDigests[rel] = row->second["sha256"].get<std::string>();
        } else {
            return std::nullopt;
        }
    }
    const bool describesNew = record.expectedSHA256 == targetSHA256;
    const bool describesPrior = record.expectedSHA256 == priorDigests;
    if (!describesNew && !describesPrior) return std::nullopt;
    for (const auto& rel : rels) {
        const std::string destination = deckPath + "/" + rel;
        const std::string& digest = record.expectedSHA256.at(rel);
        auto kind = FileStore::preparedFileKind(destination);
        if (digest == "missing"
                ? kind != FileKind::missing
                : (!FileStore::isLowerHexDigest(digest) || kind != FileKind::regular)) {
            return std::nullopt;
        }
        auto candidate = candidateNames.find(rel);
        if (candidate == candidateNames.end() ||
            FileStore::preparedFileKind(parentOf(destination) + "/" + candidate->second) !=
                FileKind::missing) {
            return std::nullopt;
        }
    }
    auto backupOf = [&](const std::string& rel) {
        return parentOf(deckPath + "/" + rel) + "/" + prior.at(rel)["name"].get<std::string>();
    };
    if (describesNew) {
        bool intact = std::all_of(rels.begin(), rels.end(), [&](const std::string& rel) {
            const Json& row = prior.at(rel);
            return row.value("state", "") != "present" ||
                   (row.contains("name") &&
                    digestOf(backupOf(rel)) == row["sha256"].get<std::string>());
        });
        if (intact) return PreparedMovementDisposition::landed;
    }
    if (describesPrior) {
        bool gone = std::all_of(rels.begin(), rels.end(), [&](const std::string& rel) {
            const Json& row = prior.at(rel);
            return row.value("state", "") != "present" ||
                   (row.contains("name") &&
                    FileStore::preparedFileKind(backupOf(rel)) == FileKind::missing);
        });
        if (gone) return PreparedMovementDisposition::restored;
    }
    return std::nullopt;
}

namespace {

// The named backup and its descriptor are both the claimed file.
bool backupMatchesClaim(int folder, const std::string& leaf, int backup,
                        const FileStore::PreparedBackupClaim& claim) {
    auto byDescriptor = fs::fstat(backup);
    auto byName = fs::statAt(folder, leaf);
    for (const auto& status : {byDescriptor, byName}) {
        if (!status || !status->isRegular() || status->linkCount != 1 ||
            status->device != claim.backupDevice || status->inode != claim.backupInode ||
            status->owner != claim.backupUID || (status->mode & 07777) != claim.backupMode) {
            return false;
        }
    }
    return true;
}

bool folderMatchesClaim(const std::string& path, int folder,
                        const FileStore::PreparedBackupClaim& claim) {
    auto byDescriptor = fs::fstat(folder);
    auto byPath = fs::statAt(AT_FDCWD, path);
    return byDescriptor && byPath && byDescriptor->isDirectory() && byPath->isDirectory() &&
           byDescriptor->device == claim.parentDevice && byDescriptor->inode == claim.parentInode &&
           byPath->device == claim.parentDevice && byPath->inode == claim.parentInode;
}

}  // namespace

bool FileStore::copyClaimedPreparedBackup(const std::string& deckPath,
                                          const std::string& destination, const std::string& backup,
                                          const Json& row, int heldDescriptor) {
    FileStore::storeLock().assertHeld();
    auto claim = FileStore::preparedBackupClaim(row);
    if (!claim || !row.contains("sha256") || !row["sha256"].is_string()) return false;
    const std::string sha = row["sha256"].get<std::string>();
    auto authority = MutationRootAuthority::bind(
        deckPath, StableRootIdentity{claim->rootDevice, claim->rootInode});
    if (!authority) return false;
    const std::string folderPath = parentOf(backup);
    const std::string leaf = leafOf(backup);
    auto folder = fs::open(folderPath, O_RDONLY | O_DIRECTORY);
    if (!folder || !folderMatchesClaim(folderPath, folder->get(), *claim)) return false;
    fs::UniqueFd opened;
    int target = heldDescriptor;
    if (target < 0) {
        auto fd = fs::openAt(folder->get(), leaf, O_RDWR);
        if (!fd) return false;
        opened = std::move(*fd);
        target = opened.get();
    }
    auto rootHolds = [&] {
        return FileStore::pendingHistoryRootStillBound(deckPath, authority->descriptor(),
                                                       authority->root());
    };
    auto proven = [&] {
        return backupMatchesClaim(folder->get(), leaf, target, *claim) &&
               folderMatchesClaim(folderPath, folder->get(), *claim) && rootHolds();
    };
    if (!proven() || digestOf(destination) != sha) return false;
    auto source = fs::open(destination, O_RDONLY);
    if (!source) return false;
    auto before = fs::fstat(source->get());
    if (!before || !proven() || digestOf(destination) != sha) return false;
    if (!fs::ftruncate(target, 0)) return false;
    platform::Sha256 running;
    Bytes chunk(65'536);
    for (;;) {
        auto n = fs::readSome(source->get(), chunk);
        if (!n) return false;
        if (*n == 0) break;
        platform::ByteView piece(chunk.data(), *n);
        if (!proven() || !fs::writeAll(target, piece)) return false;
        running.update(piece);
    }
    auto after = fs::fstat(source->get());
    if (platform::hexEncode(running.finish()) != sha || !after ||
        !FileStore::sameStableRegularStat(*before, *after) || !proven() ||
        digestOf(destination) != sha || digestOf(backup) != sha) {
        return false;
    }
    return FileStore::operationWALBarrier(target, Checkpoint::mutationPayloadFile, "") &&
           FileStore::operationWALBarrier(folder->get(), Checkpoint::mutationPayloadNamespace,
                                          "") &&
           proven();
}

std::optional<std::pair<Json, Bytes>> FileStore::createClaimedPreparedBackup(
    const std::string& deckPath, const std::string& relativePath, const std::string& destination,
    const std::string& backup, const Json& row, const Json& journal, const Bytes& expected) {
    FileStore::storeLock().assertHeld();
    if (!row.is_object() || row.size() != 3 || row.value("state", "") != "present" ||
        !row.contains("name") || !row["name"].is_string() || !row.contains("sha256") ||
        !row["sha256"].is_string() || leafOf(backup) != row["name"].get<std::string>() ||
        FileStore::preparedFileKind(backup) != FileKind::missing ||
        digestOf(destination) != row["sha256"].get<std::string>() || !journal.contains("prior") ||
        !journal["prior"].contains(relativePath) || journal["prior"][relativePath] != row) {
        return std::nullopt;
    }
    auto authority = MutationRootAuthority::bind(deckPath, std::nullopt);
    if (!authority) return std::nullopt;
    const std::string folderPath = parentOf(backup);
    const std::string leaf = leafOf(backup);
    auto folder = fs::open(folderPath, O_RDONLY | O_DIRECTORY);
    if (!folder) return std::nullopt;
    auto fd = fs::openAt(folder->get(), leaf, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!fd) return std::nullopt;
    auto byDescriptor = fs::fstat(fd->get());
    auto byName = fs::statAt(folder->get(), leaf);
    auto folderStatus = fs::fstat(folder->get());
    if (!byDescriptor || !byName || !folderStatus) return std::nullopt;
    const bool sameEmptyFile = byName->isRegular() && byName->size == 0 &&
                               FileStore::sameStableRegularStat(*byDescriptor, *byName);
    if (sameEmptyFile && (byName->mode & 07777) != 0600) {
        // The volume does not keep owner-only permissions: it cannot carry a private backup.
        DeckVolumeSupport::noteRefused(fd->get());
        (void)fs::unlinkAt(folder->get(), leaf);
        return std::nullopt;
    }
    if (!sameEmptyFile || byName->linkCount != 1 || byName->owner != fs::realUserId()) {
        return std::nullopt;
    }
    Json claimed = row;
    claimed["backupRootDevice"] = std::to_string(authority->root().device);
    claimed["backupRootInode"] = std::to_string(authority->root().inode);
    claimed["backupParentDevice"] = std::to_string(folderStatus->device);
    claimed["backupParentInode"] = std::to_string(folderStatus->inode);
    claimed["backupDevice"] = std::to_string(byName->device);
    claimed["backupInode"] = std::to_string(byName->inode);
    claimed["backupUID"] = std::to_string(byName->owner);
    claimed["backupMode"] = std::to_string(byName->mode & 07777);
    if (!FileStore::claimedPreparedBackupIsBound(deckPath, backup, claimed)) return std::nullopt;
    Json updated = journal;
    updated["prior"][relativePath] = claimed;
    if (!FileStore::operationWALBarrier(fd->get(), Checkpoint::mutationPayloadFile, "") ||
        !FileStore::operationWALBarrier(folder->get(), Checkpoint::mutationPayloadNamespace, "")) {
        return std::nullopt;
    }
    auto published = publishPreparedBackupJournal(updated, expected, *authority);
    if (!published) return std::nullopt;
    if (!copyClaimedPreparedBackup(deckPath, destination, backup, claimed, fd->get())) {
        return std::nullopt;
    }
    return std::pair(claimed, *published);
}

}  // namespace dudodozo

#include <algorithm>
#include <cstdio>
#include <set>

#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreJournalInternal.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

using platform::Json;
using Kind = FileStore::WritePrecondition::Kind;

namespace {

std::string sixDigits(std::size_t index) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%06zu", index);
    return buffer;
}

bool allStrings(const Json& object) {
    if (!object.is_object()) return false;
    for (const auto& item : object.items()) {
        if (!item.value().is_string()) return false;
    }
    return true;
}

Json targetsObject(const std::vector<FileStore::OperationHandoffTargetRecord>& targets) {
    Json out = Json::object();
    for (const auto& t : targets)
        out[t.path] = FileStore::encodeOperationHandoffTarget(t);
    return out;
}

// A target object keyed by exactly rels, each decodable, in ascending path order.
std::optional<std::vector<FileStore::OperationHandoffTargetRecord>> decodeTargets(
    const Json& object, const std::vector<std::string>& rels) {
    if (!object.is_object() || object.size() != rels.size()) return std::nullopt;
    std::vector<FileStore::OperationHandoffTargetRecord> records;
    for (const std::string& path : rels) {
        if (!object.contains(path)) return std::nullopt;
        auto record = FileStore::decodeOperationHandoffTarget(path, object.at(path));
        if (!record) return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace

bool FileStore::isMutationJournalPhase(std::string_view phase) {
    for (std::string_view p :
         {phaseStaging, phaseStagingAborted, phasePrepared, phaseCancelSecured,
          phaseSupersededSecured, phaseMovedSupersededSecured, phaseHistorySecured}) {
        if (p == phase) return true;
    }
    return false;
}

std::string FileStore::mutationTombstonePath(const std::string& transactionID, std::size_t index,
                                             const std::string& sha256) {
    return std::string(tombstoneDirectoryName) + "/" + transactionID + "/" + sixDigits(index) +
           "-" + sha256 + ".deleted";
}

bool FileStore::validMutationTombstonePath(std::string_view path, const std::string& transactionID,
                                           const std::string& sha256) {
    const std::string prefix = std::string(tombstoneDirectoryName) + "/" + transactionID + "/";
    if (!path.starts_with(prefix)) return false;
    std::string_view leaf = path.substr(prefix.size());
    if (!FileStore::isSafeLeafName(leaf) || leaf.size() != 79 || leaf[6] != '-') return false;
    for (std::size_t i = 0; i < 6; ++i) {
        if (leaf[i] < '0' || leaf[i] > '9') return false;
    }
    return leaf == std::string(leaf.substr(0, 6)) + "-" + sha256 + ".deleted";
}

std::string FileStore::mutationCandidatePath(const std::string& target,
                                             const std::string& transactionID,
                                             const std::string& attemptID, std::size_t index,
                                             const std::string& sha256) {
    const std::string leaf = ".dudodozo-mutation-stage-" + transactionID + "-" + attemptID + "-" +
                             sixDigits(index) + "-" + sha256 + ".candidate";
    auto parent = FileStore::mutationParentDirectory(target);
    if (!parent || parent->empty()) return leaf;
    return *parent + "/" + leaf;
}

bool FileStore::validMutationCandidatePath(std::string_view candidate, const std::string& target,
                                           const std::string& transactionID,
                                           const std::string& attemptID, std::size_t index,
                                           const std::string& sha256) {
    if (!FileStore::isSafeRelativePath(candidate) || !FileStore::isLowerHexDigest(sha256) ||
        !FileStore::validMutationTransactionID(attemptID)) {
        return false;
    }
    if (FileStore::mutationParentDirectory(candidate) !=
        FileStore::mutationParentDirectory(target)) {
        return false;
    }
    if (!FileStore::mutationLeafName(candidate)) return false;
    return candidate == mutationCandidatePath(target, transactionID, attemptID, index, sha256);
}

// ---- Encoding ---------------------------------------------------------------------------------

std::optional<platform::Bytes> FileStore::encodeMutationJournal(const MutationJournal& journal) {
    const bool staging = journal.phase == phaseStaging || journal.phase == phaseStagingAborted;
    Json mutations = Json::object();
    std::vector<std::string> files;
    for (const MutationEntry& e : journal.entries) {
        files.push_back(e.path);
        const bool exact = e.precondition.isExact();
        Json row{{"action", std::string(toString(e.action))}, {"expectedSHA256", e.expectedSHA256}};
        if (e.action == MutationAction::delete_ || exact) {
            if (!e.tombstonePath || !e.tombstoneIdentity) return std::nullopt;
            row["tombstone"] = *e.tombstonePath;
            row["tombstoneIdentity"] =
                FileStore::encodeStableMutationRegularIdentity(*e.tombstoneIdentity);
        } else if (e.tombstonePath || e.tombstoneIdentity) {
            return std::nullopt;
        }
        if (e.action == MutationAction::write) {
            if (!e.candidatePath) return std::nullopt;
            if (e.targetPermissions && *e.targetPermissions > 511) return std::nullopt;
            if (e.candidateIdentity && e.candidateUnprovenIdentity &&
                (e.candidateIdentity->device != e.candidateUnprovenIdentity->device ||
                 e.candidateIdentity->inode != e.candidateUnprovenIdentity->inode)) {
                return std::nullopt;
            }
            if (e.candidateIdentity && e.targetPermissions &&
                e.candidateIdentity->permissions != *e.targetPermissions) {
                return std::nullopt;
            }
            if (!e.candidateIdentity && !staging) return std::nullopt;
            row["candidate"] = *e.candidatePath;
            if (e.targetPermissions)
                row["targetPermissions"] = std::to_string(*e.targetPermissions);
            if (e.candidateUnprovenIdentity) {
                row["candidateUnprovenIdentity"] =
                    FileStore::encodeStableRootIdentity(*e.candidateUnprovenIdentity);
            }
            if (e.candidateIdentity) {
                row["candidateIdentity"] =
                    FileStore::encodeStableMutationRegularIdentity(*e.candidateIdentity);
            }
        }
        mutations[e.path] = std::move(row);
    }
    if (!FileStore::operationHandoffRequestIsStructurallyValid(
            journal.operationHandoff, journal.transactionID, journal.root)) {
        return std::nullopt;
    }
    if (journal.handoffCertificateAuthority) {
        const auto& c = *journal.handoffCertificateAuthority;
        if (!journal.operationHandoff || !(c.operation == journal.operationHandoff->operation) ||
            c.phase != journal.operationHandoff->phase ||
            c.transactionID != journal.transactionID) {
            return std::nullopt;
        }
    }
    if (journal.phase == phaseHistorySecured && journal.operationHandoff) {
        if (!journal.completedTargets || !FileStore::frozenCompletionTargetsMatchEntries(
                                             *journal.completedTargets, journal.entries)) {
            return std::nullopt;
        }
    } else if (journal.completedTargets) {
        return std::nullopt;
    }
    if (journal.phase == phaseMovedSupersededSecured) {
        if (!journal.supersededTargets || !FileStore::frozenSupersessionTargetsMatchEntries(
                                              *journal.supersededTargets, journal.entries)) {
            return std::nullopt;
        }
    } else if (journal.supersededTargets) {
        return std::nullopt;
    }
    if (journal.phase == phaseSupersededSecured && journal.handoffCertificateAuthority) {
        return std::nullopt;
    }

    Json directories = Json::object();
    for (const auto& [path, identity] : journal.directories) {
        directories[path] = FileStore::encodeStableRootIdentity(identity);
    }
    Json preconditions = Json::object();
    for (const auto& [path, p] : journal.preconditions) {
        preconditions[path] = FileStore::encodeWritePrecondition(p);
    }
    Json out{{"version", mutationJournalVersion},
             {"transactionID", journal.transactionID},
             {"stagingAttemptID", journal.stagingAttemptID},
             {"phase", journal.phase},
             {"root", FileStore::encodeStableRootIdentity(journal.root)},
             {"directories", std::move(directories)},
             {"message", journal.message},
             {"files", files},
             {"commit", journal.commit},
             {"mutations", std::move(mutations)},
             {"writePreconditions", std::move(preconditions)}};
    if (journal.historyID) out["historyID"] = *journal.historyID;
    if (journal.sourceTopology) {
        out["sourceTopology"] = FileStore::encodeSourceTopology(*journal.sourceTopology);
    }
    if (journal.operationHandoff) {
        out["operationHandoff"] =
            FileStore::encodeOperationHandoffRequest(*journal.operationHandoff);
    }
    if (journal.handoffCertificateAuthority) {
        out["handoffCertificateAuthority"] = FileStore::encodeOperationHandoffCertificateAuthority(
            *journal.handoffCertificateAuthority);
    }
    if (journal.completedTargets)
        out["completedTargets"] = targetsObject(*journal.completedTargets);
    if (journal.supersededTargets) {
        out["supersededTargets"] = targetsObject(*journal.supersededTargets);
    }
    auto text = platform::writeJson(out);
    if (!text) return std::nullopt;
    return platform::toBytes(*text);
}

// ---- Decoding ---------------------------------------------------------------------------------

std::optional<FileStore::MutationJournal> FileStore::decodeMutationJournal(
    const Json& object, const std::vector<std::string>& rels,
    std::shared_ptr<const MutationRootAuthority> authority) {
    if (!object.is_object()) return std::nullopt;
    static const char* const kRequired[] = {
        "version", "transactionID", "stagingAttemptID",  "phase",
        "root",    "directories",   "message",           "files",
        "commit",  "mutations",     "writePreconditions"};
    static const char* const kOptional[] = {"historyID",        "sourceTopology",
                                            "operationHandoff", "handoffCertificateAuthority",
                                            "completedTargets", "supersededTargets"};
    std::size_t expectedKeys = 0;
    for (const char* key : kRequired) {
        if (!object.contains(key)) return std::nullopt;
        ++expectedKeys;
    }
    for (const char* key : kOptional) {
        if (object.contains(key)) ++expectedKeys;
    }
    if (object.size() != expectedKeys) return std::nullopt;

    const Json& version = object.at("version");
    if (!version.is_number() || version.get<double>() != mutationJournalVersion)
        return std::nullopt;

    MutationJournal j;
    const Json& tx = object.at("transactionID");
    const Json& attempt = object.at("stagingAttemptID");
    if (!tx.is_string() || !attempt.is_string()) return std::nullopt;
    j.transactionID = tx.get<std::string>();
    j.stagingAttemptID = attempt.get<std::string>();
    if (!FileStore::validMutationTransactionID(j.transactionID) ||
        !FileStore::validMutationTransactionID(j.stagingAttemptID)) {
        return std::nullopt;
    }
    const Json& phase = object.at("phase");
    if (!phase.is_string() || !isMutationJournalPhase(phase.get<std::string>()))
        return std::nullopt;
    j.phase = phase.get<std::string>();
    const Json& root = object.at("root");
    if (!allStrings(root)) return std::nullopt;
    auto rootIdentity = FileStore::decodeStableRootIdentity(root);
    if (!rootIdentity) return std::nullopt;
    j.root = *rootIdentity;

    const Json& directories = object.at("directories");
    if (!directories.is_object()) return std::nullopt;
    for (const auto& item : directories.items()) {
        if (!allStrings(item.value()) || !FileStore::isSafeRelativePath(item.key())) {
            return std::nullopt;
        }
    }
    const Json& message = object.at("message");
    const Json& commit = object.at("commit");
    if (!message.is_string() || !commit.is_boolean()) return std::nullopt;
    j.message = message.get<std::string>();
    j.commit = commit.get<bool>();

    if (!std::is_sorted(rels.begin(), rels.end())) return std::nullopt;
    std::set<std::string> relSet;
    for (const std::string& rel : rels) {
        if (!FileStore::isSafeRelativePath(rel)) return std::nullopt;
        std::string_view first = std::string_view(rel).substr(0, rel.find('/'));
        if (first.starts_with(".dudodozo-")) return std::nullopt;
        if (!relSet.insert(rel).second) return std::nullopt;
    }
    const Json& mutations = object.at("mutations");
    if (!mutations.is_object() || mutations.size() != relSet.size()) return std::nullopt;
    for (const auto& item : mutations.items()) {
        if (!relSet.contains(item.key())) return std::nullopt;
    }
    const Json& preconditions = object.at("writePreconditions");
    if (!preconditions.is_object()) return std::nullopt;
    for (const auto& item : preconditions.items()) {
        if (!allStrings(item.value()) || !FileStore::isSafeRelativePath(item.key())) {
            return std::nullopt;
        }
    }
    if (object.contains("historyID")) {
        const Json& history = object.at("historyID");
        if (!history.is_string() ||
            !FileStore::validMutationTransactionID(history.get<std::string>()) ||
            history.get<std::string>() != j.transactionID) {
            return std::nullopt;
        }
        j.historyID = history.get<std::string>();
    }
    for (const auto& item : preconditions.items()) {
        auto decoded = FileStore::decodeWritePrecondition(item.value());
        if (!decoded) return std::nullopt;
        j.preconditions[item.key()] = *decoded;
    }
    for (const std::string& rel : rels) {
        if (!j.preconditions.contains(rel)) return std::nullopt;
    }
    for (const auto& item : directories.items()) {
        auto decoded = FileStore::decodeStableRootIdentity(item.value());
        if (!decoded) return std::nullopt;
        j.directories[item.key()] = *decoded;
    }
    if (object.contains("sourceTopology")) {
        const Json& topology = object.at("sourceTopology");
        if (!allStrings(topology)) return std::nullopt;
        auto decoded = FileStore::decodeSourceTopology(topology);
        if (!decoded) return std::nullopt;
        auto winner = j.preconditions.find(decoded->winner);
        if (winner == j.preconditions.end() || !winner->second.isExact()) return std::nullopt;
        j.sourceTopology = *decoded;
    }
    if (object.contains("operationHandoff")) {
        auto request = FileStore::decodeOperationHandoffRequest(object.at("operationHandoff"));
        if (!request || !FileStore::operationHandoffRequestIsStructurallyValid(
                            request, j.transactionID, j.root)) {
            return std::nullopt;
        }
        j.operationHandoff = *request;
    }
    if (object.contains("handoffCertificateAuthority")) {
        if (!j.operationHandoff) return std::nullopt;
        auto certificate = FileStore::decodeOperationHandoffCertificateAuthority(
            object.at("handoffCertificateAuthority"));
        if (!certificate || !(certificate->operation == j.operationHandoff->operation) ||
            certificate->phase != j.operationHandoff->phase ||
            certificate->transactionID != j.transactionID) {
            return std::nullopt;
        }
        j.handoffCertificateAuthority = *certificate;
    }

    // The entries.
    const bool staging = j.phase == phaseStaging || j.phase == phaseStagingAborted;
    std::set<std::string> tombstonesSeen;
    std::set<std::string> candidatesSeen;
    bool earlierWriteUnproven = false;
    bool anyTombstone = false;
    for (std::size_t i = 0; i < rels.size(); ++i) {
        const std::string& p = rels[i];
        const Json& row = mutations.at(p);
        if (!row.is_object() || !row.contains("action") || !row.contains("expectedSHA256")) {
            return std::nullopt;
        }
        const Json& action = row.at("action");
        const Json& expected = row.at("expectedSHA256");
        if (!action.is_string() || !expected.is_string()) return std::nullopt;
        auto parsedAction = parseFileMutationAction(action.get<std::string>());
        if (!parsedAction) return std::nullopt;
        MutationEntry e;
        e.path = p;
        e.action = *parsedAction;
        e.precondition = j.preconditions.at(p);
        e.expectedSHA256 = expected.get<std::string>();

        auto readTombstone = [&]() -> bool {
            const Json& tombstone = row.at("tombstone");
            const Json& identity = row.at("tombstoneIdentity");
            if (!tombstone.is_string() || !allStrings(identity)) return false;
            const std::string path = tombstone.get<std::string>();
            if (path != mutationTombstonePath(j.transactionID, i, e.precondition.sha256) ||
                !validMutationTombstonePath(path, j.transactionID, e.precondition.sha256) ||
                !tombstonesSeen.insert(path).second) {
                return false;
            }
            auto decoded = FileStore::decodeStableMutationRegularIdentity(identity);
            if (!decoded || decoded->device != e.precondition.device ||
                decoded->inode != e.precondition.inode ||
                decoded->sha256 != e.precondition.sha256) {
                return false;
            }
            if (e.precondition.kind == Kind::exactPermissions &&
                decoded->permissions != e.precondition.permissions) {
                return false;
            }
            e.tombstonePath = path;
            e.tombstoneIdentity = *decoded;
            anyTombstone = true;
            return true;
        };

        if (e.action == MutationAction::delete_) {
            if (row.size() != 4 || !row.contains("tombstone") ||
                !row.contains("tombstoneIdentity")) {
                return std::nullopt;
            }
            if (e.expectedSHA256 != "missing" || !e.precondition.isExact()) return std::nullopt;
            if (!readTombstone()) return std::nullopt;
        } else {
            std::set<std::string> allowed{"action", "expectedSHA256", "candidate"};
            if (row.contains("targetPermissions")) {
                allowed.insert("targetPermissions");
                const Json& permissions = row.at("targetPermissions");
                auto value = FileStore::decodeUnsigned64(permissions);
                if (!value || *value > 511) return std::nullopt;
                e.targetPermissions = static_cast<std::uint16_t>(*value);
            }
            if (e.precondition.isExact()) {
                allowed.insert("tombstone");
                allowed.insert("tombstoneIdentity");
                if (!row.contains("tombstone") || !row.contains("tombstoneIdentity") ||
                    !readTombstone()) {
                    return std::nullopt;
                }
            }
            if (row.contains("candidateUnprovenIdentity")) {
                allowed.insert("candidateUnprovenIdentity");
                auto decoded =
                    FileStore::decodeStableRootIdentity(row.at("candidateUnprovenIdentity"));
                if (!decoded) return std::nullopt;
                e.candidateUnprovenIdentity = *decoded;
            }
            if (row.contains("candidateIdentity")) {
                allowed.insert("candidateIdentity");
                if (earlierWriteUnproven) return std::nullopt;
                const Json& identity = row.at("candidateIdentity");
                if (!allStrings(identity)) return std::nullopt;
                auto decoded = FileStore::decodeStableMutationRegularIdentity(identity);
                if (!decoded || decoded->sha256 != e.expectedSHA256) return std::nullopt;
                if (e.targetPermissions && decoded->permissions != *e.targetPermissions) {
                    return std::nullopt;
                }
                if (e.candidateUnprovenIdentity &&
                    (decoded->device != e.candidateUnprovenIdentity->device ||
                     decoded->inode != e.candidateUnprovenIdentity->inode)) {
                    return std::nullopt;
                }
                e.candidateIdentity = *decoded;
            } else {
                if (!staging) return std::nullopt;
                earlierWriteUnproven = true;
            }
            if (row.size() != allowed.size()) return std::nullopt;
            for (const auto& item : row.items()) {
                if (!allowed.contains(item.key())) return std::nullopt;
            }
            if (!FileStore::isLowerHexDigest(e.expectedSHA256)) return std::nullopt;
            const Json& candidate = row.at("candidate");
            if (!candidate.is_string()) return std::nullopt;
            const std::string c = candidate.get<std::string>();
            if (!validMutationCandidatePath(c, p, j.transactionID, j.stagingAttemptID, i,
                                            e.expectedSHA256) ||
                relSet.contains(c) || !candidatesSeen.insert(c).second) {
                return std::nullopt;
            }
            e.candidatePath = c;
        }
        j.entries.push_back(std::move(e));
    }

    // The folder claims are exactly those the transaction needed.
    std::set<std::string> authorityPaths(rels.begin(), rels.end());
    for (const auto& [path, p] : j.preconditions)
        authorityPaths.insert(path);
    const auto required =
        FileStore::requiredMutationDirectoryPaths(authorityPaths, j.transactionID, anyTombstone);
    if (required.size() != j.directories.size()) return std::nullopt;
    for (const std::string& d : required) {
        if (!j.directories.contains(d)) return std::nullopt;
    }

    if (j.phase == phaseHistorySecured && j.operationHandoff) {
        if (!object.contains("completedTargets")) return std::nullopt;
        auto targets = decodeTargets(object.at("completedTargets"), rels);
        if (!targets || !FileStore::frozenCompletionTargetsMatchEntries(*targets, j.entries)) {
            return std::nullopt;
        }
        j.completedTargets = std::move(*targets);
    } else if (object.contains("completedTargets")) {
        return std::nullopt;
    }
    if (j.phase == phaseMovedSupersededSecured) {
        if (!object.contains("supersededTargets")) return std::nullopt;
        auto targets = decodeTargets(object.at("supersededTargets"), rels);
        if (!targets || !FileStore::frozenSupersessionTargetsMatchEntries(*targets, j.entries)) {
            return std::nullopt;
        }
        j.supersededTargets = std::move(*targets);
    } else if (object.contains("supersededTargets")) {
        return std::nullopt;
    }
    if (j.phase == phaseSupersededSecured && j.handoffCertificateAuthority) return std::nullopt;
    j.authority = std::move(authority);
    return j;
}

std::optional<FileStore::MutationJournal> FileStore::decodeMutationJournalBytes(
    platform::ByteView bytes, std::shared_ptr<const MutationRootAuthority> authority) {
    auto parsed = platform::parseJson(bytes);
    if (!parsed || !parsed->is_object() || !parsed->contains("files")) return std::nullopt;
    const Json& files = parsed->at("files");
    if (!files.is_array()) return std::nullopt;
    std::vector<std::string> rels;
    for (const Json& f : files) {
        if (!f.is_string()) return std::nullopt;
        rels.push_back(f.get<std::string>());
    }
    return decodeMutationJournal(*parsed, rels, std::move(authority));
}

}  // namespace dudodozo

#include <cerrno>

#include "platform/Fs.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreTopology.h"
#include "store/transaction/FileStoreTopologyInternal.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using State = FileStore::MutationTopologyState;
using Kind = FileStore::WritePrecondition::Kind;
using FileKind = FileStore::PreparedFileKind;

namespace {

bool identityFits(const FileStore::StableMutationRegularIdentity& identity,
                  const FileStore::WritePrecondition& condition) {
    if (identity.device != condition.device || identity.inode != condition.inode ||
        identity.sha256 != condition.sha256) {
        return false;
    }
    return condition.kind != Kind::exactPermissions ||
           identity.permissions == condition.permissions;
}

// What is at one path, as the state rules look at it.
struct PathLook {
    FileKind kind = FileKind::other;
    bool hasNode = false;
    bool matches = false;  // the full identity match against the identity asked about
};

PathLook look(std::string_view path,
              const std::optional<FileStore::StableMutationRegularIdentity>& identity,
              const FileStore::MutationDirectorySession& session) {
    PathLook out;
    out.kind = FileStore::mutationFileKind(path, session);
    if (out.kind == FileKind::regular) {
        out.hasNode = FileStore::stableMutationRegularNodeIdentity(path, session).has_value();
        out.matches =
            identity && FileStore::mutationRegularIdentityMatches(path, *identity, session);
    }
    return out;
}

bool treeBound(const std::string& deckPath, const FileStore::MutationDirectorySession& s) {
    return FileStore::mutationDescriptorTreeStillBound(deckPath, s);
}

// Steps shared by mutationTopologyMatches and refreshedOvertakenMutationPaths: the session, the
// source topology and the witness preconditions. None when any fails.
std::unique_ptr<FileStore::MutationDirectorySession> openAndCheckWitnesses(
    const std::string& deckPath, const FileStore::MutationJournal& journal) {
    auto session = FileStore::openJournalSession(deckPath, journal);
    if (!session) return nullptr;
    if (!FileStore::mutationSourceTopologyMatches(deckPath, journal, *session)) return nullptr;
    std::set<std::string> entryPaths;
    for (const auto& e : journal.entries)
        entryPaths.insert(e.path);
    for (const auto& [path, condition] : journal.preconditions) {
        if (entryPaths.contains(path)) continue;
        switch (condition.kind) {
            case Kind::unconstrained:
                break;
            case Kind::absent: {
                auto parent = FileStore::mutationParentDescriptor(path, *session);
                if (!parent) return nullptr;
                auto status = fs::statAt(parent->first, parent->second);
                if (status || status.error().code != ENOENT) return nullptr;
                break;
            }
            case Kind::exact:
            case Kind::exactPermissions: {
                auto identity = FileStore::stableMutationRegularIdentity(path, *session);
                if (!identity || !identityFits(*identity, condition)) return nullptr;
                break;
            }
        }
    }
    return session;
}

}  // namespace

bool FileStore::mutationWritePreconditionMatches(std::string_view path,
                                                 const WritePrecondition& condition,
                                                 const MutationDirectorySession& session) {
    switch (condition.kind) {
        case Kind::unconstrained:
            return true;
        case Kind::absent:
            return FileStore::mutationFileKind(path, session) == FileKind::missing;
        case Kind::exact:
        case Kind::exactPermissions: {
            auto identity = FileStore::stableMutationRegularIdentity(path, session);
            return identity && identityFits(*identity, condition);
        }
    }
    return false;
}

bool FileStore::sourceTopologyMatches(const std::string& deckPath,
                                      const std::optional<SourceTopology>& topology,
                                      const MutationDirectorySession& session) {
    if (!treeBound(deckPath, session)) return false;
    if (!topology) return true;
    const StableRootIdentity root{topology->rootDevice, topology->rootInode};
    if (!(root == session.root)) return false;
    auto deck = session.descriptors.find("");
    if (deck == session.descriptors.end()) return false;
    auto names = FileStore::pendingHistoryDirectoryNames(deck->second);
    if (!names) return false;
    if (!FileStore::mutationDescriptorTreeStillBound(deckPath, root, session.claims,
                                                     session.descriptors)) {
        return false;
    }
    auto selected = DeckSourceSnapshot::selectedName(*names);
    return selected && *selected == topology->winner;
}

bool FileStore::mutationSourceTopologyMatches(const std::string& deckPath,
                                              const MutationJournal& journal,
                                              const MutationDirectorySession& session) {
    if (!journal.sourceTopology) return true;
    if (sourceTopologyMatches(deckPath, journal.sourceTopology, session)) return true;
    // The winner may be missing only because this transaction is halfway through replacing it.
    const SourceTopology& topology = *journal.sourceTopology;
    if (!(StableRootIdentity{topology.rootDevice, topology.rootInode} == session.root)) {
        return false;
    }
    if (!FileStore::mutationJournalRootStillBound(deckPath, journal)) return false;
    const MutationEntry* winner = nullptr;
    for (const auto& e : journal.entries) {
        if (e.path == topology.winner) {
            winner = &e;
            break;
        }
    }
    if (!winner || mutationTopologyState(session, *winner) != State::exactPredecessorDisplaced) {
        return false;
    }
    auto deck = session.descriptors.find("");
    if (deck == session.descriptors.end()) return false;
    auto names = FileStore::pendingHistoryDirectoryNames(deck->second);
    if (!names || !FileStore::mutationJournalRootStillBound(deckPath, journal)) return false;
    for (const std::string& name : *names) {
        if (name == topology.winner) return false;
    }
    names->push_back(topology.winner);
    auto selected = DeckSourceSnapshot::selectedName(*names);
    return selected && *selected == topology.winner;
}

FileStore::MutationTopologyState FileStore::mutationTopologyState(
    const MutationDirectorySession& session, const MutationEntry& entry) {
    const WritePrecondition& condition = entry.precondition;
    if (entry.action == MutationAction::delete_) {
        if (!entry.tombstonePath || !entry.tombstoneIdentity) return State::invalid;
        const PathLook tomb = look(*entry.tombstonePath, entry.tombstoneIdentity, session);
        if (tomb.kind != FileKind::missing) {
            if (tomb.kind != FileKind::regular || !tomb.matches) return State::invalid;
            const PathLook at = look(entry.path, entry.tombstoneIdentity, session);
            if (at.kind == FileKind::missing) return State::consumed;
            if (at.kind == FileKind::regular && at.hasNode && !at.matches) {
                return State::exactSupersededAfterMovement;
            }
            return State::invalid;
        }
        if (mutationWritePreconditionMatches(entry.path, condition, session)) {
            return State::unconsumed;
        }
        const PathLook at = look(entry.path, std::nullopt, session);
        if (at.kind == FileKind::missing) return State::exactSupersededBeforeMovement;
        if (at.kind == FileKind::regular && at.hasNode) return State::exactSupersededBeforeMovement;
        return State::invalid;
    }

    if (!entry.candidatePath || !entry.candidateIdentity) return State::invalid;
    const PathLook at = look(entry.path, entry.candidateIdentity, session);
    const bool foreign = at.kind == FileKind::regular && at.hasNode && !at.matches;
    const PathLook candidate = look(*entry.candidatePath, entry.candidateIdentity, session);
    const bool exact = condition.isExact();

    if (candidate.kind != FileKind::missing) {
        if (candidate.kind != FileKind::regular || !candidate.matches) return State::invalid;
        if (at.matches) return State::invalid;  // one file cannot be in both places
        if (condition.kind == Kind::unconstrained) return State::unconsumed;
        if (condition.kind == Kind::absent) {
            if (at.kind == FileKind::missing) return State::unconsumed;
            if (foreign) return State::expectedAbsentOccupied;
            return State::invalid;
        }
        if (!entry.tombstonePath || !entry.tombstoneIdentity) return State::invalid;
        const PathLook tomb = look(*entry.tombstonePath, entry.tombstoneIdentity, session);
        if (tomb.kind == FileKind::other) return State::invalid;
        if (tomb.kind == FileKind::missing) {
            if (mutationWritePreconditionMatches(entry.path, condition, session)) {
                return State::unconsumed;
            }
            if (at.kind == FileKind::missing || foreign)
                return State::exactSupersededBeforeMovement;
            return State::invalid;
        }
        if (!tomb.matches) return State::invalid;
        if (at.kind == FileKind::missing) return State::exactPredecessorDisplaced;
        if (foreign) return State::exactSupersededAfterMovement;
        return State::invalid;
    }

    if (at.kind == FileKind::regular && at.matches) {
        if (!exact) return State::consumed;
        if (!entry.tombstonePath || !entry.tombstoneIdentity) return State::invalid;
        return FileStore::mutationRegularIdentityMatches(*entry.tombstonePath,
                                                         *entry.tombstoneIdentity, session)
                   ? State::consumed
                   : State::invalid;
    }
    if (!exact) {
        return at.kind == FileKind::missing || foreign ? State::overtakenAfterMovement
                                                       : State::invalid;
    }
    if (!entry.tombstonePath || !entry.tombstoneIdentity) return State::invalid;
    if (!FileStore::mutationRegularIdentityMatches(*entry.tombstonePath, *entry.tombstoneIdentity,
                                                   session)) {
        return State::invalid;
    }
    return at.kind == FileKind::missing || foreign ? State::exactSupersededAfterMovement
                                                   : State::invalid;
}

bool FileStore::mutationTopologyMatches(const std::string& deckPath, const MutationJournal& journal,
                                        const std::set<std::string>& consumed,
                                        const std::set<std::string>& overtaken) {
    auto session = openAndCheckWitnesses(deckPath, journal);
    if (!session) return false;
    for (const auto& entry : journal.entries) {
        const State state = mutationTopologyState(*session, entry);
        if (overtaken.contains(entry.path)) {
            if (!consumed.contains(entry.path) || state != State::overtakenAfterMovement) {
                return false;
            }
        } else if (consumed.contains(entry.path)) {
            if (state != State::consumed) return false;
        } else if (state != State::unconsumed && state != State::exactPredecessorDisplaced) {
            return false;
        }
    }
    return treeBound(deckPath, *session);
}

std::optional<std::set<std::string>> FileStore::refreshedOvertakenMutationPaths(
    const std::string& deckPath, const MutationJournal& journal,
    const std::set<std::string>& consumed, const std::set<std::string>& overtaken) {
    auto session = openAndCheckWitnesses(deckPath, journal);
    if (!session) return std::nullopt;
    std::set<std::string> answer = overtaken;
    for (const auto& entry : journal.entries) {
        const State state = mutationTopologyState(*session, entry);
        if (overtaken.contains(entry.path)) {
            if (!consumed.contains(entry.path) || state != State::overtakenAfterMovement) {
                return std::nullopt;
            }
        } else if (consumed.contains(entry.path)) {
            if (state == State::overtakenAfterMovement) {
                answer.insert(entry.path);
            } else if (state != State::consumed) {
                return std::nullopt;
            }
        } else if (state != State::unconsumed && state != State::exactPredecessorDisplaced) {
            return std::nullopt;
        }
    }
    if (!treeBound(deckPath, *session)) return std::nullopt;
    return answer;
}

}  // namespace dudodozo

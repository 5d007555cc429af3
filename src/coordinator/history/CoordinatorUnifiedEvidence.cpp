#include "coordinator/history/CoordinatorUnifiedEvidence.h"

namespace dudodozo::CoordinatorCore {

using Certificate = FileStore::OperationHandoffCertificateRecord;
using Precondition = FileStore::WritePrecondition;
using Target = FileStore::OperationHandoffTargetRecord;

namespace {

// One target per path; nullptr when the certificate lists the path twice or not at all.
const Target* targetFor(const Certificate& certificate, const std::string& path) {
    const Target* found = nullptr;
    for (const auto& target : certificate.targets) {
        if (target.path != path) continue;
        if (found) return nullptr;
        found = &target;
    }
    return found;
}

std::optional<Precondition> current(Engine& engine, const std::string& deckPath,
                                    const std::string& path,
                                    const DeckContentWALRootIdentity& root) {
    return engine.store().captureWritePreconditionWithPermissions(deckPath, path,
                                                                 {root.device, root.inode});
}

// The precondition a certified write promises: its candidate with the expected digest and mode.
std::optional<Precondition> candidate(const Target& target, const std::string& sha256,
                                      std::uint16_t permissions) {
    if (!target.candidateIdentity) return std::nullopt;
    return Precondition::exact(target.candidateIdentity->device, target.candidateIdentity->inode,
                               sha256, permissions);
}

// A source certificate's write of path with exactly this digest and mode.
std::optional<Precondition> certifiedSourceWrite(const Certificate& certificate,
                                                 const std::string& path,
                                                 const std::string& sha256,
                                                 std::uint16_t permissions) {
    const Target* target = targetFor(certificate, path);
    if (!target || target->action != FileStore::FileMutationAction::write ||
        !target->candidateIdentity || target->candidateIdentity->sha256 != sha256 ||
        target->candidateIdentity->permissions != permissions) {
        return std::nullopt;
    }
    return candidate(*target, sha256, permissions);
}

}  // namespace

bool unifiedCertificateMatches(const Certificate& certificate,
                               const std::vector<DeckContentWALMutation>& mutations,
                               FileStore::OperationHandoffPhase phase,
                               const std::string& receiptID) {
    if (certificate.authority.phase != phase || certificate.authority.transactionID != receiptID)
        return false;
    if (certificate.targets.size() != mutations.size()) return false;
    for (std::size_t i = 0; i < mutations.size(); ++i) {
        const auto& target = certificate.targets[i];
        const auto& mutation = mutations[i];
        if (target.path != mutation.relativePath) return false;
        if (mutation.action.kind == DeckContentWALMutationAction::Kind::write) {
            const auto& written = *mutation.action.target;
            if (target.action != FileStore::FileMutationAction::write || target.expectedMissing ||
                target.predecessorTombstoneIdentity || !target.candidateIdentity ||
                target.candidateIdentity->sha256 != written.sha256 ||
                target.candidateIdentity->permissions != written.permissions) {
                return false;
            }
        } else if (target.action != FileStore::FileMutationAction::delete_ ||
                   !target.expectedMissing || target.candidateIdentity ||
                   !target.predecessorTombstoneIdentity) {
            return false;
        }
    }
    return true;
}

OperationClaimState unifiedCertifiedState(Engine& engine, const std::string& deckPath,
                                          const Certificate& certificate,
                                          const std::vector<DeckContentWALMutation>& mutations,
                                          const DeckContentWALRootIdentity& root,
                                          const std::set<std::string>& supersededByLaterPhase) {
    bool changed = false;
    for (const auto& mutation : mutations) {
        const Target* target = targetFor(certificate, mutation.relativePath);
        if (!target) return OperationClaimState::indeterminate;
        if (supersededByLaterPhase.contains(mutation.relativePath)) continue;
        auto now = current(engine, deckPath, mutation.relativePath, root);
        if (!now) return OperationClaimState::indeterminate;
        Precondition expected = Precondition::absent();
        if (mutation.action.kind == DeckContentWALMutationAction::Kind::write) {
            const auto& written = *mutation.action.target;
            auto promised = candidate(*target, written.sha256, written.permissions);
            if (!promised) return OperationClaimState::indeterminate;
            expected = *promised;
        }
        if (!(*now == expected)) changed = true;
    }
    return changed ? OperationClaimState::changed : OperationClaimState::intact;
}

OperationClaimState unifiedSelectedSourceState(
    Engine& engine, const std::string& deckPath, const DeckContentOperationWALV3& operation,
    const std::optional<Certificate>& sourceCertificate,
    const std::optional<Certificate>& derivedCertificate) {
    const auto& selected = operation.selectedSource;
    auto among = [&](const std::vector<DeckContentWALMutation>& mutations)
        -> const DeckContentWALMutation* {
        for (const auto& mutation : mutations) {
            if (mutation.relativePath == selected.relativePath) return &mutation;
        }
        return nullptr;
    };
    if (sourceCertificate && derivedCertificate &&
        derivedCertificate->aggregate == FileStore::OperationHandoffAggregate::landed &&
        derivedCertificate->predecessorSourceCertificate == sourceCertificate->authority &&
        among(operation.derivedMutations) &&
        unifiedCertificateMatches(*derivedCertificate, operation.derivedMutations,
                                  FileStore::OperationHandoffPhase::derived, operation.receiptID)) {
        return OperationClaimState::intact;
    }
    if (const auto* mutation = among(operation.sourceMutations); mutation && sourceCertificate) {
        const bool writesSaved = mutation->action.kind == DeckContentWALMutationAction::Kind::write &&
                                 mutation->action.target->sha256 == selected.savedTargetSHA256;
        return writesSaved ? OperationClaimState::intact : OperationClaimState::indeterminate;
    }
    auto now = current(engine, deckPath, selected.relativePath, operation.root);
    if (!now) return OperationClaimState::indeterminate;
    return *now == Precondition::exact(selected.device, selected.inode, selected.sha256,
                                       selected.permissions)
               ? OperationClaimState::intact
               : OperationClaimState::changed;
}

UnifiedWALPreconditionInspection unifiedWALPreconditionInspection(
    Engine& engine, const std::string& deckPath,
    const std::vector<DeckContentWALMutation>& mutations, const DeckContentWALRootIdentity& root,
    const std::optional<Certificate>& sourceCertificate) {
    using Kind = UnifiedWALPreconditionInspection::Kind;
    const UnifiedWALPreconditionInspection indeterminate{Kind::indeterminate, {}};
    UnifiedWALPreconditionInspection out{Kind::holds, {}};
    bool changed = false;
    for (const auto& mutation : mutations) {
        const auto& predecessor = mutation.predecessor;
        Precondition expected;
        switch (predecessor.kind) {
            case DeckContentWALPredecessor::Kind::absent:
                if (predecessor.parentDevice != root.device ||
                    predecessor.parentInode != root.inode) {
                    return indeterminate;
                }
                expected = Precondition::absent();
                break;
            case DeckContentWALPredecessor::Kind::exact:
                expected = Precondition::exact(predecessor.exact.device, predecessor.exact.inode,
                                               predecessor.exact.sha256,
                                               predecessor.exact.permissions);
                break;
            case DeckContentWALPredecessor::Kind::sourceTarget: {
                if (!sourceCertificate) return indeterminate;
                auto certified = certifiedSourceWrite(*sourceCertificate, mutation.relativePath,
                                                      predecessor.sha256, predecessor.permissions);
                if (!certified) return indeterminate;
                expected = *certified;
                break;
            }
        }
        auto now = current(engine, deckPath, mutation.relativePath, root);
        if (!now) return indeterminate;
        out.preconditions[mutation.relativePath] = expected;
        if (!(*now == expected)) changed = true;
    }
    if (changed) return {Kind::changed, {}};
    return out;
}

std::optional<std::map<std::string, Precondition>> unifiedDerivedPreconditions(
    Engine& engine, const std::string& deckPath,
    const std::map<std::string, DeckUnifiedHistoryDerivedPredecessor>& plan,
    const Certificate& sourceCertificate, const DeckContentWALRootIdentity& root) {
    std::map<std::string, Precondition> out;
    for (const auto& [path, predecessor] : plan) {
        auto now = current(engine, deckPath, path, root);
        if (!now) return std::nullopt;
        if (predecessor.kind == DeckUnifiedHistoryDerivedPredecessor::Kind::current) {
            if (!(*now == predecessor.precondition)) return std::nullopt;
            out[path] = predecessor.precondition;
        } else {
            auto certified = certifiedSourceWrite(sourceCertificate, path, predecessor.sha256,
                                                  predecessor.permissions);
            if (!certified || !(*certified == *now)) return std::nullopt;
            out[path] = *certified;
        }
    }
    return out;
}

std::map<std::string, std::string> unifiedFinalSHA256(
    const std::vector<DeckContentWALMutation>& source,
    const std::vector<DeckContentWALMutation>& derived) {
    std::map<std::string, std::string> out;
    for (const auto* list : {&source, &derived}) {
        for (const auto& mutation : *list) {
            out[mutation.relativePath] =
                mutation.action.kind == DeckContentWALMutationAction::Kind::write
                    ? mutation.action.target->sha256
                    : "missing";
        }
    }
    return out;
}

bool unifiedNoMovementIsProven(Engine& engine, const std::string& deckPath,
                               const FileStore::OperationWALAuthority& authority) {
    if (engine.store().mutationJournalStatus(deckPath,
                                             {authority.rootDevice, authority.rootInode}) !=
        FileStore::AuthorityPresence::absent) {
        return false;
    }
    using Kind = OperationHandoffEvidence::Kind;
    if (engine.operationHandoffEvidence(deckPath, authority,
                                        FileStore::OperationHandoffPhase::source)
            .kind != Kind::absent) {
        return false;
    }
    return engine
               .operationHandoffEvidence(deckPath, authority,
                                         FileStore::OperationHandoffPhase::derived)
               .kind == Kind::absent;
}

}  // namespace dudodozo::CoordinatorCore

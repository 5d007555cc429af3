#include "coordinator/unified/DeckUnifiedHistoryWriterPlan.h"

#include <algorithm>
#include <set>

#include "platform/Crypto.h"

namespace dudodozo {

namespace {

using Precondition = FileStore::WritePrecondition;
using PK = Precondition::Kind;
using PlanFailure = DeckUnifiedHistoryWriterPlanFailure;
using FK = PlanFailure::Kind;
using DeckUnifiedHistoryWriterPlan::Creations;
using DeckUnifiedHistoryWriterPlan::Preconditions;

// What a path is compared against when deciding whether an output changes it: a file's digest
// and mode, or nothing there.
struct Comparable {
    std::optional<std::pair<std::string, std::uint16_t>> file;
};

std::unexpected<DeckUnifiedHistoryError> fail(FK kind, std::string path = {}) {
    return std::unexpected(DeckUnifiedHistoryError(PlanFailure::at(kind, std::move(path))));
}

std::string digestOf(const platform::Bytes& bytes) {
    return platform::hexEncode(platform::Sha256::digest(bytes));
}

bool validCreation(const DeckUnifiedHistoryCreationAuthority& authority) {
    return authority.parentDevice != 0 && authority.parentInode != 0 && authority.permissions < 512;
}

// The comparison map of the predecessors themselves: pinned files and absent paths; byte-only and
// unconstrained predecessors give nothing.
std::map<std::string, Comparable> comparablePredecessors(const Preconditions& predecessors) {
    std::map<std::string, Comparable> out;
    for (const auto& [path, precondition] : predecessors) {
        if (precondition.kind == PK::exactPermissions) {
            out[path] = {std::pair{precondition.sha256, precondition.permissions}};
        } else if (precondition.kind == PK::absent) {
            out[path] = {};
        }
    }
    return out;
}

// The outputs that really change their comparison state, as replay targets in ascending order.
UnifiedHistoryResult<std::vector<DeckTransactionReplayPath>> effectiveTargets(
    const std::map<std::string, DeckUnifiedHistoryAuthoredState>& outputs,
    const std::map<std::string, Comparable>& comparison, const Preconditions& predecessors,
    const Creations& creations, const std::map<std::string, std::uint16_t>& replayPermissions,
    bool sourceOutputs) {
    std::vector<DeckTransactionReplayPath> targets;
    for (const auto& [path, output] : outputs) {
        auto predecessor = predecessors.find(path);
        if (predecessor == predecessors.end()) return fail(FK::missingPredecessor, path);
        const PK kind = predecessor->second.kind;
        if (sourceOutputs) {
            if (kind == PK::exact) return fail(FK::legacyByteOnlyPredecessor, path);
            if (kind == PK::unconstrained) return fail(FK::unconstrainedPredecessor, path);
        }
        auto compared = comparison.find(path);
        if (compared == comparison.end()) return fail(FK::missingPredecessor, path);
        if (kind == PK::exact) return fail(FK::legacyByteOnlyPredecessor, path);
        if (kind == PK::unconstrained) return fail(FK::unconstrainedPredecessor, path);
        if (output.isAbsent()) {
            if (compared->second.file) {
                targets.push_back({path, DeckTransactionReplayPathState::absent()});
            }
            continue;
        }
        std::uint16_t permissions = 0;
        std::optional<DeckUnifiedHistoryCreationAuthority> creation;
        if (kind == PK::exactPermissions) {
            permissions = predecessor->second.permissions;
        } else {
            auto found = creations.find(path);
            if (found == creations.end()) return fail(FK::missingCreationAuthority, path);
            if (!validCreation(found->second)) return fail(FK::invalidCreationAuthority, path);
            creation = found->second;
            permissions = found->second.permissions;
        }
        if (auto replay = replayPermissions.find(path); replay != replayPermissions.end()) {
            if (replay->second > 511) return fail(FK::invalidCreationAuthority, path);
            if (creation && replay->second != creation->permissions)
                return fail(FK::invalidCreationAuthority, path);
            permissions = replay->second;
        }
        const bool changes = !compared->second.file ||
                             compared->second.file->first != digestOf(*output.bytes) ||
                             compared->second.file->second != permissions;
        if (changes) {
            targets.push_back(
                {path, DeckTransactionReplayPathState::file(*output.bytes, permissions)});
        }
    }
    return targets;
}

// The write-ahead predecessor of a precondition: exactly the pinned file, or nothing in the folder
// that a creation authority names.
UnifiedHistoryResult<DeckContentWALPredecessor> strictPredecessor(const Precondition& precondition,
                                                                  const std::string& path,
                                                                  const Creations& creations) {
    switch (precondition.kind) {
        case PK::exactPermissions: {
            auto identity = DeckContentWALExactFileIdentity::make(
                precondition.device, precondition.inode, precondition.sha256,
                precondition.permissions);
            if (!identity) return std::unexpected(identity.error());
            return DeckContentWALPredecessor::exactly(std::move(*identity));
        }
        case PK::absent: {
            auto found = creations.find(path);
            if (found == creations.end()) return fail(FK::missingCreationAuthority, path);
            if (!validCreation(found->second)) return fail(FK::invalidCreationAuthority, path);
            return DeckContentWALPredecessor::absent(found->second.parentDevice,
                                                     found->second.parentInode);
        }
        case PK::exact:
            return fail(FK::legacyByteOnlyPredecessor, path);
        case PK::unconstrained:
            break;
    }
    return fail(FK::unconstrainedPredecessor, path);
}

// The file mutation and the write-ahead action of one target.
struct Movement {
    FileStore::FileMutation mutation;
    DeckContentWALMutationAction action;
};

UnifiedHistoryResult<Movement> movementOf(const DeckTransactionReplayPath& target) {
    if (target.state.isAbsent()) {
        return Movement{FileStore::FileMutation::delete_(), DeckContentWALMutationAction::remove()};
    }
    auto written =
        DeckContentWALWriteTarget::make(*target.state.data, std::nullopt, target.state.permissions);
    if (!written) return std::unexpected(written.error());
    return Movement{FileStore::FileMutation::write(*target.state.data, target.state.permissions),
                    DeckContentWALMutationAction::write(std::move(*written))};
}

std::vector<DeckTransactionReplayPath> sortedByPath(std::vector<DeckTransactionReplayPath> paths) {
    std::stable_sort(paths.begin(), paths.end(),
                     [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; });
    return paths;
}

UnifiedHistoryResult<DeckUnifiedHistoryDerivedBatch> derivedBatchOf(
    const std::vector<DeckTransactionReplayPath>& derivedTargets,
    const std::vector<DeckTransactionReplayPath>& sourceTargets, const Preconditions& predecessors,
    const Creations& creations) {
    std::map<std::string, const DeckTransactionReplayPath*> sources;
    for (const auto& target : sourceTargets)
        sources[target.relativePath] = &target;
    DeckUnifiedHistoryDerivedBatch batch;
    batch.targets = sortedByPath(derivedTargets);
    for (const auto& target : batch.targets) {
        const std::string& path = target.relativePath;
        DeckContentWALPredecessor walPredecessor;
        if (auto source = sources.find(path); source != sources.end()) {
            if (source->second->state.isAbsent()) return fail(FK::invalidDerivedOverlap, path);
            const std::string sha = digestOf(*source->second->state.data);
            const std::uint16_t permissions = source->second->state.permissions;
            batch.predecessors[path] =
                DeckUnifiedHistoryDerivedPredecessor::sourceTarget(sha, permissions);
            walPredecessor = DeckContentWALPredecessor::sourceTarget(sha, permissions);
        } else {
            auto precondition = predecessors.find(path);
            if (precondition == predecessors.end()) return fail(FK::missingPredecessor, path);
            batch.predecessors[path] =
                DeckUnifiedHistoryDerivedPredecessor::current(precondition->second);
            auto strict = strictPredecessor(precondition->second, path, creations);
            if (!strict) return std::unexpected(strict.error());
            walPredecessor = std::move(*strict);
        }
        auto movement = movementOf(target);
        if (!movement) return std::unexpected(movement.error());
        auto mutation =
            DeckContentWALMutation::make(path, std::move(walPredecessor), movement->action);
        if (!mutation) return std::unexpected(mutation.error());
        batch.fileMutations.emplace(path, std::move(movement->mutation));
        batch.walMutations.push_back(std::move(*mutation));
    }
    return batch;
}

}  // namespace

UnifiedHistoryResult<DeckUnifiedHistoryCreationAuthority> DeckUnifiedHistoryCreationAuthority::make(
    std::uint64_t parentDevice, std::uint64_t parentInode, std::uint16_t permissions) {
    DeckUnifiedHistoryCreationAuthority authority{parentDevice, parentInode, permissions};
    if (!validCreation(authority)) return fail(FK::invalidCreationAuthority, "<value>");
    return authority;
}

namespace DeckUnifiedHistoryWriterPlan {

std::expected<DeckTransactionManagedAuthority, DeckTransactionManagedAuthorityFailure>
managedAuthority(const DeckSourceSnapshot& selectedSource,
                 const std::vector<std::string>& presenterNotePaths,
                 const std::vector<std::string>& admittedAssetPaths,
                 const std::vector<std::string>& admittedFeedbackPaths) {
    return DeckTransactionManagedAuthority::create(selectedSource.name, presenterNotePaths,
                                                   admittedAssetPaths, admittedFeedbackPaths);
}

UnifiedHistoryResult<DeckUnifiedHistoryWriterBatch> replayBatch(
    const std::vector<DeckTransactionReplayPath>& targets,
    const Preconditions& currentPreconditions, const Creations& creations) {
    DeckUnifiedHistoryWriterBatch batch;
    batch.targets = sortedByPath(targets);
    for (std::size_t i = 1; i < batch.targets.size(); ++i) {
        if (batch.targets[i].relativePath == batch.targets[i - 1].relativePath)
            return fail(FK::duplicateTarget, batch.targets[i].relativePath);
    }
    for (const auto& target : batch.targets) {
        const std::string& path = target.relativePath;
        auto precondition = currentPreconditions.find(path);
        if (precondition == currentPreconditions.end()) return fail(FK::missingPredecessor, path);
        auto strict = strictPredecessor(precondition->second, path, creations);
        if (!strict) return std::unexpected(strict.error());
        if (!target.state.isAbsent()) {
            if (precondition->second.kind == PK::absent) {
                auto creation = creations.find(path);
                if (creation == creations.end()) return fail(FK::missingCreationAuthority, path);
                if (creation->second.permissions != target.state.permissions)
                    return fail(FK::invalidCreationAuthority, path);
            }
        } else if (precondition->second.kind != PK::exactPermissions) {
            return fail(FK::invalidDeletion, path);
        }
        auto movement = movementOf(target);
        if (!movement) return std::unexpected(movement.error());
        auto mutation = DeckContentWALMutation::make(path, std::move(*strict), movement->action);
        if (!mutation) return std::unexpected(mutation.error());
        batch.fileMutations.emplace(path, std::move(movement->mutation));
        batch.preconditions[path] = precondition->second;
        batch.walMutations.push_back(std::move(*mutation));
    }
    return batch;
}

UnifiedHistoryResult<DeckUnifiedHistoryAuthoredPlan> authoredPlan(
    const DeckSourceSnapshot& selectedSource, const std::vector<std::string>& presenterNotePaths,
    const std::map<std::string, DeckUnifiedHistoryAuthoredState>& sourceSurgery,
    const DeckUnifiedHistoryDerivedOutcome& derived, const Preconditions& predecessors,
    const Creations& creations, const std::optional<std::vector<std::string>>& managedAuthoredPaths,
    const std::map<std::string, std::uint16_t>& replayPermissions) {
    // 1. Something to write.
    if (sourceSurgery.empty()) return fail(FK::emptySourceSurgery);
    // 2 to 4. The authority the write runs under.
    auto defaults = managedAuthority(selectedSource, presenterNotePaths, {}, {});
    if (!defaults) return std::unexpected(defaults.error());
    const std::vector<std::string> managed = managedAuthoredPaths.value_or(defaults->paths());
    for (std::size_t i = 1; i < managed.size(); ++i) {
        if (!(managed[i - 1] < managed[i])) return fail(FK::unmanagedSourcePath, "<authority>");
    }
    const std::set<std::string> managedSet(managed.begin(), managed.end());
    std::vector<std::string> assets, feedback;
    for (const auto& path : defaults->paths()) {
        if (!managedSet.contains(path)) return fail(FK::unmanagedSourcePath, "<authority>");
    }
    const std::set<std::string> defaultSet(defaults->paths().begin(), defaults->paths().end());
    for (const auto& path : managed) {
        if (defaultSet.contains(path)) continue;
        if (path == DeckTransactionManagedAuthority::editableFeedbackPath) {
            feedback.push_back(path);
        } else {
            assets.push_back(path);
        }
    }
    auto authority = managedAuthority(selectedSource, presenterNotePaths, assets, feedback);
    if (!authority) return std::unexpected(authority.error());
    if (authority->paths() != managed) return fail(FK::unmanagedSourcePath, "<authority>");
    // 5. Every surgery path is managed.
    for (const auto& [path, state] : sourceSurgery) {
        if (!managedSet.contains(path)) return fail(FK::unmanagedSourcePath, path);
    }
    // 6, 7. The selected source is never deleted.
    const std::string& sourcePath = selectedSource.name;
    auto surgerySource = sourceSurgery.find(sourcePath);
    if (surgerySource != sourceSurgery.end() && surgerySource->second.isAbsent())
        return fail(FK::selectedSourceDeletion);
    std::map<std::string, DeckUnifiedHistoryAuthoredState> derivedOutputs;
    std::optional<DeckContentWALDerivedFailure> derivedFailure;
    if (derived.succeeded) {
        derivedOutputs = *derived.succeeded;
    } else {
        derivedFailure = derived.failed;
    }
    auto derivedSource = derivedOutputs.find(sourcePath);
    if (derivedSource != derivedOutputs.end() && derivedSource->second.isAbsent())
        return fail(FK::selectedSourceDeletion);
    // 8. A touched selected source is still the one the snapshot saw.
    if (surgerySource != sourceSurgery.end() || derivedSource != derivedOutputs.end()) {
        const DeckSourceClaim claim = selectedSource.claim();
        auto predecessor = predecessors.find(sourcePath);
        if (!claim.permissions || predecessor == predecessors.end() ||
            !(predecessor->second == Precondition::exact(selectedSource.device,
                                                         selectedSource.inode, claim.sha256,
                                                         *claim.permissions))) {
            return fail(FK::selectedSourceAuthorityMismatch);
        }
    }
    // 9, 10. The source batch.
    const auto comparedBefore = comparablePredecessors(predecessors);
    auto sourceTargets = effectiveTargets(sourceSurgery, comparedBefore, predecessors, creations,
                                          replayPermissions, /*sourceOutputs=*/true);
    if (!sourceTargets) return std::unexpected(sourceTargets.error());
    auto sourceBatch = replayBatch(*sourceTargets, predecessors, creations);
    if (!sourceBatch) return std::unexpected(sourceBatch.error());
    // 11. The state after the source batch.
    auto afterSource = comparedBefore;
    for (const auto& target : *sourceTargets) {
        afterSource[target.relativePath] =
            target.state.isAbsent()
                ? Comparable{}
                : Comparable{std::pair{digestOf(*target.state.data), target.state.permissions}};
    }
    // 12, 13. The derived batch.
    auto derivedTargets = effectiveTargets(derivedOutputs, afterSource, predecessors, creations, {},
                                           /*sourceOutputs=*/false);
    if (!derivedTargets) return std::unexpected(derivedTargets.error());
    auto derivedBatch = derivedBatchOf(*derivedTargets, *sourceTargets, predecessors, creations);
    if (!derivedBatch) return std::unexpected(derivedBatch.error());
    // 14. The terminal state of the authored paths.
    const std::set<std::string> notePaths(presenterNotePaths.begin(), presenterNotePaths.end());
    auto terminal = sourceSurgery;
    for (const auto& [path, state] : derivedOutputs) {
        if (path == sourcePath || notePaths.contains(path)) terminal[path] = state;
    }
    auto terminalTargets = effectiveTargets(terminal, comparedBefore, predecessors, creations,
                                            replayPermissions, /*sourceOutputs=*/true);
    if (!terminalTargets) return std::unexpected(terminalTargets.error());
    // 15.
    return DeckUnifiedHistoryAuthoredPlan{std::move(*authority), std::move(*sourceBatch),
                                          std::move(*derivedBatch), std::move(*terminalTargets),
                                          std::move(derivedFailure)};
}

}  // namespace DeckUnifiedHistoryWriterPlan
}  // namespace dudodozo

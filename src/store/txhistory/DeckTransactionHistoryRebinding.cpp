// Managed binding changes outside the timeline: adopting a persisted superset at construction,
// rebinding to a changed set of notes files, and resolving any other change by disabling.
#include <algorithm>

#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
using Status = DeckTransactionHistoryStatus;

namespace {

bool notesLike(std::string_view path) {
    return path.ends_with(".md") && path != "review.md" && !path.starts_with(".") &&
           !path.starts_with("assets/");
}

bool contains(const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
}

bool sameIdentity(const Store::DeckBinding& a, const Store::DeckBinding& b) {
    return a.canonicalPathSHA256 == b.canonicalPathSHA256 && a.rootDevice == b.rootDevice &&
           a.rootInode == b.rootInode;
}

}  // namespace

HistoryResult<void> Store::adoptPersistedManagedSuperset(
    const std::vector<std::string>& baselinePaths) {
    if (!exists(statePath_)) return {};
    auto bytes = readPrivateFile(statePath_, stateByteLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto object = parseObjectWithin(*bytes, kEnvelopeKeys);
    if (!object) return {};
    auto envelope = Envelope::fromJSON(*object);
    if (!envelope || envelope->version != schemaVersion || envelope->binding == binding_) return {};
    const auto& persisted = envelope->binding;
    if (!sameIdentity(persisted, binding_)) return refuse(Kind::malformedState);
    const auto& paths = persisted.managedPaths;
    if (paths.size() > static_cast<std::size_t>(defaultMaximumManagedPaths)) {
        return refuse(Kind::malformedState);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if ((i > 0 && !historyPathLess(paths[i - 1], paths[i])) || !validManagedPath(paths[i])) {
            return refuse(Kind::malformedState);
        }
    }
    const DeckBinding kept = binding_;
    binding_ = persisted;
    if (!validate(*envelope) || !verifyReachableBlobs(*envelope)) {
        binding_ = kept;
        return refuse(Kind::malformedState);
    }
    bool superset = std::all_of(baselinePaths.begin(), baselinePaths.end(),
                                [&](const std::string& p) { return contains(paths, p); }) &&
                    std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
                        return contains(baselinePaths, p) || admissibleExtra(p);
                    });
    if (superset) return {};
    binding_ = kept;
    pendingManagedRebind_ = PendingManagedRebind{sha256Hex(*bytes), persisted};
    return {};
}

std::optional<DeckTransactionHistoryPublicState> Store::rebindNotesLanguages(
    const Envelope& old, const std::optional<DeckTransactionOpeningSourceClaim>& openingSource) {
    const DeckBinding authority = binding_;
    std::vector<std::string> added;
    std::vector<std::string> removedAuthored;
    for (const auto& path : authority.managedPaths) {
        if (!contains(old.binding.managedPaths, path)) added.push_back(path);
    }
    for (const auto& path : old.binding.managedPaths) {
        if (contains(authority.managedPaths, path)) continue;
        if (!validManagedPath(path) || !admissibleExtra(path)) removedAuthored.push_back(path);
    }
    if (old.status != EnvelopeStatus::active || !old.timeline ||
        !sameIdentity(old.binding, authority) || (added.empty() && removedAuthored.empty())) {
        return std::nullopt;
    }
    if (!std::all_of(added.begin(), added.end(), notesLike) ||
        !std::all_of(removedAuthored.begin(), removedAuthored.end(), notesLike)) {
        return std::nullopt;
    }

    // A failure once the rebinding has begun: nothing is left half-done unless the rebound
    // state is already installed.
    auto failureRule = [&]() -> std::optional<DeckTransactionHistoryPublicState> {
        if (binding_ == old.binding || binding_ == authority) {
            binding_ = authority;
            return std::nullopt;
        }
        if (rawPersistedBinding() == std::optional<DeckBinding>(binding_)) {
            pendingManagedRebind_.reset();
            return DeckTransactionHistoryPublicState{Status::failed, std::nullopt, std::nullopt};
        }
        binding_ = authority;
        return std::nullopt;
    };

    std::vector<std::string> rebound;
    for (const auto& path : old.binding.managedPaths) {
        if (!contains(removedAuthored, path)) rebound.push_back(path);
    }
    rebound.insert(rebound.end(), added.begin(), added.end());
    std::stable_sort(rebound.begin(), rebound.end(), historyPathLess);
    if (rebound.size() > static_cast<std::size_t>(defaultMaximumManagedPaths)) {
        return failureRule();
    }
    binding_ = old.binding;
    auto settled = loadSettledManifest(old.binding.managedPaths, true);
    if (!settled) return failureRule();
    if (!*settled || (*settled)->manifestID != old.manifestID) {
        binding_ = authority;
        return std::nullopt;
    }
    auto nodes = timelineNodes(*old.timeline, **settled);
    if (!nodes) return failureRule();
    binding_ = authority;
    binding_.managedPaths = rebound;
    auto captured = captureManagedManifest(true, openingSource);
    if (!captured) return failureRule();
    TimelineNode live;
    for (const auto& path : captured->paths) {
        if (contains(added, path.relativePath))
            live.insert_or_assign(path.relativePath, path.state);
    }
    auto rebased =
        rebasedSnapshot(*old.timeline, *nodes, live,
                        std::set<std::string>(removedAuthored.begin(), removedAuthored.end()));
    if (!rebased) return failureRule();
    auto timeline = DeckHistoryTimeline::fromSnapshot(rebased->snapshot);
    if (!timeline) return failureRule();
    std::optional<std::string> entryID;
    if (rebased->current.manifestID != captured->manifestID) {
        auto appended = appendOutsideChange(*timeline, rebased->current, *captured);
        if (!appended) return failureRule();
        entryID = *appended;
    }
    Envelope next = activeEnvelope(*timeline);
    if (!verifyReachableBlobs(next) || !install(next, false)) return failureRule();
    pendingManagedRebind_.reset();
    writeOutsideChangeReceipt(entryID, timeline->currentManifestID(), !entryID.has_value());
    (void)garbageCollect();
    return DeckTransactionHistoryPublicState{entryID ? Status::recorded : Status::current,
                                             timeline->state(), std::nullopt};
}

HistoryResult<DeckTransactionHistoryPublicState> Store::recoverManagedBindingChange(
    const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement,
    const std::optional<DeckTransactionOpeningSourceClaim>& openingSource) {
    if (!pendingManagedRebind_) return refuse(Kind::malformedState);
    const PendingManagedRebind rebind = *pendingManagedRebind_;
    auto bytes = readPrivateFile(statePath_, stateByteLimit);
    if (!bytes) return std::unexpected(bytes.error());
    if (sha256Hex(*bytes) != rebind.stateSHA256) return refuse(Kind::malformedState);
    auto object = parseObjectWithin(*bytes, kEnvelopeKeys);
    if (!object) return refuse(Kind::malformedState);
    auto envelope = Envelope::fromJSON(*object);
    if (!envelope || !(envelope->binding == rebind.persistedBinding)) {
        return refuse(Kind::malformedState);
    }
    const DeckBinding authority = binding_;
    binding_ = rebind.persistedBinding;
    auto checked = validate(*envelope);
    if (checked) checked = verifyReachableBlobs(*envelope);
    binding_ = authority;
    if (!checked) return std::unexpected(checked.error());
    auto current = captureManagedManifest(false, openingSource);
    if (!current) return std::unexpected(current.error());
    const DeckTransactionHistoryPublicState disabledAtCurrent{Status::disabled, std::nullopt,
                                                              current->manifestID};

    if (expectedSettlement) {
        binding_ = rebind.persistedBinding;
        pendingManagedRebind_.reset();
        auto recovered = recoverThrowing(expectedSettlement, openingSource);
        binding_ = authority;
        pendingManagedRebind_ =
            PendingManagedRebind{stateFileSHA256().value_or(rebind.stateSHA256), envelope->binding};
        if (!recovered) return std::unexpected(recovered.error());
        if (recovered->status == Status::recovered || recovered->status == Status::disabled) {
            return disabledAtCurrent;
        }
        return DeckTransactionHistoryPublicState{Status::failed, std::nullopt, std::nullopt};
    }
    if (!exists(intentPath_)) {
        if (auto rebound = rebindNotesLanguages(*envelope, openingSource)) return *rebound;
        if (auto ok = retainInvalidatedEnvelope(*envelope); !ok) return std::unexpected(ok.error());
        if (auto ok =
                writeInvalidation(current->manifestID, "managed-binding-changed-outside-timeline");
            !ok) {
            return std::unexpected(ok.error());
        }
        if (auto ok = install(disabledEnvelope(current->manifestID), true); !ok) {
            return std::unexpected(ok.error());
        }
        pendingManagedRebind_.reset();
        collectGarbageAfterInstall();
        return disabledAtCurrent;
    }
    if (resolveOrphanIntent(*envelope, openingSource)) {
        return recoverManagedBindingChange(std::nullopt, openingSource);
    }
    return DeckTransactionHistoryPublicState{Status::failed, std::nullopt, std::nullopt};
}

}  // namespace dudodozo

// The enrollment hand-off: inventories, the strict first start, the observation frontier and the
// memory activation committed under it, and retired captures.
#include "store/deck/NativeDeckWatcher.h"

namespace dudodozo {
namespace {

using Failure = NativeDeckWatcherFailure;
using FailureKind = NativeDeckWatcherFailure::Kind;
using Gate = NativeDeckWatcherObservationGate;

std::unexpected<Failure> failure(FailureKind kind) {
    return std::unexpected(Failure::of(kind));
}

const std::string kReceiptFolder(DeckReceiptStore::directoryName);
const std::string kAdmission(DeckWebTurnAdmission::receiptID);

}  // namespace

std::expected<NativeDeckWatcher::EnrollmentInventory, NativeDeckWatcherInventoryError>
NativeDeckWatcher::captureEnrollmentInventory(const std::string& canonicalRoot) {
    NativeDeckWatcherDigestCache cache(512);
    auto first = NativeDeckWatcherScanner::capture(canonicalRoot, std::nullopt, cache);
    if (!first) return std::unexpected(first.error());
    auto second = NativeDeckWatcherScanner::capture(canonicalRoot, first->root, cache);
    if (!second) return std::unexpected(second.error());
    if (!(*first == *second)) {
        return std::unexpected(Failure::of(FailureKind::transactionBaselineChanged));
    }
    return EnrollmentInventory{canonicalRoot, std::move(*second)};
}

NativeDeckWatcherResult<> NativeDeckWatcher::EnrollmentInventory::validateRoot(
    const std::string& root, std::uint64_t device, std::uint64_t inode) const {
    if (canonicalRoot != root || value.root.device != device || value.root.inode != inode) {
        return failure(FailureKind::transactionBaselineChanged);
    }
    return {};
}

NativeDeckWatcherResult<> NativeDeckWatcher::EnrollmentInventory::validateOwnedPublicationDelta(
    const EnrollmentInventory& earlier,
    const DeckReceiptStore::NativeEnrollmentPublication& publication) const {
    const Snapshot& a = value;
    const Snapshot& b = earlier.value;
    if (canonicalRoot != earlier.canonicalRoot || !(a.root == b.root) || a.material != b.material ||
        a.materialRevision != b.materialRevision) {
        return failure(FailureKind::transactionBaselineChanged);
    }
    if (publication.envelope.rootDevice != std::to_string(b.root.device) ||
        publication.envelope.rootInode != std::to_string(b.root.inode)) {
        return failure(FailureKind::transactionBaselineChanged);
    }
    if (b.receipts.contains(kAdmission)) return failure(FailureKind::transactionBaselineChanged);
    auto receipts = b.receipts;
    receipts[kAdmission] = "regular:" + publication.receiptSHA256;
    if (a.receipts != receipts) return failure(FailureKind::transactionBaselineChanged);
    const WatchNode folder{WatchNode::Kind::directory, publication.namespaceDevice,
                           publication.namespaceInode};
    auto existing = b.watchNodes.find(kReceiptFolder);
    if (existing != b.watchNodes.end()) {
        if (!(existing->second == folder) || a.watchNodes != b.watchNodes) {
            return failure(FailureKind::transactionBaselineChanged);
        }
        return {};
    }
    auto nodes = b.watchNodes;
    nodes[kReceiptFolder] = folder;
    if (a.watchNodes != nodes) return failure(FailureKind::transactionBaselineChanged);
    return {};
}

NativeDeckWatcherResult<std::shared_ptr<NativeDeckWatcher::BeforeFirstStart>>
NativeDeckWatcher::captureBeforeFirstStart() {
    return onQueue([this]() -> NativeDeckWatcherResult<std::shared_ptr<BeforeFirstStart>> {
        if (state_ != State::idle) return failure(FailureKind::alreadyStarted);
        return std::make_shared<BeforeFirstStart>(context_, shared_from_this());
    });
}

NativeDeckWatcherResult<std::shared_ptr<NativeDeckWatcher::Retired>>
NativeDeckWatcher::captureRetired() {
    return onQueue([this]() -> NativeDeckWatcherResult<std::shared_ptr<Retired>> {
        if (state_ != State::stopped) return failure(FailureKind::alreadyStarted);
        return std::make_shared<Retired>(context_, shared_from_this());
    });
}

NativeDeckWatcherResult<> NativeDeckWatcher::validateObservationFrontier(
    const ObservationFrontier& frontier, const Context& expectedContext) const {
    if (!(expectedContext == context_) || !(frontier.context == context_) ||
        frontier.gate != observationGate_) {
        return failure(FailureKind::observationRevoked);
    }
    std::lock_guard guard(observationGate_->lock);
    if (observationGate_->phase != Gate::Phase::started || observationGate_->generation != 1) {
        return failure(FailureKind::observationRevoked);
    }
    return {};
}

NativeDeckWatcherResult<NativeDeckWatcher::ObservationFrontier>
NativeDeckWatcher::startStrictOnQueue(const EnrollmentInventory& expected) {
    queue_->assertCurrent();
    if (state_ != State::idle) return failure(FailureKind::alreadyStarted);
    openDelivery();
    state_ = State::running;
    auto attempt = [&]() -> NativeDeckWatcherResult<ObservationFrontier> {
        if (expected.canonicalRoot != context_.canonicalRoot) {
            return failure(FailureKind::transactionBaselineChanged);
        }
        auto budget = preflightDescriptorBudget();
        if (!budget) return std::unexpected(budget.error());
        descriptorBudget_ = *budget;
        auto first = NativeDeckWatcherScanner::capture(context_.canonicalRoot, expected.value.root,
                                                       digestCache_);
        if (!first) return std::unexpected(sourceUnavailableFrom(first.error()));
        if (!(*first == expected.value)) return failure(FailureKind::transactionBaselineChanged);
        if (auto armed = rebuildSources(*first); !armed) {
            return std::unexpected(sourceUnavailableFrom(armed.error()));
        }
        auto second = NativeDeckWatcherScanner::capture(context_.canonicalRoot, expected.value.root,
                                                        digestCache_);
        if (!second) return std::unexpected(sourceUnavailableFrom(second.error()));
        if (!(*second == *first) || !(*second == expected.value)) {
            return failure(FailureKind::transactionBaselineChanged);
        }
        recoverPollingAfterStableSnapshot(*second);
        boundRoot_ = second->root;
        snapshot_ = std::move(*second);
        {
            std::lock_guard guard(observationGate_->lock);
            if (observationGate_->phase != Gate::Phase::beforeStart) {
                return failure(FailureKind::observationRevoked);
            }
            observationGate_->phase = Gate::Phase::started;
            observationGate_->generation = 1;
        }
        return ObservationFrontier{context_, observationGate_, 1};
    };
    auto frontier = attempt();
    if (!frontier) {
        revokeObservation();
        failWatcher();
    }
    return frontier;
}

NativeDeckWatcherResult<> NativeDeckWatcher::BeforeFirstStart::validateCurrent() const {
    if (owner_->state() != State::idle) return failure(FailureKind::alreadyStarted);
    return {};
}

NativeDeckWatcherResult<NativeDeckWatcher::ObservationFrontier>
NativeDeckWatcher::BeforeFirstStart::startStrict(const EnrollmentInventory& expected) {
    return owner_->onQueue([&] { return owner_->startStrictOnQueue(expected); });
}

NativeDeckWatcherResult<> NativeDeckWatcher::BeforeFirstStart::validateStarted(
    const ObservationFrontier& frontier) const {
    return owner_->validateObservationFrontier(frontier, context_);
}

NativeDeckWatcherResult<NativeDeckWatcher::MemoryActivationReceipt>
NativeDeckWatcher::BeforeFirstStart::commitMemoryTransition(const ObservationFrontier& frontier,
                                                            const std::function<bool()>& body) {
    if (!(context_ == frontier.context) || !(owner_->context_ == context_) ||
        frontier.gate != owner_->observationGate_) {
        return failure(FailureKind::observationRevoked);
    }
    Gate& gate = *owner_->observationGate_;
    std::lock_guard guard(gate.lock);
    if (gate.phase != Gate::Phase::started || gate.generation != 1 || gate.committedGeneration) {
        return failure(FailureKind::observationRevoked);
    }
    if (!body()) {
        gate.phase = Gate::Phase::revoked;
        gate.generation = 2;
        return failure(FailureKind::observationRevoked);
    }
    gate.committedGeneration = 1;
    return MemoryActivationReceipt{owner_->context_, owner_->observationGate_, 1};
}

NativeDeckWatcherResult<> NativeDeckWatcher::BeforeFirstStart::validateRunningReceipt(
    const MemoryActivationReceipt& receipt) const {
    if (!(context_ == receipt.context) || !(owner_->context_ == context_) ||
        receipt.gate != owner_->observationGate_) {
        return failure(FailureKind::observationRevoked);
    }
    {
        std::lock_guard guard(owner_->observationGate_->lock);
        if (owner_->observationGate_->committedGeneration != std::optional<std::uint64_t>(1)) {
            return failure(FailureKind::observationRevoked);
        }
    }
    if (owner_->state() != State::running) return failure(FailureKind::notRunning);
    return {};
}

void NativeDeckWatcher::BeforeFirstStart::stopOwnedWatcher() {
    owner_->revokeObservation();
    owner_->stop();
}

NativeDeckWatcherResult<> NativeDeckWatcher::Retired::validateCurrent() const {
    if (owner_->state() != State::stopped) return failure(FailureKind::alreadyStarted);
    return {};
}

}  // namespace dudodozo

// The deck folder watcher: life cycle, stable snapshots, publication and delivery.
#include "store/deck/NativeDeckWatcher.h"

#include <thread>

#include "platform/Crypto.h"
#include "platform/FsInspect.h"
#include "platform/HexText.h"

namespace dudodozo {
namespace {

using Failure = NativeDeckWatcherFailure;
using FailureKind = NativeDeckWatcherFailure::Kind;
using IssueKind = NativeDeckWatcherScanIssue::Kind;

constexpr int kStableAttempts = 4;

std::vector<std::string> changedKeys(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
    std::set<std::string> keys;
    for (const auto& [key, value] : a) {
        auto other = b.find(key);
        if (other == b.end() || other->second != value) keys.insert(key);
    }
    for (const auto& [key, value] : b) {
        if (!a.contains(key)) keys.insert(key);
    }
    return {keys.begin(), keys.end()};
}

}  // namespace

std::string NativeDeckWatcherFailure::description() const {
    switch (kind) {
        case Kind::alreadyStarted:
            return "the native deck watcher has already been started";
        case Kind::notRunning:
            return "the native deck watcher is not running";
        case Kind::transactionActive:
            return "a native watcher transaction is already active";
        case Kind::transactionMismatch:
            return "the watcher transaction id does not match";
        case Kind::transactionBaselineChanged:
            return "the native deck changed before its watcher transaction opened";
        case Kind::observationRevoked:
            return "The deck could not finish opening. Reopen it and try again.";
        default:
            return message;
    }
}

NativeDeckWatcherResult<NativeDeckWatcherContext> NativeDeckWatcherContext::make(
    std::string canonicalRoot, std::int64_t epoch, std::string contextID) {
    auto resolved = canonicalRoot.empty() || canonicalRoot.find('\0') != std::string::npos
                        ? platform::Result<std::string>(platform::fail(platform::Error::other("")))
                        : platform::fs::realPath(canonicalRoot);
    if (epoch < 1 || contextID.empty() || contextID.size() > 4096 ||
        contextID.find('\0') != std::string::npos || !resolved || *resolved != canonicalRoot) {
        return std::unexpected(Failure::of(
            FailureKind::invalidContext,
            "watcher context requires one canonical root, positive epoch and context id"));
    }
    return NativeDeckWatcherContext{std::move(canonicalRoot), epoch, std::move(contextID)};
}

NativeDeckWatcherPathRevision NativeDeckWatcherPathRevision::regular(platform::ByteView content) {
    return {"regular:" + platform::sha256Hex(content)};
}

std::optional<NativeDeckWatcherPathRevision> NativeDeckWatcherPathRevision::regularSHA256(
    std::string_view digest) {
    if (!platform::isHexText(digest, 64)) return std::nullopt;
    return NativeDeckWatcherPathRevision{"regular:" + std::string(digest)};
}

NativeDeckWatcher::NativeDeckWatcher(Context context, Handler handler, DeliveryQueue deliveryQueue)
    : context_(std::move(context)),
      handler_(std::move(handler)),
      deliveryQueue_(deliveryQueue ? std::move(deliveryQueue)
                                   : DeliveryQueue([](std::function<void()> work) {
                                         platform::MainQueue::shared().post(std::move(work));
                                     })),
      deliveryGate_(std::make_shared<NativeDeckWatcherDeliveryGate>()),
      observationGate_(std::make_shared<NativeDeckWatcherObservationGate>()),
      queue_(std::make_unique<platform::SerialQueue>("eu.tovrik.dudodozo.native-watcher." +
                                                     std::to_string(context_.epoch))) {}

std::shared_ptr<NativeDeckWatcher> NativeDeckWatcher::make(Context context, Handler handler,
                                                           DeliveryQueue deliveryQueue) {
    return std::shared_ptr<NativeDeckWatcher>(
        new NativeDeckWatcher(std::move(context), std::move(handler), std::move(deliveryQueue)));
}

NativeDeckWatcher::~NativeDeckWatcher() {
    revokeObservation();
    onQueue([this] {
        stopOnQueue();
        snapshot_.reset();
        activeTransaction_.reset();
    });
}

NativeDeckWatcher::State NativeDeckWatcher::state() const {
    return onQueue([this] { return state_; });
}

std::optional<std::string> NativeDeckWatcher::currentMaterialRevision() const {
    return onQueue([this]() -> std::optional<std::string> {
        if (!snapshot_) return std::nullopt;
        return snapshot_->materialRevision;
    });
}

std::optional<std::string> NativeDeckWatcher::runningMaterialRevision() const {
    return onQueue([this]() -> std::optional<std::string> {
        if (state_ != State::running || !snapshot_) return std::nullopt;
        return snapshot_->materialRevision;
    });
}

std::optional<NativeDeckWatcherCoverage> NativeDeckWatcher::coverage() const {
    return onQueue([this]() -> std::optional<NativeDeckWatcherCoverage> {
        if (state_ != State::running || !snapshot_) return std::nullopt;
        return NativeDeckWatcherCoverage{
            pollingSource_ ? NativeDeckWatcherCoverageMode::descriptorAndExactPolling
                           : NativeDeckWatcherCoverageMode::descriptorComplete,
            sources_.contains(""), static_cast<std::int64_t>(sources_.size()),
            static_cast<std::int64_t>(snapshot_->watchNodes.size())};
    });
}

std::optional<NativeDeckWatcherRefusalEntry> NativeDeckWatcher::startupRefusalEntry() const {
    return onQueue([this] { return refusedEntry_; });
}

std::uint64_t NativeDeckWatcher::startupDigestBytes() const {
    return onQueue([this] { return startupDigestBytes_; });
}

void NativeDeckWatcher::openDelivery() {
    queue_->assertCurrent();
    std::lock_guard guard(deliveryGate_->lock);
    deliveryGate_->generation += 1;
    deliveryGate_->active = true;
    deliveryToken_ = deliveryGate_->generation;
}

void NativeDeckWatcher::closeDelivery() {
    queue_->assertCurrent();
    std::lock_guard guard(deliveryGate_->lock);
    deliveryGate_->active = false;
    deliveryGate_->generation += 1;
}

void NativeDeckWatcher::failWatcher() {
    queue_->assertCurrent();
    state_ = State::failed;
    cancelAllSources();
    closeDelivery();
}

void NativeDeckWatcher::revokeObservation() {
    observationGate_->revoke();
}

NativeDeckWatcherResult<> NativeDeckWatcher::start() {
    return onQueue([this]() -> NativeDeckWatcherResult<> {
        if (state_ != State::idle) return std::unexpected(Failure::of(FailureKind::alreadyStarted));
        openDelivery();
        state_ = State::running;
        NativeDeckWatcherResult<> result;
        if (auto budget = preflightDescriptorBudget(); !budget) {
            failWatcher();
            result = std::unexpected(budget.error());
        } else {
            descriptorBudget_ = *budget;
            StableOutcome stable = stableSnapshot();
            switch (stable.kind) {
                case StableKind::settled:
                    boundRoot_ = stable.snapshot.root;
                    snapshot_ = std::move(stable.snapshot);
                    break;
                case StableKind::transient:
                    if (stable.transient.fallback) {
                        boundRoot_ = stable.transient.fallback->root;
                        snapshot_ = std::move(*stable.transient.fallback);
                        pollingFallbackRequired_ = true;
                        armPollingFallback();
                    } else {
                        failWatcher();
                        result = std::unexpected(
                            Failure::of(FailureKind::sourceUnavailable, stable.transient.detail));
                    }
                    break;
                case StableKind::failed:
                    failWatcher();
                    result = std::unexpected(stable.failure);
                    break;
            }
        }
        startupDigestBytes_ = digestCache_.readBytes();
        return result;
    });
}

void NativeDeckWatcher::stopOnQueue() {
    queue_->assertCurrent();
    if (state_ != State::running && state_ != State::failed) return;
    state_ = State::stopped;
    activeTransaction_.reset();
    digestCache_.forgetAll();
    cancelAllSources();
    closeDelivery();
}

void NativeDeckWatcher::stop() {
    revokeObservation();
    onQueue([this] { stopOnQueue(); });
}

NativeDeckWatcherResult<> NativeDeckWatcher::scanNow() {
    return onQueue([this]() -> NativeDeckWatcherResult<> {
        if (state_ != State::running) return std::unexpected(Failure::of(FailureKind::notRunning));
        return rescanAndPublish(false);
    });
}

NativeDeckWatcherFailure NativeDeckWatcher::sourceUnavailableFrom(
    const NativeDeckWatcherScanIssue& issue) {
    queue_->assertCurrent();
    if (issue.kind == IssueKind::unsafeEntry) {
        refusedEntry_ = NativeDeckWatcherRefusalEntry(issue.relativePath, issue.isSymbolicLink);
    } else if (issue.kind == IssueKind::unsafeKnownEntry && issue.issue) {
        refusedEntry_ = NativeDeckWatcherRefusalEntry(issue.relativePath, *issue.issue);
    }
    return Failure::of(FailureKind::sourceUnavailable, issue.detail);
}

NativeDeckWatcher::StableOutcome NativeDeckWatcher::stableSnapshot() {
    queue_->assertCurrent();
    std::optional<RootIdentity> expected = boundRoot_;
    std::optional<Snapshot> fallback;
    std::string detail;
    // Answers true when the attempt must end (a retryable issue), false when the whole stable
    // snapshot fails (outcome set).
    StableOutcome outcome;
    auto onIssue = [&](const NativeDeckWatcherScanIssue& issue) {
        revokeObservation();
        if (issue.kind == IssueKind::retry || issue.kind == IssueKind::descriptorPressure) {
            detail = issue.detail;
            return true;
        }
        outcome.kind = StableKind::failed;
        outcome.failure = sourceUnavailableFrom(issue);
        return false;
    };
    for (int attempt = 0; attempt < kStableAttempts; ++attempt) {
        auto first =
            NativeDeckWatcherScanner::capture(context_.canonicalRoot, expected, digestCache_);
        if (!first) {
            if (!onIssue(first.error())) return outcome;
        } else {
            if (snapshot_ && !(*snapshot_ == *first)) revokeObservation();
            if (!expected) expected = first->root;
            if (auto armed = rebuildSources(*first); !armed) {
                if (!onIssue(armed.error())) return outcome;
            } else {
                auto second = NativeDeckWatcherScanner::capture(context_.canonicalRoot, first->root,
                                                                digestCache_);
                if (!second) {
                    if (!onIssue(second.error())) return outcome;
                    fallback = *first;
                } else {
                    if (snapshot_ && !(*snapshot_ == *second)) revokeObservation();
                    if (*second == *first) {
                        recoverPollingAfterStableSnapshot(*second);
                        outcome.snapshot = std::move(*second);
                        return outcome;
                    }
                    fallback = *first;
                    detail = "material topology changed while watcher sources were armed";
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(5000 << attempt));
    }
    outcome.kind = StableKind::transient;
    outcome.transient = TransientFailure{detail, fallback};
    return outcome;
}

NativeDeckWatcherResult<> NativeDeckWatcher::rescanAndPublish(bool deferTransient) {
    queue_->assertCurrent();
    if (state_ != State::running) return {};
    StableOutcome stable = stableSnapshot();
    switch (stable.kind) {
        case StableKind::settled:
            publishTransition(stable.snapshot);
            return {};
        case StableKind::transient: {
            revokeObservation();
            pollingFallbackRequired_ = true;
            armPollingFallback();
            if (stable.transient.fallback) publishTransition(*stable.transient.fallback);
            if (deferTransient) return {};
            completeSelfTransaction();
            return std::unexpected(
                Failure::of(FailureKind::sourceUnavailable, stable.transient.detail));
        }
        case StableKind::failed:
            revokeObservation();
            if (state_ == State::running) {
                state_ = State::failed;
                activeTransaction_.reset();
                digestCache_.forgetAll();
                cancelAllSources();
                emit(NativeDeckWatcherEventBody::watcherUnavailable("watcher-source-unavailable",
                                                                    stable.failure.description()),
                     true);
            }
            return std::unexpected(stable.failure);
    }
    return {};
}

void NativeDeckWatcher::publishTransition(const Snapshot& next) {
    queue_->assertCurrent();
    if (snapshot_ && !(*snapshot_ == next)) revokeObservation();
    if (!snapshot_) {
        snapshot_ = next;
        boundRoot_ = next.root;
        return;
    }
    std::vector<std::string> material = changedKeys(snapshot_->material, next.material);
    std::vector<std::string> receipts = changedKeys(snapshot_->receipts, next.receipts);
    snapshot_ = next;
    if (!material.empty()) {
        if (activeTransaction_) {
            for (const std::string& path : material)
                classify(path, next);
        } else {
            emit(NativeDeckWatcherEventBody::filesChanged(material, next.materialRevision));
        }
    }
    if (!receipts.empty()) emit(NativeDeckWatcherEventBody::receiptsChanged(receipts));
}

void NativeDeckWatcher::emit(NativeDeckWatcherEventBody body, bool terminal) {
    queue_->assertCurrent();
    sequence_ += 1;
    NativeDeckWatcherEvent event{context_, sequence_, std::move(body)};
    deliveryQueue_([gate = deliveryGate_, token = deliveryToken_, handler = handler_,
                    event = std::move(event), terminal] {
        {
            std::lock_guard guard(gate->lock);
            if (!gate->active || gate->generation != token) return;
        }
        handler(event);
        if (!terminal) return;
        std::lock_guard guard(gate->lock);
        if (gate->generation == token) {
            gate->active = false;
            gate->generation = token + 1;
        }
    });
}

}  // namespace dudodozo

// Self-transactions: the application's own writes, announced before their files land, so that only
// outside changes are reported as such.
#include "platform/PathText.h"
#include "store/deck/NativeDeckWatcher.h"

namespace dudodozo {
namespace {

using Failure = NativeDeckWatcherFailure;
using FailureKind = NativeDeckWatcherFailure::Kind;

bool validTransactionID(const std::string& id) {
    if (id.empty() || id.size() > 256) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool exactRelativePath(const std::string& path) {
    static constexpr platform::PathRule kRule{.maxBytes = 16384};
    return kRule.accepts(path);
}

std::unexpected<Failure> failure(FailureKind kind, std::string message = {}) {
    return std::unexpected(Failure::of(kind, std::move(message)));
}

}  // namespace

NativeDeckWatcherResult<> NativeDeckWatcher::beginSelfTransaction(
    const std::string& id,
    const std::map<std::string, std::set<NativeDeckWatcherPathRevision>>& expected,
    const std::optional<std::string>& expectedMaterialRevision) {
    return onQueue([&]() -> NativeDeckWatcherResult<> {
        if (state_ != State::running) return failure(FailureKind::notRunning);
        if (activeTransaction_) return failure(FailureKind::transactionActive);
        if (!validTransactionID(id) || expected.empty()) {
            return failure(FailureKind::invalidDeclaration,
                           "watcher transaction id and declaration must be nonempty");
        }
        // Outside changes made before this write are reported now, as ordinary events.
        if (auto rescanned = rescanAndPublish(false); !rescanned) return rescanned;
        if (expectedMaterialRevision &&
            (!snapshot_ || snapshot_->materialRevision != *expectedMaterialRevision)) {
            return failure(FailureKind::transactionBaselineChanged);
        }
        SelfTransaction transaction{id, {}, {}, {}};
        for (const auto& [path, revisions] : expected) {
            if (!exactRelativePath(path) || !NativeDeckWatcherScanner::isMaterial(path) ||
                revisions.empty()) {
                return failure(FailureKind::invalidDeclaration,
                               "self declarations require exact material-relative paths and "
                               "revisions");
            }
            for (const auto& revision : revisions) {
                transaction.expected[path].insert(revision.signature);
            }
        }
        activeTransaction_ = std::move(transaction);
        return {};
    });
}

NativeDeckWatcherResult<> NativeDeckWatcher::checkpointSelfTransaction(const std::string& id) {
    return onQueue([&]() -> NativeDeckWatcherResult<> {
        if (state_ != State::running) return failure(FailureKind::notRunning);
        if (!activeTransaction_ || activeTransaction_->id != id) {
            return failure(FailureKind::transactionMismatch);
        }
        return rescanAndPublish(false);
    });
}

NativeDeckWatcherResult<> NativeDeckWatcher::finishSelfTransaction(const std::string& id) {
    return onQueue([&]() -> NativeDeckWatcherResult<> {
        if (state_ != State::running) return failure(FailureKind::notRunning);
        if (!activeTransaction_ || activeTransaction_->id != id) {
            return failure(FailureKind::transactionMismatch);
        }
        if (auto rescanned = rescanAndPublish(false); !rescanned) return rescanned;
        completeSelfTransaction();
        return {};
    });
}

void NativeDeckWatcher::classify(const std::string& path, const Snapshot& next) {
    queue_->assertCurrent();
    SelfTransaction& transaction = *activeTransaction_;
    auto found = next.material.find(path);
    const std::string current = found == next.material.end() ? "missing" : found->second;
    auto declared = transaction.expected.find(path);
    if (declared != transaction.expected.end() && current == "missing") {
        transaction.deferredMissing.insert(path);
    } else if (declared != transaction.expected.end() && declared->second.contains(current)) {
        transaction.deferredMissing.erase(path);
    } else {
        transaction.foreign.insert(path);
    }
}

void NativeDeckWatcher::completeSelfTransaction() {
    queue_->assertCurrent();
    if (!activeTransaction_) return;
    SelfTransaction transaction = std::move(*activeTransaction_);
    activeTransaction_.reset();
    for (const std::string& path : transaction.deferredMissing) {
        std::string current = "missing";
        if (snapshot_) {
            auto found = snapshot_->material.find(path);
            if (found != snapshot_->material.end()) current = found->second;
        }
        if (!transaction.expected[path].contains(current)) transaction.foreign.insert(path);
    }
    if (!transaction.foreign.empty() && snapshot_) {
        emit(NativeDeckWatcherEventBody::filesChanged(
            {transaction.foreign.begin(), transaction.foreign.end()}, snapshot_->materialRevision));
    }
}

}  // namespace dudodozo

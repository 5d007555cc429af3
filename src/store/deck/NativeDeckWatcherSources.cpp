// The deck folder watcher's file-event sources, descriptor budget, polling fallback and receipt
// audit.
#include <algorithm>
#include <cerrno>

#include <fcntl.h>

#include "platform/Descriptors.h"
#include "platform/Fs.h"
#include "store/deck/NativeDeckWatcher.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;
using Failure = NativeDeckWatcherFailure;
using FailureKind = NativeDeckWatcherFailure::Kind;
using Issue = NativeDeckWatcherScanIssue;
using IssueKind = NativeDeckWatcherScanIssue::Kind;

constexpr std::int64_t kMaximumBudget = 192;
constexpr std::uint64_t kProbeLimit = 16384;
const std::string kReceiptFolder(DeckReceiptStore::directoryName);
const std::string kTopologyChanged = "watch topology changed before its descriptor could be armed";

std::unexpected<Issue> issue(IssueKind kind, std::string detail) {
    return std::unexpected(Issue::of(kind, std::move(detail)));
}

}  // namespace

NativeDeckWatcherResult<std::int64_t> NativeDeckWatcher::preflightDescriptorBudget() const {
    queue_->assertCurrent();
    auto limit = platform::descriptors::openFileLimit();
    if (!limit) {
        return std::unexpected(Failure::of(FailureKind::sourceUnavailable,
                                           "cannot read the process descriptor limit"));
    }
    std::uint64_t total = 0;
    std::uint64_t reserve = 0;
    std::uint64_t probe = 0;
    if (limit->unlimited) {
        total = kProbeLimit;
        reserve = 64;
        probe = kProbeLimit;
    } else {
        if (limit->soft == 0) {
            return std::unexpected(
                Failure::of(FailureKind::sourceUnavailable,
                            "no process descriptor capacity remains for the watcher"));
        }
        total = limit->soft;
        reserve = total < 64 ? 16 : std::min<std::uint64_t>(total / 4, 64);
        probe = std::min(total, kProbeLimit);
    }
    std::uint64_t inUse = 0;
    for (std::uint64_t fd = 0; fd < probe; ++fd) {
        if (platform::descriptors::isOpen(static_cast<int>(fd))) ++inUse;
    }
    const std::int64_t budget = static_cast<std::int64_t>(total) -
                                static_cast<std::int64_t>(inUse) -
                                static_cast<std::int64_t>(reserve);
    if (budget <= 0) {
        return std::unexpected(
            Failure::of(FailureKind::sourceUnavailable,
                        "no descriptor remains after the watcher safety reserve"));
    }
    return std::min(budget, kMaximumBudget);
}

std::expected<void, NativeDeckWatcherScanIssue> NativeDeckWatcher::rebuildSources(
    const Snapshot& next) {
    queue_->assertCurrent();
    auto rootNode = next.watchNodes.find("");
    if (!descriptorBudget_ || *descriptorBudget_ < 1 || rootNode == next.watchNodes.end() ||
        rootNode->second.kind != WatchNode::Kind::directory) {
        return issue(IssueKind::sourceDead,
                     "no descriptor budget remains for the canonical-root death source");
    }
    const std::int64_t budget = *descriptorBudget_;
    if (budget < static_cast<std::int64_t>(next.watchNodes.size())) {
        pollingFallbackRequired_ = true;
        armPollingFallback();
    } else if (pollingFallbackRequired_) {
        armPollingFallback();
    }

    if (next.watchNodes.contains(kReceiptFolder)) {
        if (!receiptAuditSource_) {
            std::weak_ptr<NativeDeckWatcher> weak = weak_from_this();
            receiptAuditSource_ = platform::Timer::repeating(*queue_, 4s, [weak] {
                if (auto self = weak.lock()) self->filesystemSignal(true);
            });
        }
    } else {
        receiptAuditSource_.reset();
    }

    // The root first, then folders before files, each in ascending path order.
    std::vector<std::string> desired;
    for (const auto& [path, node] : next.watchNodes) {
        if (!path.empty() && node.kind == WatchNode::Kind::directory) desired.push_back(path);
    }
    for (const auto& [path, node] : next.watchNodes) {
        if (node.kind == WatchNode::Kind::file) desired.push_back(path);
    }
    if (static_cast<std::int64_t>(desired.size()) > budget - 1) {
        desired.resize(static_cast<std::size_t>(budget - 1));
    }
    desired.insert(desired.begin(), "");

    for (auto it = sources_.begin(); it != sources_.end();) {
        auto node = next.watchNodes.find(it->first);
        bool wanted = std::find(desired.begin(), desired.end(), it->first) != desired.end();
        if (!wanted || node == next.watchNodes.end() || !(node->second == it->second.node)) {
            it = sources_.erase(it);  // cancels the source, which closes its descriptor
        } else {
            ++it;
        }
    }

    std::weak_ptr<NativeDeckWatcher> weak = weak_from_this();
    for (const std::string& path : desired) {
        if (sources_.contains(path)) continue;
        auto arm = [&]() -> std::expected<void, Issue> {
            auto found = next.watchNodes.find(path);
            if (found == next.watchNodes.end()) return issue(IssueKind::retry, kTopologyChanged);
            const WatchNode node = found->second;
            const bool directory = node.kind == WatchNode::Kind::directory;
            const std::string full =
                path.empty() ? context_.canonicalRoot : context_.canonicalRoot + "/" + path;
            auto listed = fs::statAt(AT_FDCWD, full);
            if (!listed || listed->device != node.device || listed->inode != node.inode) {
                return issue(IssueKind::retry, kTopologyChanged);
            }
            auto fd = fs::open(full, O_PATH | (directory ? O_DIRECTORY : 0));
            if (!fd) {
                if (fd.error().code == EMFILE || fd.error().code == ENFILE) {
                    return issue(IssueKind::descriptorPressure,
                                 "descriptor capacity changed while watcher sources were armed");
                }
                return issue(IssueKind::retry, kTopologyChanged);
            }
            auto opened = fs::fstat(fd->get());
            if (!opened || opened->device != node.device || opened->inode != node.inode ||
                !(directory ? opened->isDirectory() : opened->isRegular())) {
                return issue(IssueKind::retry, kTopologyChanged);
            }
            auto source =
                platform::FileEventSource::watch(std::move(*fd), *queue_, [weak](unsigned) {
                    if (auto self = weak.lock()) self->filesystemSignal(false);
                });
            if (!source) {
                // The kernel's watch limit is the same kind of exhaustion as a descriptor limit.
                if (source.error().code == ENOSPC || source.error().code == ENOMEM) {
                    return issue(IssueKind::descriptorPressure,
                                 "descriptor capacity changed while watcher sources were armed");
                }
                return issue(IssueKind::retry, kTopologyChanged);
            }
            sources_.emplace(path, ArmedSource{node, std::move(*source)});
            return {};
        };
        if (auto armed = arm(); !armed) {
            if (armed.error().kind == IssueKind::descriptorPressure && !path.empty()) {
                pollingFallbackRequired_ = true;
                armPollingFallback();
                continue;
            }
            return armed;
        }
    }

    auto rootSource = sources_.find("");
    if (rootSource == sources_.end() || !(rootSource->second.node == rootNode->second)) {
        return issue(IssueKind::sourceDead,
                     "the canonical-root death descriptor could not be armed");
    }
    if (!pollingSource_ && sources_.size() != next.watchNodes.size()) {
        return issue(IssueKind::unsafe, "watch topology is only partially covered");
    }
    return {};
}

void NativeDeckWatcher::schedulePoll(std::chrono::milliseconds delay) {
    queue_->assertCurrent();
    std::weak_ptr<NativeDeckWatcher> weak = weak_from_this();
    pollingSource_ = platform::Timer::once(*queue_, delay, [weak] {
        if (auto self = weak.lock()) self->filesystemSignal(true);
    });
}

void NativeDeckWatcher::armPollingFallback() {
    queue_->assertCurrent();
    if (pollingSource_) return;
    pollingDelayMilliseconds_ = 250;
    schedulePoll(200ms);
}

void NativeDeckWatcher::recoverPollingAfterStableSnapshot(const Snapshot& settled) {
    queue_->assertCurrent();
    if (state_ != State::running || !descriptorBudget_ || *descriptorBudget_ < 1) return;
    if (static_cast<std::int64_t>(settled.watchNodes.size()) > *descriptorBudget_) return;
    auto rootNode = settled.watchNodes.find("");
    if (rootNode == settled.watchNodes.end() ||
        rootNode->second.kind != WatchNode::Kind::directory ||
        rootNode->second.device != settled.root.device ||
        rootNode->second.inode != settled.root.inode) {
        return;
    }
    auto rootSource = sources_.find("");
    if (rootSource == sources_.end() || !(rootSource->second.node == rootNode->second)) return;
    if (sources_.size() != settled.watchNodes.size()) return;
    for (const auto& [path, node] : settled.watchNodes) {
        auto armed = sources_.find(path);
        if (armed == sources_.end() || !(armed->second.node == node)) return;
    }
    const bool fresh = !boundRoot_ && !snapshot_;
    const bool same =
        boundRoot_ && *boundRoot_ == settled.root && snapshot_ && snapshot_->root == settled.root;
    if (!fresh && !same) return;
    pollingFallbackRequired_ = false;
    pollingSource_.reset();
}

void NativeDeckWatcher::cancelAllSources() {
    queue_->assertCurrent();
    sources_.clear();
    pollingSource_.reset();
    receiptAuditSource_.reset();
}

void NativeDeckWatcher::filesystemSignal(bool polling) {
    queue_->assertCurrent();
    if (!polling) {
        revokeObservation();
        pollingDelayMilliseconds_ = 250;
    }
    if (state_ != State::running || scanScheduled_) return;
    scanScheduled_ = true;
    std::weak_ptr<NativeDeckWatcher> weak = weak_from_this();
    queue_->async([weak, polling] {
        auto self = weak.lock();
        if (!self) return;
        self->scanScheduled_ = false;
        if (self->state_ != State::running) return;
        const std::optional<Snapshot> before = self->snapshot_;
        (void)self->rescanAndPublish(true);
        if (!self->pollingSource_ || self->state_ != State::running) return;
        std::int64_t delay = 250;
        if (polling && before == self->snapshot_) {
            delay = std::min<std::int64_t>(self->pollingDelayMilliseconds_ * 2, 4000);
        }
        self->pollingDelayMilliseconds_ = delay;
        self->schedulePoll(std::chrono::milliseconds(delay));
    });
}

}  // namespace dudodozo

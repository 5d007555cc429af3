// The content-addressed blob store: writing a blob once, durably, and verifying it before use.
#include <map>

#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
namespace fs = platform::fs;

namespace {

// The blob file check: a private, singly linked regular file of the expected size, open.
HistoryResult<std::pair<fs::UniqueFd, fs::FileStatus>> openBlob(const std::string& blobRoot,
                                                                const std::string& digest,
                                                                std::int64_t byteCount,
                                                                std::int64_t maximumFileBytes) {
    auto missing = [&] { return refuse(Failure::missingBlob(digest)); };
    if (!DeckHistoryTimeline::validHexDigest(digest) || byteCount < 0 ||
        byteCount > maximumFileBytes) {
        return missing();
    }
    auto file = fs::open(blobRoot + "/" + digest, O_RDONLY | O_NONBLOCK);
    if (!file) return missing();
    auto status = fs::fstat(file->get());
    if (!status || !privateSingleLinkFile(*status) || status->size != byteCount) return missing();
    return std::pair{std::move(*file), *status};
}

}  // namespace

HistoryResult<void> Store::verifyBlob(const DeckHistoryBlobReference& reference) {
    const auto& digest = reference.sha256();
    auto opened = openBlob(blobRoot_, digest, reference.byteCount(), maximumFileBytes_);
    if (!opened) return std::unexpected(opened.error());
    auto stamp = FileStamp::of(opened->second);
    auto known = verifiedBlobStamps_.find(digest);
    if (known != verifiedBlobStamps_.end() && known->second == stamp) return {};
    auto bytes = readAll(opened->first.get(), reference.byteCount(), maximumFileBytes_);
    if (!bytes) return std::unexpected(bytes.error());
    auto again = fs::fstat(opened->first.get());
    if (!again || !(FileStamp::of(*again) == stamp)) return refuse(Failure::missingBlob(digest));
    if (sha256Hex(*bytes) != digest) return refuse(Failure::missingBlob(digest));
    verifiedBlobStamps_[digest] = stamp;
    return {};
}

HistoryResult<Bytes> Store::readBlob(const DeckHistoryBlobReference& reference,
                                     bool /*ignoreExecutable*/) {
    const auto& digest = reference.sha256();
    auto opened = openBlob(blobRoot_, digest, reference.byteCount(), maximumFileBytes_);
    if (!opened) return std::unexpected(opened.error());
    auto bytes = readAll(opened->first.get(), reference.byteCount(), maximumFileBytes_);
    if (!bytes) return std::unexpected(bytes.error());
    if (sha256Hex(*bytes) != digest) return refuse(Failure::missingBlob(digest));
    return std::move(*bytes);
}

HistoryResult<void> Store::storeBlob(ByteView bytes, const std::string& digest) {
    std::string final = blobRoot_ + "/" + digest;
    auto length = static_cast<std::int64_t>(bytes.size());
    auto verifyExisting = [&]() -> HistoryResult<void> {
        auto reference = DeckHistoryBlobReference::create(digest, length, 0600);
        if (!reference) return refuse(Failure::missingBlob(digest));
        return verifyBlob(*reference);
    };
    auto present = fs::statAt(AT_FDCWD, final);
    if (present || !isMissing(present.error())) return verifyExisting();

    std::string temporary = blobRoot_ + "/.blob-" + freshHistoryUUID() + ".tmp";
    auto file = fs::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) return refuse(Failure::persistence(file.error()));
    auto discard = [&] {
        file->reset();
        (void)fs::unlinkAt(AT_FDCWD, temporary);
    };
    if (!bytes.empty()) {
        if (auto written = fs::writeAll(file->get(), bytes); !written) {
            discard();
            return refuse(Failure::persistence(written.error()));
        }
    }
    if (auto synced = fs::fullSync(file->get()); !synced) {
        discard();
        return refuse(Failure::persistence(synced.error()));
    }
    if (auto renamed = fs::renameAt(AT_FDCWD, temporary, AT_FDCWD, final); !renamed) {
        auto after = fs::statAt(AT_FDCWD, final);
        if (!after && isMissing(after.error()) && renamed.error().code != EEXIST) {
            discard();
            return refuse(Failure::persistence(renamed.error()));
        }
        auto verified = verifyExisting();
        discard();
        return verified;
    }
    (void)fs::fchmod(file->get(), 0600);
    if (auto synced = syncDirectory(blobRoot_); !synced) return synced;
    if (auto flushed = fs::fullSync(file->get()); !flushed) {
        return refuse(Failure::persistence(flushed.error()));
    }
    auto status = fs::fstat(file->get());
    if (!status || !status->isRegular() || status->linkCount != 1 ||
        status->owner != fs::realUserId() || status->size != length) {
        return refuse(Failure::missingBlob(digest));
    }
    verifiedBlobStamps_[digest] = FileStamp::of(*status);
    return {};
}

HistoryResult<void> Store::verifyReachableBlobs(const Envelope& envelope) {
    if (!envelope.timeline) return {};
    std::map<std::string, DeckHistoryBlobReference> references;
    for (const auto& entry : envelope.timeline->entries) {
        for (const auto& change : entry.changes()) {
            for (const auto* state : {&change.before(), &change.after()}) {
                if (!state->isBlob()) continue;
                const auto& reference = state->reference();
                auto [it, inserted] = references.emplace(reference.sha256(), reference);
                if (!inserted) {
                    if (it->second.byteCount() != reference.byteCount()) {
                        return refuse(Kind::malformedState);
                    }
                    it->second = reference;
                }
            }
        }
    }
    for (const auto& [digest, reference] : references) {
        if (auto ok = verifyBlob(reference); !ok) return ok;
    }
    return {};
}

std::set<std::string> Store::reachableDigests(const Envelope& envelope) {
    std::set<std::string> digests;
    if (!envelope.timeline) return digests;
    auto add = [&](const std::vector<DeckHistoryPathChange>& changes) {
        for (const auto& change : changes) {
            if (change.before().isBlob()) digests.insert(change.before().reference().sha256());
            if (change.after().isBlob()) digests.insert(change.after().reference().sha256());
        }
    };
    for (const auto& entry : envelope.timeline->entries)
        add(entry.changes());
    for (const auto& receipt : envelope.timeline->replayReceipts)
        add(receipt.plan.changes);
    return digests;
}

}  // namespace dudodozo

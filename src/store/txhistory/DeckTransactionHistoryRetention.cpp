// Retention and garbage collection: what blobs must stay, the newest retired states, quarantine
// of untrusted ones, and the opaque retention list.
#include <algorithm>

#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
namespace fs = platform::fs;

namespace {

bool isRetiredStateName(const std::string& name) {
    return name.starts_with("retired-state-") && name.ends_with(".json");
}

}  // namespace

HistoryResult<void> Store::garbageCollect() {
    std::set<std::string> reachable;
    if (exists(statePath_)) {
        auto envelope = loadEnvelope();
        if (!envelope) return std::unexpected(envelope.error());
        auto digests = reachableDigests(*envelope);
        reachable.insert(digests.begin(), digests.end());
        if (envelope->status == EnvelopeStatus::active) {
            auto settled = loadSettledManifest(binding_.managedPaths, false);
            if (settled && *settled && (*settled)->manifestID == envelope->manifestID) {
                for (const auto& path : (*settled)->paths) {
                    if (path.state.isBlob()) reachable.insert(path.state.reference().sha256());
                }
            }
        }
    }
    if (exists(intentPath_)) {
        auto intent = readIntent();
        if (!intent) return std::unexpected(intent.error());
        for (const auto* envelope : {&intent->source.envelope, &intent->target.envelope}) {
            auto digests = reachableDigests(*envelope);
            reachable.insert(digests.begin(), digests.end());
        }
    }

    // From here a failure only defers the rest of the clean-up to the next pass.
    auto deferred = [&]() -> HistoryResult<void> {
        cleanupDeferred_ = true;
        return {};
    };
    auto opaque = loadOpaqueRetainedDigests();
    if (!opaque) return deferred();
    reachable.insert(opaque->begin(), opaque->end());
    auto names = retiredStateNamesNewestFirst();
    if (!names) return deferred();
    for (std::size_t i = 0; i < names->size() && i < static_cast<std::size_t>(maximumRetiredStates);
         ++i) {
        auto digests = retiredReachableDigests((*names)[i]);
        if (!digests) {
            auto quarantined = quarantineRetiredState((*names)[i]);
            if (!quarantined) return deferred();
            digests = std::move(quarantined);
        }
        reachable.insert(digests->begin(), digests->end());
    }
    if (names->size() > static_cast<std::size_t>(maximumRetiredStates)) {
        for (std::size_t i = static_cast<std::size_t>(maximumRetiredStates); i < names->size();
             ++i) {
            auto removed = fs::unlinkAt(AT_FDCWD, storeRoot_ + "/" + (*names)[i]);
            if (!removed && !isMissing(removed.error())) return deferred();
            retiredStateCache_.erase((*names)[i]);
        }
        if (!syncDirectory(storeRoot_)) return deferred();
    }
    auto blobs = fs::listDirectory(blobRoot_);
    if (!blobs) return deferred();
    for (const auto& name : *blobs) {
        if (!DeckHistoryTimeline::validHexDigest(name) || reachable.contains(name)) continue;
        std::string path = blobRoot_ + "/" + name;
        auto status = fs::statAt(AT_FDCWD, path);
        if (!status || !status->isRegular() || status->linkCount != 1 ||
            status->owner != fs::realUserId()) {
            continue;
        }
        auto removed = fs::unlinkAt(AT_FDCWD, path);
        if (!removed && !isMissing(removed.error())) return deferred();
    }
    if (!syncDirectory(blobRoot_)) return deferred();
    cleanupDeferred_ = false;
    return {};
}

HistoryResult<std::vector<std::string>> Store::retiredStateNamesNewestFirst() {
    auto names = fs::listDirectory(storeRoot_);
    if (!names) return refuse(Failure::persistence(names.error()));
    struct Named {
        std::string name;
        platform::fs::Timestamp modified;
    };
    std::vector<Named> retired;
    for (const auto& name : *names) {
        if (!isRetiredStateName(name)) continue;
        auto status = fs::statAt(AT_FDCWD, storeRoot_ + "/" + name);
        if (!status || !privateSingleLinkFile(*status)) return refuse(Kind::unsafePrivateRoot);
        retired.push_back({name, status->modified});
    }
    std::sort(retired.begin(), retired.end(), [](const Named& a, const Named& b) {
        if (a.modified.seconds != b.modified.seconds)
            return a.modified.seconds > b.modified.seconds;
        if (a.modified.nanoseconds != b.modified.nanoseconds) {
            return a.modified.nanoseconds > b.modified.nanoseconds;
        }
        return a.name > b.name;
    });
    std::vector<std::string> ordered;
    for (auto& named : retired)
        ordered.push_back(std::move(named.name));
    return ordered;
}

HistoryResult<std::set<std::string>> Store::retiredReachableDigests(const std::string& name) {
    auto file = fs::open(storeRoot_ + "/" + name, O_RDONLY | O_NONBLOCK);
    if (!file) return refuse(Kind::unsafePrivateRoot);
    auto status = fs::fstat(file->get());
    if (!status || !privateSingleLinkFile(*status) || status->size > stateByteLimit) {
        return refuse(Kind::unsafePrivateRoot);
    }
    auto stamp = FileStamp::of(*status);
    auto cached = retiredStateCache_.find(name);
    if (cached != retiredStateCache_.end() && cached->second.stamp == stamp) {
        return cached->second.reachableDigests;
    }
    auto bytes = readAll(file->get(), status->size, stateByteLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto again = fs::fstat(file->get());
    if (!again || !(FileStamp::of(*again) == stamp)) return refuse(Kind::malformedState);
    if (name != "retired-state-" + sha256Hex(*bytes) + ".json") {
        return refuse(Kind::malformedState);
    }
    auto parsed = platform::parseJson(*bytes);
    if (!parsed) return refuse(Kind::malformedState);
    auto envelope = Envelope::fromJSON(*parsed);
    if (!envelope || envelope->version != schemaVersion ||
        envelope->binding.canonicalPathSHA256 != binding_.canonicalPathSHA256) {
        return refuse(Kind::malformedState);
    }
    auto digests = reachableDigests(*envelope);
    retiredStateCache_.insert_or_assign(name, RetiredCacheEntry{stamp, digests});
    return digests;
}

HistoryResult<std::set<std::string>> Store::quarantineRetiredState(const std::string& name) {
    auto blobs = fs::listDirectory(blobRoot_);
    if (!blobs) return refuse(Failure::persistence(blobs.error()));
    auto retained = loadOpaqueRetainedDigests();
    if (!retained) return retained;
    for (const auto& blob : *blobs) {
        if (DeckHistoryTimeline::validHexDigest(blob)) retained->insert(blob);
    }
    // The pins are durable before the state moves aside.
    if (auto ok = writeOpaqueRetainedDigests(*retained); !ok) return std::unexpected(ok.error());
    auto renamed = fs::renameAt(AT_FDCWD, storeRoot_ + "/" + name, AT_FDCWD,
                                storeRoot_ + "/opaque-" + freshHistoryUUID() + "-" + name);
    if (!renamed) return refuse(Failure::persistence(renamed.error()));
    if (auto ok = syncDirectory(storeRoot_); !ok) return std::unexpected(ok.error());
    retiredStateCache_.erase(name);
    return retained;
}

HistoryResult<void> Store::writeOpaqueRetainedDigests(const std::set<std::string>& digests) {
    Json array = Json::array();
    for (const auto& digest : digests)
        array.push_back(digest);
    auto bytes = encode(array);
    if (!bytes) return std::unexpected(bytes.error());
    if (static_cast<std::int64_t>(bytes->size()) > opaqueRetentionByteLimit) {
        return refuse(Kind::oversizedState);
    }
    return atomicWrite(platform::asBytes(*bytes), storeRoot_ + "/opaque-retention.json");
}

HistoryResult<std::set<std::string>> Store::loadOpaqueRetainedDigests() {
    std::string path = storeRoot_ + "/opaque-retention.json";
    auto status = fs::statAt(AT_FDCWD, path);
    if (!status && isMissing(status.error())) return std::set<std::string>();
    auto bytes = readPrivateFile(path, opaqueRetentionByteLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = platform::parseJson(*bytes);
    if (!parsed || !parsed->is_array()) return refuse(Kind::malformedState);
    std::vector<std::string> digests;
    for (const auto& element : *parsed) {
        if (!element.is_string()) return refuse(Kind::malformedState);
        digests.push_back(element.get<std::string>());
    }
    for (std::size_t i = 0; i < digests.size(); ++i) {
        if (!DeckHistoryTimeline::validHexDigest(digests[i]) ||
            (i > 0 && !(digests[i - 1] < digests[i]))) {
            return refuse(Kind::malformedState);
        }
    }
    return std::set<std::string>(digests.begin(), digests.end());
}

}  // namespace dudodozo

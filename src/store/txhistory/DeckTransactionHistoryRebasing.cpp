// The settled manifest, the state of every path at every node of a timeline, and rebasing a
// timeline over a changed managed path list.
#include <algorithm>
#include <map>

#include "platform/Fs.h"
#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
namespace fs = platform::fs;

HistoryResult<std::optional<DeckTransactionManagedManifest>> Store::loadSettledManifest(
    const std::vector<std::string>& paths, bool verify) {
    using None = std::optional<DeckTransactionManagedManifest>;
    std::string path = storeRoot_ + "/settled-manifest.json";
    auto status = fs::statAt(AT_FDCWD, path);
    if (!status && isMissing(status.error())) return None();
    auto bytes = readPrivateFile(path, stateByteLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto object = parseObjectWithin(*bytes, {"manifest", "version"});
    if (!object) return None();
    auto version = platform::int64Member(*object, "version");
    auto manifestJSON = object->find("manifest");
    if (!version || manifestJSON == object->end()) return None();
    auto decoded = DeckTransactionManagedManifest::fromJSON(*manifestJSON);
    if (!decoded || *version != schemaVersion) return None();
    if (decoded->paths.size() != paths.size()) return None();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (decoded->paths[i].relativePath != paths[i]) return None();
    }
    if (manifest(decoded->paths).manifestID != decoded->manifestID) return None();
    for (const auto& entry : decoded->paths) {
        if (!validManagedPath(entry.relativePath) ||
            !DeckHistoryTimeline::validPathState(entry.state)) {
            return None();
        }
    }
    if (verify) {
        for (const auto& entry : decoded->paths) {
            if (!entry.state.isBlob()) continue;
            if (auto ok = verifyBlob(entry.state.reference()); !ok) {
                return std::unexpected(ok.error());
            }
        }
    }
    return None(std::move(*decoded));
}

void Store::retainSettledManifest(const Envelope& envelope) {
    std::string path = storeRoot_ + "/settled-manifest.json";
    auto remove = [&] { (void)fs::unlinkAt(AT_FDCWD, path); };
    if (envelope.status != EnvelopeStatus::active || !envelope.timeline) return remove();
    auto captured = captureManagedManifest(false, std::nullopt);
    if (!captured || captured->manifestID != envelope.manifestID) return remove();
    for (const auto& entry : captured->paths) {
        if (!entry.state.isBlob()) continue;
        auto blob = fs::statAt(AT_FDCWD, blobRoot_ + "/" + entry.state.reference().sha256());
        if (blob || !isMissing(blob.error())) continue;
        captured = captureManagedManifest(true, std::nullopt);
        if (!captured || captured->manifestID != envelope.manifestID) return remove();
        break;
    }
    std::map<std::string, std::int64_t> sizes;
    for (const auto& entry : envelope.timeline->entries) {
        for (const auto& change : entry.changes()) {
            for (const auto* state : {&change.before(), &change.after()}) {
                if (state->isBlob()) {
                    sizes[state->reference().sha256()] = state->reference().byteCount();
                }
            }
        }
    }
    for (const auto& entry : captured->paths) {
        if (entry.state.isBlob()) {
            sizes[entry.state.reference().sha256()] = entry.state.reference().byteCount();
        }
    }
    std::int64_t total = 0;
    for (const auto& [digest, size] : sizes) {
        total += size;
        if (total > maximumReachableBlobBytes_) return remove();
    }
    auto bytes = encode(Json{{"version", schemaVersion}, {"manifest", captured->toJSON()}});
    if (!bytes || static_cast<std::int64_t>(bytes->size()) > stateByteLimit) return remove();
    if (!atomicWrite(platform::asBytes(*bytes), path)) return remove();
}

HistoryResult<std::vector<Store::TimelineNode>> Store::timelineNodes(
    const DeckHistoryTimelineSnapshot& snapshot, const DeckTransactionManagedManifest& current) {
    const auto& entries = snapshot.entries;
    auto count = static_cast<std::int64_t>(entries.size());
    if (snapshot.cursor < 0 || snapshot.cursor > count) return refuse(Kind::malformedState);
    std::vector<TimelineNode> nodes(static_cast<std::size_t>(count + 1));
    auto cursor = static_cast<std::size_t>(snapshot.cursor);
    for (const auto& path : current.paths)
        nodes[cursor].insert_or_assign(path.relativePath, path.state);
    for (std::size_t k = cursor; k-- > 0;) {
        TimelineNode node = nodes[k + 1];
        for (const auto& change : entries[k].changes()) {
            auto found = node.find(change.relativePath());
            if (found == node.end() || !(found->second == change.after())) {
                return refuse(Kind::malformedState);
            }
            found->second = change.before();
        }
        nodes[k] = std::move(node);
    }
    for (std::size_t k = cursor; k < entries.size(); ++k) {
        TimelineNode node = nodes[k];
        for (const auto& change : entries[k].changes()) {
            auto found = node.find(change.relativePath());
            if (found == node.end() || !(found->second == change.before())) {
                return refuse(Kind::malformedState);
            }
            found->second = change.after();
        }
        nodes[k + 1] = std::move(node);
    }
    return nodes;
}

HistoryResult<Store::RebasedSnapshot> Store::rebasedSnapshot(
    const DeckHistoryTimelineSnapshot& snapshot, const std::vector<TimelineNode>& nodes,
    const TimelineNode& live, const std::set<std::string>& dropped) {
    if (nodes.size() != snapshot.entries.size() + 1) return refuse(Kind::malformedState);
    auto project = [&](const TimelineNode& node) -> HistoryResult<DeckTransactionManagedManifest> {
        TimelineNode projected = node;
        for (const auto& path : dropped)
            projected.erase(path);
        for (const auto& [path, state] : live)
            projected.insert_or_assign(path, state);
        std::vector<DeckTransactionManagedPath> paths;
        for (const auto& path : binding_.managedPaths) {
            auto found = projected.find(path);
            if (found == projected.end()) return refuse(Kind::malformedState);
            paths.push_back({path, found->second});
        }
        return manifest(std::move(paths));
    };
    std::set<std::string> excluded = dropped;
    for (const auto& [path, state] : live)
        excluded.insert(path);

    auto floor = project(nodes[0]);
    if (!floor) return std::unexpected(floor.error());
    std::vector<std::string> manifestIDs{floor->manifestID};
    std::vector<DeckHistoryTimelineEntry> entries;
    std::int64_t cursor = 0;
    for (std::size_t k = 0; k < snapshot.entries.size(); ++k) {
        const auto& entry = snapshot.entries[k];
        std::vector<DeckHistoryPathChange> kept;
        for (const auto& change : entry.changes()) {
            if (!excluded.contains(change.relativePath())) kept.push_back(change);
        }
        if (kept.empty()) continue;
        auto before = project(nodes[k]);
        if (!before) return std::unexpected(before.error());
        auto after = project(nodes[k + 1]);
        if (!after) return std::unexpected(after.error());
        if (before->manifestID != manifestIDs.back()) return refuse(Kind::malformedState);
        auto rebuilt = DeckHistoryTimelineEntry::create(
            entry.entryID(), entry.interactionID(), entry.kind(), entry.coalescingKey(),
            before->manifestID, after->manifestID, std::move(kept));
        if (!rebuilt) return refuse(rebuilt.error());
        entries.push_back(std::move(*rebuilt));
        manifestIDs.push_back(after->manifestID);
        if (static_cast<std::int64_t>(k) < snapshot.cursor) ++cursor;
    }
    auto current = project(nodes[static_cast<std::size_t>(snapshot.cursor)]);
    if (!current) return std::unexpected(current.error());
    if (current->manifestID != manifestIDs[static_cast<std::size_t>(cursor)]) {
        return refuse(Kind::malformedState);
    }
    DeckHistoryTimelineSnapshot rebased;
    rebased.version = DeckHistoryTimelineSnapshot::currentVersion;
    rebased.maximumEntries = snapshot.maximumEntries;
    rebased.revisionID = freshHistoryUUID();
    rebased.floorManifestID = floor->manifestID;
    rebased.entries = std::move(entries);
    rebased.cursor = cursor;
    rebased.undoFloorTruncated = snapshot.undoFloorTruncated;
    return RebasedSnapshot{std::move(rebased), std::move(*current)};
}

}  // namespace dudodozo

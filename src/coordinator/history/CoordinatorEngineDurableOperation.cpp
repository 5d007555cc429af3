// The writer of the durable content operation record.
#include <set>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/history/CoordinatorDurableOperation.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using WritePrecondition = FileStore::WritePrecondition;

std::optional<PreparedContentOperation> Engine::prepareOperation(
    const std::string& deckPath, const std::string& receiptID,
    const std::map<std::string, std::string>& sourceFiles,
    const std::set<std::string>& deletedPaths,
    const std::map<std::string, std::string>& derivedFiles, const DeckSourceClaim& sourceClaim,
    const std::string& savedSourceSHA256, const std::string& message, bool commit,
    const std::optional<DerivedFailure>& derivedFailure) {
    checkThread();
    // 1. The source names a selected source and both digests are digests.
    if (!validOperationSourceName(sourceClaim.relativePath) ||
        !FileStore::isLowerHexDigest(sourceClaim.sha256) ||
        !FileStore::isLowerHexDigest(savedSourceSHA256)) {
        return std::nullopt;
    }
    // 2. Every written or deleted path pinned under the source's root, in ascending order.
    std::set<std::string> paths(deletedPaths.begin(), deletedPaths.end());
    for (const auto& [path, text] : sourceFiles)
        paths.insert(path);
    for (const auto& [path, text] : derivedFiles)
        paths.insert(path);
    const FileStore::StableRootIdentity root{sourceClaim.rootDevice, sourceClaim.rootInode};
    std::map<std::string, WritePrecondition> claims;
    for (const auto& path : paths) {
        auto claim = store_->captureWritePrecondition(deckPath, path, root);
        if (!claim || claim->kind == WritePrecondition::Kind::unconstrained) return std::nullopt;
        if (deletedPaths.contains(path) && !claim->isExact()) return std::nullopt;
        claims.emplace(path, *claim);
    }
    // 3. The source on disk is still the one the operation was computed from.
    if (auto source = claims.find(sourceClaim.relativePath); source != claims.end()) {
        if (!(source->second ==
              WritePrecondition::exact(sourceClaim.device, sourceClaim.inode, sourceClaim.sha256)))
            return std::nullopt;
    }
    // 4. The claims in the record's two forms.
    Json encodedClaims = Json::object();
    for (const auto& [path, claim] : claims) {
        auto encoded = encodeContentClaim(claim);
        if (!encoded) return std::nullopt;
        encodedClaims[path] = std::move(*encoded);
    }
    // 5. The record.
    auto pathList = [](const std::map<std::string, std::string>& files) {
        Json out = Json::array();
        for (const auto& [path, text] : files)
            out.push_back(path);
        return out;
    };
    auto digestMap = [this](const std::map<std::string, std::string>& files) {
        Json out = Json::object();
        for (const auto& [path, digest] : store_->contentSHA256(files))
            out[path] = digest;
        return out;
    };
    Json record = {
        {"version", 2},
        {"receiptID", receiptID},
        {"phase", "prepared"},
        {"sourcePaths", pathList(sourceFiles)},
        {"sourceSHA256", digestMap(sourceFiles)},
        {"sourceFiles", Json(sourceFiles)},
        {"derivedPaths", pathList(derivedFiles)},
        {"derivedSHA256", digestMap(derivedFiles)},
        {"derivedFiles", Json(derivedFiles)},
        {"message", message},
        {"commit", commit},
        {"predecessorClaims", std::move(encodedClaims)},
        {"sourceAuthority", encodeOperationSourceAuthority(sourceClaim, savedSourceSHA256)}};
    if (!deletedPaths.empty()) record["deletedPaths"] = Json(deletedPaths);
    if (derivedFailure) {
        record["derivedFailure"] = {{"code", derivedFailure->code},
                                    {"message", derivedFailure->message}};
    }
    // 6. Compact bytes.
    auto bytes = platform::writeCanonicalJson(record);
    if (!bytes) return std::nullopt;
    // 7. Publication.
    auto publication =
        store_->publishOperationWAL(deckPath, receiptID, platform::toBytes(*bytes), root);
    switch (publication.kind) {
        case FileStore::OperationWALPublication::Kind::published:
            return PreparedContentOperation{std::move(claims), publication.authority};
        case FileStore::OperationWALPublication::Kind::refused:
            log("native operation journal publication was refused");
            return std::nullopt;
        case FileStore::OperationWALPublication::Kind::pending:
            log("native operation journal publication remains pending");
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace dudodozo::CoordinatorCore

#include "coordinator/history/CoordinatorDurableOperation.h"

#include <algorithm>
#include <set>

#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/history/CoordinatorOperationClaims.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using WritePrecondition = FileStore::WritePrecondition;

namespace {

bool validDigest(const std::string& text) {
    return FileStore::isLowerHexDigest(text);
}

bool objectOfStrings(const Json& value) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        if (!member.is_string()) return false;
    }
    return true;
}

std::optional<std::vector<std::string>> stringArray(const Json& record, const char* key) {
    auto found = record.find(key);
    if (found == record.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *found) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<std::map<std::string, std::string>> stringMap(const Json& record, const char* key) {
    auto found = record.find(key);
    if (found == record.end() || !objectOfStrings(*found)) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : found->items())
        out[k] = v.get<std::string>();
    return out;
}

bool unique(const std::vector<std::string>& list) {
    return std::set<std::string>(list.begin(), list.end()).size() == list.size();
}

// The key set of files is the set of paths, and the digests of files are exactly digests.
bool filesMatch(const std::vector<std::string>& paths,
                const std::map<std::string, std::string>& digests,
                const std::map<std::string, std::string>& files) {
    if (std::set<std::string>(paths.begin(), paths.end()).size() != files.size()) return false;
    std::map<std::string, std::string> computed;
    for (const auto& [path, text] : files) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) return false;
        computed[path] = sha256(text);
    }
    return computed == digests;
}

bool exactlyKeys(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const char* key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

}  // namespace

bool validOperationSourceName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    if (!name.starts_with("deck") || !name.ends_with(".html")) return false;
    return name != "deck-presented.html" && name != "deck-handout.html";
}

Json encodeOperationSourceAuthority(const DeckSourceClaim& predecessor,
                                    const std::string& savedSHA256) {
    return Json{{"path", predecessor.relativePath},
                {"rootDevice", std::to_string(predecessor.rootDevice)},
                {"rootInode", std::to_string(predecessor.rootInode)},
                {"predecessorDevice", std::to_string(predecessor.device)},
                {"predecessorInode", std::to_string(predecessor.inode)},
                {"predecessorSHA256", predecessor.sha256},
                {"savedSHA256", savedSHA256}};
}

std::optional<OperationSourceAuthority> decodeOperationSourceAuthority(const Json& value) {
    if (!exactlyKeys(value, {"path", "rootDevice", "rootInode", "predecessorDevice",
                             "predecessorInode", "predecessorSHA256", "savedSHA256"}) ||
        !objectOfStrings(value)) {
        return std::nullopt;
    }
    OperationSourceAuthority out;
    out.predecessor.relativePath = value.at("path").get<std::string>();
    auto rootDevice = decodeDecimal64(value.at("rootDevice"));
    auto rootInode = decodeDecimal64(value.at("rootInode"));
    auto device = decodeDecimal64(value.at("predecessorDevice"));
    auto inode = decodeDecimal64(value.at("predecessorInode"));
    out.predecessor.sha256 = value.at("predecessorSHA256").get<std::string>();
    out.savedSHA256 = value.at("savedSHA256").get<std::string>();
    if (!validOperationSourceName(out.predecessor.relativePath) || !rootDevice || !rootInode ||
        !device || !inode || !validDigest(out.predecessor.sha256) ||
        !validDigest(out.savedSHA256)) {
        return std::nullopt;
    }
    out.predecessor.rootDevice = *rootDevice;
    out.predecessor.rootInode = *rootInode;
    out.predecessor.device = *device;
    out.predecessor.inode = *inode;
    return out;
}

std::optional<Json> encodeContentClaim(const WritePrecondition& claim) {
    switch (claim.kind) {
        case WritePrecondition::Kind::absent:
            return Json{{"kind", "absent"}};
        case WritePrecondition::Kind::exact:
            if (!validDigest(claim.sha256)) return std::nullopt;
            return Json{{"kind", "exact"},
                        {"device", std::to_string(claim.device)},
                        {"inode", std::to_string(claim.inode)},
                        {"sha256", claim.sha256}};
        case WritePrecondition::Kind::exactPermissions:
        case WritePrecondition::Kind::unconstrained:
            break;
    }
    return std::nullopt;
}

std::optional<WritePrecondition> decodeResidualPrecondition(const Json& value) {
    if (exactlyKeys(value, {"kind"}) && value.at("kind") == "absent") {
        return WritePrecondition::absent();
    }
    if (!exactlyKeys(value, {"kind", "device", "inode", "sha256"}) || !objectOfStrings(value) ||
        value.at("kind") != "exact") {
        return std::nullopt;
    }
    auto device = decodeDecimal64(value.at("device"));
    auto inode = decodeDecimal64(value.at("inode"));
    const std::string digest = value.at("sha256").get<std::string>();
    if (!device || !inode || !validDigest(digest)) return std::nullopt;
    return WritePrecondition::exact(*device, *inode, digest);
}

// The rules, in order; the first that fails refuses the record.
std::optional<DurableOperation> decodeDurableOperation(const Json& record,
                                                       const std::string& name) {
    if (!record.is_object()) return std::nullopt;
    DurableOperation op;
    // 1. version 1 or 2.
    auto version = platform::int64Member(record, "version");
    if (!version || (*version != 1 && *version != 2)) return std::nullopt;
    op.version = static_cast<int>(*version);
    // 2. the receipt identifier is the name the log holds it by.
    auto receiptID = platform::stringMember(record, "receiptID");
    if (!receiptID || *receiptID != name) return std::nullopt;
    op.receiptID = *receiptID;
    // 3. the phase.
    auto phase = platform::stringMember(record, "phase");
    if (!phase || (*phase != "prepared" && *phase != "source-saved" && *phase != "derived-saved"))
        return std::nullopt;
    op.phase = *phase;
    // 4. the file members with their types.
    auto sourcePaths = stringArray(record, "sourcePaths");
    auto sourceSHA256 = stringMap(record, "sourceSHA256");
    auto sourceFiles = stringMap(record, "sourceFiles");
    auto derivedPaths = stringArray(record, "derivedPaths");
    auto derivedSHA256 = stringMap(record, "derivedSHA256");
    auto derivedFiles = stringMap(record, "derivedFiles");
    auto message = platform::stringMember(record, "message");
    if (!sourcePaths || !sourceSHA256 || !sourceFiles || !derivedPaths || !derivedSHA256 ||
        !derivedFiles || !message) {
        return std::nullopt;
    }
    // 5. no repeated path.
    if (!unique(*sourcePaths) || !unique(*derivedPaths)) return std::nullopt;
    // 6, 7. contents and digests agree.
    if (!filesMatch(*sourcePaths, *sourceSHA256, *sourceFiles) ||
        !filesMatch(*derivedPaths, *derivedSHA256, *derivedFiles)) {
        return std::nullopt;
    }
    op.sourcePaths = *sourcePaths;
    op.sourceSHA256 = *sourceSHA256;
    op.sourceFiles = *sourceFiles;
    op.derivedPaths = *derivedPaths;
    op.derivedSHA256 = *derivedSHA256;
    op.derivedFiles = *derivedFiles;
    op.message = *message;
    // Deletions: version 2 only, unique, apart from the written paths.
    if (record.contains("deletedPaths")) {
        auto deleted = stringArray(record, "deletedPaths");
        if (op.version != 2 || !deleted || !unique(*deleted)) return std::nullopt;
        for (const auto& path : *deleted) {
            if (op.sourceFiles.contains(path) || op.derivedFiles.contains(path))
                return std::nullopt;
        }
        op.deletedPaths = *deleted;
    }
    // 8. the source authority (version 2) and its saved digest.
    if (op.version == 2) {
        auto authority = record.find("sourceAuthority");
        if (authority == record.end()) return std::nullopt;
        op.sourceAuthority = decodeOperationSourceAuthority(*authority);
        if (!op.sourceAuthority) return std::nullopt;
        const std::string& path = op.sourceAuthority->predecessor.relativePath;
        auto written = op.sourceSHA256.find(path);
        const std::string saved = written != op.sourceSHA256.end()
                                      ? written->second
                                      : op.sourceAuthority->predecessor.sha256;
        if (saved != op.sourceAuthority->savedSHA256) return std::nullopt;
    } else if (record.contains("sourceAuthority") || record.contains("predecessorClaims")) {
        return std::nullopt;
    }
    // 9. the predecessor claims cover exactly the written and deleted paths.
    if (auto claims = record.find("predecessorClaims"); claims != record.end()) {
        if (!claims->is_object()) return std::nullopt;
        std::set<std::string> expected(op.sourcePaths.begin(), op.sourcePaths.end());
        expected.insert(op.derivedPaths.begin(), op.derivedPaths.end());
        expected.insert(op.deletedPaths.begin(), op.deletedPaths.end());
        std::map<std::string, WritePrecondition> decoded;
        for (const auto& [path, value] : claims->items()) {
            if (!objectOfStrings(value)) return std::nullopt;
            auto claim = decodeResidualPrecondition(value);
            if (!claim) return std::nullopt;
            decoded.emplace(path, *claim);
        }
        std::set<std::string> keys;
        for (const auto& [path, claim] : decoded)
            keys.insert(path);
        if (keys != expected) return std::nullopt;
        for (const auto& path : op.deletedPaths) {
            if (!decoded.at(path).isExact()) return std::nullopt;
        }
        const auto& predecessor = op.sourceAuthority->predecessor;
        if (auto source = decoded.find(predecessor.relativePath); source != decoded.end()) {
            if (!(source->second == WritePrecondition::exact(predecessor.device, predecessor.inode,
                                                             predecessor.sha256))) {
                return std::nullopt;
            }
        }
        op.predecessorClaims = std::move(decoded);
    } else if (!op.deletedPaths.empty()) {
        return std::nullopt;
    }
    // 10. the derived failure keeps just its code and message.
    if (auto failure = record.find("derivedFailure"); failure != record.end()) {
        auto code = platform::stringMember(*failure, "code");
        auto text = platform::stringMember(*failure, "message");
        if (!code || !text || code->empty() || text->empty()) return std::nullopt;
        op.derivedFailure = DerivedFailure{*code, *text};
    }
    // 11. commit, true unless it is the boolean false.
    op.commit = platform::boolMember(record, "commit").value_or(true);
    return op;
}

}  // namespace dudodozo::CoordinatorCore

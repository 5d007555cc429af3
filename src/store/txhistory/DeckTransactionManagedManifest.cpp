// The managed authority, the manifest identifier, the safe reading of managed deck files and the
// capture of the current manifest, with the check of the opening source.
#include "store/txhistory/DeckTransactionManagedManifest.h"

#include <algorithm>

#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "platform/PathText.h"
#include "store/history/HistoryJson.h"
#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
namespace fs = platform::fs;

// ---- Authority -------------------------------------------------------------------------------

bool DeckTransactionManagedAuthority::validRelativePath(std::string_view path) {
    static constexpr platform::PathRule kRule{.maxBytes = 1024,
                                              .backslash = platform::PathRule::Backslash::refused};
    return kRule.accepts(path);
}

std::expected<DeckTransactionManagedAuthority, DeckTransactionManagedAuthorityFailure>
DeckTransactionManagedAuthority::create(const std::string& selectedSourcePath,
                                        const std::vector<std::string>& presenterNotePaths,
                                        const std::vector<std::string>& admittedAssetPaths,
                                        const std::vector<std::string>& presenterFeedbackPaths) {
    using F = DeckTransactionManagedAuthorityFailure;
    const auto& source = selectedSourcePath;
    if (!validRelativePath(source) || source.find('/') != std::string::npos ||
        !source.starts_with("deck") || !source.ends_with(".html") ||
        source == "deck-presented.html" || source == "deck-handout.html") {
        return std::unexpected(F::invalidSource);
    }
    for (const auto& note : presenterNotePaths) {
        auto first = firstPathPiece(note);
        if (!validRelativePath(note) || !note.ends_with(".md") || first == ".git" ||
            first == "assets" || asciiLowercase(first).starts_with(".dudodozo")) {
            return std::unexpected(F::invalidNotePath);
        }
    }
    for (const auto& asset : admittedAssetPaths) {
        if (!validRelativePath(asset) || !asset.starts_with("assets/") || asset.size() < 8) {
            return std::unexpected(F::invalidAssetPath);
        }
    }
    for (const auto& feedback : presenterFeedbackPaths) {
        if (feedback != editableFeedbackPath) return std::unexpected(F::invalidFeedbackPath);
    }
    std::vector<std::string> paths{source, "hidden-slides.js", "review.md"};
    paths.insert(paths.end(), presenterNotePaths.begin(), presenterNotePaths.end());
    paths.insert(paths.end(), admittedAssetPaths.begin(), admittedAssetPaths.end());
    paths.insert(paths.end(), presenterFeedbackPaths.begin(), presenterFeedbackPaths.end());
    if (paths.size() > maximumPaths) return std::unexpected(F::oversizedAuthority);
    std::stable_sort(paths.begin(), paths.end(), historyPathLess);
    for (std::size_t i = 1; i < paths.size(); ++i) {
        if (historyPathEqual(paths[i - 1], paths[i])) return std::unexpected(F::duplicatePath);
    }
    DeckTransactionManagedAuthority authority;
    authority.paths_ = std::move(paths);
    return authority;
}

// ---- Records ---------------------------------------------------------------------------------

Json DeckTransactionManagedPath::toJSON() const {
    return Json{{"relativePath", relativePath}, {"state", state.toJSON()}};
}

JsonDecoded<DeckTransactionManagedPath> DeckTransactionManagedPath::fromJSON(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("managed path is not an object"));
    auto path = historyjson::requireString(value, "relativePath");
    if (!path) return std::unexpected(path.error());
    auto stateJSON = historyjson::requireObject(value, "state");
    if (!stateJSON) return std::unexpected(stateJSON.error());
    auto state = DeckHistoryPathState::fromJSON(**stateJSON);
    if (!state) return std::unexpected(state.error());
    return DeckTransactionManagedPath{std::move(*path), std::move(*state)};
}

Json DeckTransactionManagedManifest::toJSON() const {
    Json array = Json::array();
    for (const auto& path : paths)
        array.push_back(path.toJSON());
    return Json{{"manifestID", manifestID}, {"paths", array}};
}

JsonDecoded<DeckTransactionManagedManifest> DeckTransactionManagedManifest::fromJSON(
    const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("manifest is not an object"));
    auto id = historyjson::requireString(value, "manifestID");
    if (!id) return std::unexpected(id.error());
    auto array = historyjson::requireArray(value, "paths");
    if (!array) return std::unexpected(array.error());
    DeckTransactionManagedManifest manifest;
    manifest.manifestID = std::move(*id);
    for (const auto& element : **array) {
        auto path = DeckTransactionManagedPath::fromJSON(element);
        if (!path) return std::unexpected(path.error());
        manifest.paths.push_back(std::move(*path));
    }
    return manifest;
}

// ---- Manifest identifier ---------------------------------------------------------------------

namespace {

void appendBigEndian(std::string& buffer, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        buffer += static_cast<char>((value >> shift) & 0xFF);
    }
}

}  // namespace

DeckTransactionManagedManifest Store::manifest(std::vector<DeckTransactionManagedPath> paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
        return historyPathLess(a.relativePath, b.relativePath);
    });
    std::string buffer = "dudodozo-managed-manifest-v3";
    buffer += '\0';
    for (const auto& path : paths) {
        appendBigEndian(buffer, path.relativePath.size());
        buffer += path.relativePath;
        if (path.state.isAbsent()) {
            buffer += '\0';
            continue;
        }
        const auto& reference = path.state.reference();
        buffer += '\x01';
        appendBigEndian(buffer, reference.sha256().size());
        buffer += reference.sha256();
        appendBigEndian(buffer, static_cast<std::uint64_t>(reference.byteCount()));
        appendBigEndian(buffer, reference.permissions());
    }
    DeckTransactionManagedManifest manifest;
    manifest.manifestID = sha256Hex(platform::asBytes(buffer));
    manifest.paths = std::move(paths);
    return manifest;
}

// ---- Reading one managed path ----------------------------------------------------------------

HistoryResult<DeckHistoryPathState> Store::readManagedPath(const std::string& relativePath,
                                                           int rootDescriptor, bool persistBlob) {
    auto unsafe = [&] { return refuse(Failure::unsafeManagedPath(relativePath)); };
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= relativePath.size()) {
        auto slash = relativePath.find('/', start);
        auto piece = relativePath.substr(start, slash == std::string::npos ? slash : slash - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (pieces.empty()) return unsafe();
    // A second descriptor of the root, so that the walk can close what it opens.
    auto directory = fs::openAt(rootDescriptor, ".", O_RDONLY | O_DIRECTORY);
    if (!directory) return refuse(Kind::unsafeDeckRoot);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto next = fs::openAt(directory->get(), pieces[i], O_RDONLY | O_DIRECTORY);
        if (!next) {
            if (isMissing(next.error())) return DeckHistoryPathState::absent();
            return unsafe();
        }
        directory = std::move(*next);
    }
    const std::string& leaf = pieces.back();
    auto file = fs::openAt(directory->get(), leaf, O_RDONLY | O_NONBLOCK);
    if (!file) {
        if (isMissing(file.error())) return DeckHistoryPathState::absent();
        return unsafe();
    }
    auto status = fs::fstat(file->get());
    if (!status || !status->isRegular() || status->linkCount != 1 || status->size < 0 ||
        status->size > maximumFileBytes_) {
        return unsafe();
    }
    auto stamp = FileStamp::of(*status);
    auto unchanged = [&]() {
        auto again = fs::fstat(file->get());
        auto named = fs::statAt(directory->get(), leaf);
        return again && named && FileStamp::of(*again) == stamp && FileStamp::of(*named) == stamp;
    };

    auto cached = managedPathCache_.find(relativePath);
    if (cached != managedPathCache_.end() && cached->second.stamp == stamp) {
        bool useCache = true;
        if (persistBlob) {
            auto blob = fs::statAt(AT_FDCWD, blobRoot_ + "/" + cached->second.reference.sha256());
            if (!blob && isMissing(blob.error())) useCache = false;
        }
        if (useCache) {
            if (!unchanged()) return unsafe();
            if (persistBlob) {
                if (auto ok = verifyBlob(cached->second.reference); !ok) {
                    return std::unexpected(ok.error());
                }
            }
            return DeckHistoryPathState::blob(cached->second.reference);
        }
    }

    auto bytes = readAll(file->get(), status->size, maximumFileBytes_);
    if (!bytes) return std::unexpected(bytes.error());
    auto again = fs::fstat(file->get());
    auto named = fs::statAt(directory->get(), leaf);
    if (!again || !named || !(FileStamp::of(*again) == stamp) ||
        !(FileStamp::of(*named) == stamp) ||
        static_cast<std::int64_t>(bytes->size()) != again->size) {
        return unsafe();
    }
    std::string digest = sha256Hex(*bytes);
    if (persistBlob) {
        if (auto stored = storeBlob(*bytes, digest); !stored)
            return std::unexpected(stored.error());
    }
    auto reference =
        DeckHistoryBlobReference::create(digest, static_cast<std::int64_t>(bytes->size()),
                                         static_cast<std::uint16_t>(again->mode & 0777));
    if (!reference) return unsafe();
    managedPathCache_.insert_or_assign(relativePath, ManagedCacheEntry{stamp, *reference});
    return DeckHistoryPathState::blob(std::move(*reference));
}

// ---- Capture ---------------------------------------------------------------------------------

HistoryResult<DeckTransactionManagedManifest> Store::captureManagedManifest(
    bool persistBlobs, const std::optional<DeckTransactionOpeningSourceClaim>& openingSource) {
    if (openingSource) {
        if (auto ok = validateOpeningSource(*openingSource); !ok)
            return std::unexpected(ok.error());
    }
    auto root = openBoundDeckRoot();
    if (!root) return std::unexpected(root.error());
    std::vector<DeckTransactionManagedPath> paths;
    for (const auto& path : binding_.managedPaths) {
        auto state = readManagedPath(path, root->get(), persistBlobs);
        if (!state) return std::unexpected(state.error());
        paths.push_back({path, std::move(*state)});
    }
    if (auto ok = verifyBoundDeckRoot(root->get()); !ok) return std::unexpected(ok.error());
    if (openingSource) {
        auto found = std::find_if(paths.begin(), paths.end(), [&](const auto& p) {
            return p.relativePath == openingSource->relativePath;
        });
        if (found == paths.end() || !found->state.isBlob() ||
            found->state.reference().sha256() != openingSource->sha256 ||
            found->state.reference().byteCount() != openingSource->byteCount ||
            found->state.reference().permissions() != openingSource->permissions) {
            return refuse(Kind::staleState);
        }
        if (auto ok = validateOpeningSource(*openingSource); !ok)
            return std::unexpected(ok.error());
    }
    return manifest(std::move(paths));
}

HistoryResult<DeckTransactionManagedManifest> Store::captureManagedManifest() {
    return captureManagedManifest(true, std::nullopt);
}

// ---- Opening source --------------------------------------------------------------------------

HistoryResult<std::optional<std::string>> Store::selectedSourceName() const {
    auto names = fs::listDirectory(canonicalDeckRoot_);
    if (!names) return refuse(Kind::unsafeDeckRoot);
    auto has = [&](std::string_view name) {
        return std::find(names->begin(), names->end(), name) != names->end();
    };
    if (has("deck.html")) return std::optional<std::string>("deck.html");
    if (has("deck-v0.1.html")) return std::optional<std::string>("deck-v0.1.html");
    std::sort(names->begin(), names->end(), historyPathLess);
    for (const auto& name : *names) {
        if (name.starts_with("deck") && name.ends_with(".html") && name != "deck-presented.html" &&
            name != "deck-handout.html") {
            return std::optional<std::string>(name);
        }
    }
    return std::optional<std::string>();
}

HistoryResult<void> Store::validateOpeningSource(const DeckTransactionOpeningSourceClaim& claim) {
    if (canonical(claim.canonicalRoot) != canonicalDeckRoot_) {
        return refuse(Failure::persistence(
            "opening source canonical root does not match the history binding"));
    }
    if (claim.rootDevice != binding_.rootDevice || claim.rootInode != binding_.rootInode) {
        return refuse(Failure::persistence(
            "opening source root identity does not match the history binding"));
    }
    bool managed = std::find(binding_.managedPaths.begin(), binding_.managedPaths.end(),
                             claim.relativePath) != binding_.managedPaths.end();
    if (!managed || !DeckHistoryTimeline::validHexDigest(claim.sha256) || claim.byteCount < 0 ||
        claim.byteCount > maximumFileBytes_ || claim.permissions > 0777) {
        return refuse(Failure::persistence("opening source winner is outside the history binding"));
    }
    auto root = openBoundDeckRoot();
    if (!root) return std::unexpected(root.error());
    auto selected = selectedSourceName();
    if (!selected) return std::unexpected(selected.error());
    if (!*selected || **selected != claim.relativePath) return refuse(Kind::staleState);
    auto file = fs::openAt(root->get(), claim.relativePath, O_RDONLY | O_NONBLOCK);
    if (!file) return refuse(Kind::staleState);
    auto status = fs::fstat(file->get());
    if (!status || !status->isRegular() || status->linkCount != 1 || status->size < 0 ||
        status->size > maximumFileBytes_ || status->device != claim.device ||
        status->inode != claim.inode || (status->mode & 0777) != claim.permissions) {
        return refuse(Kind::staleState);
    }
    auto bytes = readAll(file->get(), status->size, maximumFileBytes_);
    if (!bytes) return std::unexpected(bytes.error());
    auto again = fs::fstat(file->get());
    auto named = fs::statAt(root->get(), claim.relativePath);
    auto type = [](const fs::FileStatus& s) { return s.mode & 0170000; };
    if (!again || !named || again->device != status->device || again->inode != status->inode ||
        type(*again) != type(*status) || named->device != again->device ||
        named->inode != again->inode || type(*named) != type(*again) ||
        (again->mode & 0777) != claim.permissions || (named->mode & 0777) != claim.permissions ||
        static_cast<std::int64_t>(bytes->size()) != again->size ||
        static_cast<std::int64_t>(bytes->size()) != claim.byteCount) {
        return refuse(Kind::staleState);
    }
    if (sha256Hex(*bytes) != claim.sha256) return refuse(Kind::staleState);
    auto still = selectedSourceName();
    if (!still) return std::unexpected(still.error());
    if (!*still || **still != claim.relativePath) return refuse(Kind::staleState);
    return verifyBoundDeckRoot(root->get());
}

}  // namespace dudodozo

#include "coordinator/history/CoordinatorAssetAdditions.h"

#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/history/CoordinatorResidual.h"
#include "coordinator/unified/DeckWriterProjection.h"
#include "model/deckservice/DeckServiceCall.h"
#include "platform/Base64.h"

namespace dudodozo::CoordinatorCore {

using Precondition = FileStore::WritePrecondition;

std::expected<AssetAdmission, std::string> assetAdditions(
    Engine& engine, const std::map<std::string, std::string>& additions,
    const std::string& deckPath, const DeckFiles& files, bool pasted) {
    const std::string unsafe = pasted ? "A pasted file name is unsafe."
                                      : "An attached image's name in assets/ is unsafe. Nothing "
                                        "was written.";
    const std::string changed = pasted ? "A file in this deck changed while pasting. Paste again."
                                       : "A file in the deck's assets folder changed. Read the "
                                         "slide again before trying again. Nothing was written.";
    const std::string noPredecessor =
        pasted ? "A pasted file has no exact native predecessor."
               : "corvantis could not check the deck's assets folder. Nothing was written.";
    constexpr std::int64_t limit = DeckServiceLimits::imageDecodedBytes;
    constexpr std::size_t base64Limit = 4 * ((limit + 2) / 3);
    const FileStore::StableRootIdentity root{files.source.rootDevice, files.source.rootInode};
    AssetAdmission out;
    for (const auto& [path, text] : additions) {  // ascending
        if (!DeckWriterProjection::validAssetPath(path) || text.size() > base64Limit)
            return std::unexpected(unsafe);
        auto bytes = platform::base64::decodeStrict(text);
        if (!bytes || bytes->size() > static_cast<std::size_t>(limit))
            return std::unexpected(unsafe);
        auto captured =
            engine.store().captureWritePreconditionWithPermissions(deckPath, path, root);
        if (!captured) return std::unexpected(unsafe);
        if (auto message = gifRefusal(path, *bytes, limit)) return std::unexpected(*message);
        switch (captured->kind) {
            case Precondition::Kind::exactPermissions:
                // The same bytes already there change nothing.
                if (captured->sha256 == sha256(*bytes)) continue;
                return std::unexpected(changed);
            case Precondition::Kind::absent:
                out.additions.push_back(path);
                out.states[path] = DeckUnifiedHistoryAuthoredState::file(std::move(*bytes));
                continue;
            default:
                return std::unexpected(noPredecessor);
        }
    }
    return out;
}

std::expected<AssetAdmission, std::string> slidePasteAssets(Engine& engine,
                                                            const platform::Json& body,
                                                            const std::string& deckPath,
                                                            const DeckFiles& files) {
    const std::string unreadable = "The pasted files are unreadable.";
    auto paste = body.find("slidePaste");
    if (paste == body.end() || !paste->is_object()) return std::unexpected(unreadable);
    auto data = paste->find("assetData");
    if (data == paste->end() || !data->is_object()) return std::unexpected(unreadable);
    std::map<std::string, std::string> additions;
    for (const auto& [path, text] : data->items()) {
        if (!text.is_string()) return std::unexpected(unreadable);
        additions[path] = text.get<std::string>();
    }
    return assetAdditions(engine, additions, deckPath, files, true);
}

}  // namespace dudodozo::CoordinatorCore

// The deck's authored files as one operation reads them.
#include "coordinator/fenced/CoordinatorEngine.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

std::optional<DeckFiles> Engine::readFiles(
    const std::string& deckPath, const Json& languageTable,
    const std::function<void(const std::string&)>& onFailure) const {
    checkThread();
    auto root = DeckSourceSnapshot::canonicalRootFor(deckPath);
    auto snapshot = root ? DeckSourceSnapshot::capture(*root)
                         : std::expected<DeckSourceSnapshot, DeckSourceSnapshotFailure>(
                               std::unexpected(root.error()));
    if (!snapshot) {
        log("native-write source snapshot refused deck=" + deckPath + ": " +
            snapshot.error().description());
        return std::nullopt;
    }
    auto text = snapshot->text();
    if (!text) return std::nullopt;

    DeckFiles files;
    if (!languageTable.is_object()) return std::nullopt;
    for (const auto& [code, entry] : languageTable.items()) {
        if (code.starts_with("_")) continue;
        if (!entry.is_object() || entry.empty()) return std::nullopt;
        auto file = platform::stringMember(entry, "file");
        if (!file) return std::nullopt;
        files.noteFiles[code] = *file;
    }

    const std::string& canonical = snapshot->canonicalRoot;
    auto read = [&](const std::string& name) -> std::optional<std::optional<std::string>> {
        auto sidecar = readSourceSidecar(canonical, name);
        if (sidecar) return *sidecar;
        const std::string message = sidecar.error().message();
        if (onFailure) onFailure(message);
        log("native-write source sidecar refused: " + message);
        return std::nullopt;
    };
    auto hidden = read("hidden-slides.js");
    if (!hidden) return std::nullopt;
    files.hidden = *hidden;
    for (const auto& [code, path] : files.noteFiles) {
        auto notes = read(path);
        if (!notes) return std::nullopt;
        files.notes[code] = *notes;
    }
    auto review = read("review.md");
    if (!review) return std::nullopt;
    files.review = *review;

    files.deck = std::move(*text);
    files.deckFile = snapshot->name;
    files.sourceClaim = snapshot->claim();
    files.source = std::move(*snapshot);
    files.languageTable = languageTable;
    return files;
}

}  // namespace dudodozo::CoordinatorCore

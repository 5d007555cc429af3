// The writer projection of a unified-history operation, and its readoption for a page that must
// adopt the deck as it now stands.
#include "coordinator/CoordinatorUnifiedInputs.h"
#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/history/CoordinatorHistoryMessages.h"
#include "coordinator/history/CoordinatorUnifiedHistory.h"
#include "model/CorvantWorkspace.h"
#include "store/source/CoordinatorHiddenSlides.h"
#include "store/source/CoordinatorNativeFingerprint.h"
#include "store/source/CoordinatorRuntimeSync.h"
#include "store/source/DeckLanguageTable.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

namespace {

// A note block that is absent on both sides is unchanged; so is one with the same text.
std::optional<std::string> blockOf(const std::map<std::string, std::string>& blocks,
                                   const std::string& id) {
    auto found = blocks.find(id);
    if (found == blocks.end()) return std::nullopt;
    return found->second;
}

std::string nulJoined(std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (auto part : parts) {
        if (!first) out += '\0';
        out += part;
        first = false;
    }
    return out;
}

}  // namespace

std::optional<Json> unifiedWriterProjection(Engine& engine, const UnifiedProjectionRequest& in) {
    // 1. The after-state.
    auto after = unifiedProjectionAuthoredState(in.files, in.finalDeck, in.targets);
    if (!after) return std::nullopt;
    // 2. Section indexes of the deck before and after.
    auto beforeIndex = unifiedProjectionSectionIndex(in.files.deck, in.context);
    auto afterIndex = unifiedProjectionSectionIndex(after->deck, in.context);
    if (!beforeIndex || !afterIndex) return std::nullopt;
    // 3. The after deck's revision and tokens name exactly its sections.
    auto print = fingerprint(after->deck, in.context);
    if (!print) return std::nullopt;
    if (print->sectionTokens.size() != afterIndex->order.size()) return std::nullopt;
    for (const auto& id : afterIndex->order) {
        if (!print->sectionTokens.contains(id)) return std::nullopt;
    }
    // 4. Hidden slides.
    auto hidden = unifiedProjectionHiddenIDs(after->hidden, afterIndex->order);
    if (!hidden) return std::nullopt;
    // 5. The manifest the history now stands on.
    if (!in.historyState.timeline || in.historyState.timeline->currentManifestID.size() != 64)
        return std::nullopt;
    // 6. Review blocks.
    auto beforeReview = unifiedProjectionReviewBlocks(in.files.review);
    auto afterReview = unifiedProjectionReviewBlocks(after->review);
    if (!beforeReview || !afterReview) return std::nullopt;
    // 7. Section tokens.
    std::vector<DeckProjectionSectionToken> tokens;
    for (const auto& id : afterIndex->order) {
        auto token = DeckProjectionSectionToken::make(id, print->sectionTokens.at(id));
        if (!token) return std::nullopt;
        tokens.push_back(std::move(*token));
    }
    // 8. Changed sections.
    std::vector<DeckProjectionCurrentSection> sections;
    for (const auto& id : afterIndex->order) {
        const std::string& html = afterIndex->sections.at(id);
        auto before = beforeIndex->sections.find(id);
        if (!in.fullSnapshot && before != beforeIndex->sections.end() && before->second == html)
            continue;
        auto section = DeckProjectionCurrentSection::make(id, html);
        if (!section) return std::nullopt;
        sections.push_back(std::move(*section));
    }
    // 9. Presenter notes, language by language (the map is ascending).
    std::vector<DeckProjectionPresenterNoteRecord> notes;
    for (const auto& [language, path] : in.files.noteFiles) {
        (void)path;
        auto beforeText = in.files.notes.find(language);
        auto afterText = after->notes.find(language);
        auto beforeBlocks = DeckWriterProjection::ownedNoteBlocks(
            beforeText != in.files.notes.end() ? beforeText->second : std::nullopt);
        auto afterBlocks = DeckWriterProjection::ownedNoteBlocks(
            afterText != after->notes.end() ? afterText->second : std::nullopt);
        if (!beforeBlocks || !afterBlocks) return std::nullopt;
        for (const auto& id : afterIndex->order) {
            auto now = blockOf(*afterBlocks, id);
            if (!in.fullSnapshot && blockOf(*beforeBlocks, id) == now) continue;
            auto record = DeckProjectionPresenterNoteRecord::make(id, language, now);
            if (!record) return std::nullopt;
            notes.push_back(std::move(*record));
        }
    }
    // 10. Review records.
    std::vector<DeckProjectionReviewRecord> reviews;
    for (const auto& id : afterIndex->order) {
        auto now = blockOf(*afterReview, id);
        if (!in.fullSnapshot && blockOf(*beforeReview, id) == now) continue;
        auto record = DeckProjectionReviewRecord::make(id, now);
        if (!record) return std::nullopt;
        reviews.push_back(std::move(*record));
    }
    // 11. Pictures, in the order written.
    std::vector<DeckProjectionAssetChange> assets;
    for (const auto& target : in.targets) {
        if (!target.relativePath.starts_with("assets/") ||
            CorvantWorkspace::historyMetadataPaths().contains(target.relativePath)) {
            continue;
        }
        DeckProjectionAssetState state = DeckProjectionAssetState::absent();
        if (!target.state.isAbsent()) {
            auto reference = DeckProjectionAssetReference::make(
                sha256(*target.state.data), static_cast<std::int64_t>(target.state.data->size()),
                target.state.permissions);
            if (!reference) return std::nullopt;
            state = DeckProjectionAssetState::presentAs(std::move(*reference));
        }
        auto change = DeckProjectionAssetChange::make(target.relativePath, std::move(state));
        if (!change) return std::nullopt;
        assets.push_back(std::move(*change));
    }
    // 12. Style and title.
    auto head = unifiedProjectionDeckHead(in.files.deck, after->deck, in.fullSnapshot, in.context);
    // 13. History, identity and the closed projection.
    const std::string binding = sha256(in.files.source.canonicalRoot);
    const std::string revision =
        sha256(nulJoined({binding, in.capability.revisionID, print->revision, in.projectionSeed}));
    auto refused = [&](DeckWriterProjectionFailure failure) -> std::optional<Json> {
        engine.log("writer projection refused for " + in.deckPath + ": " + description(failure));
        return std::nullopt;
    };
    auto history = DeckProjectionHistoryState::make(
        in.capability.status, in.capability.revisionID, in.capability.canUndo,
        in.capability.canRedo, in.capability.undoTopEntryID, in.capability.redoTopEntryID,
        in.capability.undoFloorTruncated);
    if (!history) return refused(history.error());
    auto operation = in.operationIdentity
                         ? ProjectionResult<DeckProjectionOperationIdentity>(*in.operationIdentity)
                         : DeckProjectionOperationIdentity::make(
                               in.transactionID, in.replayMutationID, in.replayDirection);
    if (!operation) return refused(operation.error());
    auto projection = DeckWriterProjection::make(
        binding, revision, std::move(*operation), std::move(*history),
        in.historyState.timeline->currentManifestID, print->revision, std::move(tokens),
        std::move(sections), afterIndex->order, std::move(*hidden), std::move(notes),
        std::move(reviews), std::move(assets), std::move(head.style), std::move(head.title));
    if (!projection) return refused(projection.error());
    // 14. The object pages receive, read back exactly as written.
    auto text =
        platform::writeJson(projection->toJSON(), {.prettyPrinted = false, .escapeSlashes = false});
    if (!text) {
        engine.log("writer projection refused for " + in.deckPath + ": encoding failed");
        return std::nullopt;
    }
    // Every text in the records was valid UTF-8, so the written form is too.
    return DeckWriterProjection::losslessObject(*text);
}

CoordinatorResponse readoptWriterProjection(Engine& engine, const std::string& deckPath,
                                            const std::string& expectedDeckBindingID,
                                            const DeckProjectionOperationIdentity& operation) {
    auto lock = CoordinatorRuntimeSyncGuard::acquire(deckPath);
    if (!lock)
        return writerProjectionReadoptionFailure("runtime-boundary-unavailable", lock.error());
    auto fence = engine.store().acquireContentPublicationFence(deckPath);
    if (!fence) {
        return writerProjectionReadoptionFailure("content-boundary-unavailable",
                                                 "content publication fence is unavailable");
    }
    auto operations = engine.store().operationWALSnapshot(deckPath);
    if (operations.kind != FileStore::OperationWALSnapshot::Kind::records) {
        return writerProjectionReadoptionFailure(
            "operation-authority-unavailable",
            "content operation authority cannot be read exactly");
    }
    if (!operations.records.empty()) {
        return writerProjectionReadoptionFailure(
            "operation-recovery-pending",
            "an interrupted content operation requires writer recovery");
    }
    auto context = engine.loadContext(deckPath);
    if (!context) {
        return writerProjectionReadoptionFailure("runtime-unavailable", context.error().empty()
                                                                            ? "runtime unavailable"
                                                                            : context.error());
    }
    auto table = loadLanguageTable(deckPath);
    if (!table.table) {
        return writerProjectionReadoptionFailure(
            "language-config-invalid", table.failure.value_or("deck-langs.json is invalid"));
    }
    auto files = engine.readFiles(deckPath, *table.table);
    if (!files) {
        return writerProjectionReadoptionFailure("source-unavailable",
                                                 "selected source cannot be read exactly");
    }
    if (!DeckWriterProjection::validDigest(expectedDeckBindingID) ||
        expectedDeckBindingID != sha256(files->source.canonicalRoot)) {
        return writerProjectionReadoptionFailure(
            "deck-binding-mismatch", "the retained native context does not own this deck root");
    }
    if (engine.store().mutationJournalStatus(deckPath,
                                             {files->source.rootDevice, files->source.rootInode}) !=
        FileStore::AuthorityPresence::absent) {
        return writerProjectionReadoptionFailure(
            "source-recovery-pending", "a source movement journal requires writer recovery");
    }
    auto session = openUnifiedHistorySession(deckPath, *files);
    if (!session) {
        return writerProjectionReadoptionFailure("history-state-unavailable",
                                                 session.error().description());
    }
    auto capability = session->capability();
    if (!capability) {
        return writerProjectionReadoptionFailure("history-state-unavailable",
                                                 capability.error().description());
    }
    const std::vector<DeckTransactionReplayPath> noTargets;
    auto projection = unifiedWriterProjection(
        engine, UnifiedProjectionRequest{
                    .deckPath = deckPath,
                    .files = *files,
                    .finalDeck = files->deck,
                    .targets = noTargets,
                    .historyState = session->state(),
                    .capability = *capability,
                    .transactionID = operation.transactionID,
                    .replayMutationID = operation.replayMutationID,
                    .replayDirection = operation.replayDirection,
                    .projectionSeed = operation.replayMutationID.value_or(operation.transactionID),
                    .fullSnapshot = true,
                    .operationIdentity = operation,
                    .context = **context});
    if (!projection) {
        return writerProjectionReadoptionFailure(
            "closed-projection-unavailable",
            "current disk and history truth do not form a closed projection");
    }
    if (auto revision = platform::stringMember(*projection, "sourceRevisionID"))
        engine.resetLineage(deckPath, *revision);
    Json body = {{"ok", true},
                 {"source", "saved"},
                 {"derived", "current"},
                 {"history", "recorded"},
                 {"writer", "native"},
                 {"recentHistory", capability->status},
                 {"recentHistoryState", capability->dictionary()},
                 {"writerProjection", std::move(*projection)}};
    return {200, std::move(body), {}};
}

}  // namespace dudodozo::CoordinatorCore

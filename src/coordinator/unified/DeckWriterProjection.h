// DeckWriterProjection: the closed description of a deck after one write that live pages apply
// without reading the deck's files: every slide's token, the slides whose markup changed, the
// order, the hidden slides, the changed presenter notes and review blocks, the written assets, the
// deck's style and title, and the undo and redo state after the write.
//
// Closed means: every identifier, digest and path follows the grammars below; the section tokens
// name every slide after the write exactly once and every other record names one of them; no
// record is listed twice; and something changed. The checking constructors (make) enforce all of
// it, so a projection value that exists is closed.
//
// This file also holds the grammars and readers the projection shares with the current view, the
// host contract and the coordinator core: opaque identifiers, digests, asset paths, the deck's
// style and title, the current-section atom, owned note blocks and the lossless JSON object
// reader.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"

namespace dudodozo {

// ---- Failures --------------------------------------------------------------------------------

enum class DeckWriterProjectionFailure {
    invalidIdentifier,
    invalidHistory,
    invalidProjection,
    duplicateRecord,
    invalidPath,
};
// "projection identifier is invalid", "projection history state is invalid", "writer projection
// is not closed", "writer projection repeats a record", "writer projection path is invalid".
std::string description(DeckWriterProjectionFailure failure);

template <class T>
using ProjectionResult = std::expected<T, DeckWriterProjectionFailure>;

// ---- Records ---------------------------------------------------------------------------------

enum class DeckProjectionReplayDirection { undo, redo };
std::string_view toString(DeckProjectionReplayDirection direction);
std::optional<DeckProjectionReplayDirection> parseDeckProjectionReplayDirection(
    std::string_view text);

// The write that produced a projection: a transaction, or the replay of an undo or redo.
struct DeckProjectionOperationIdentity {
    std::string transactionID;
    std::optional<std::string> replayMutationID;
    std::optional<DeckProjectionReplayDirection> replayDirection;

    // Opaque identifiers; a direction exactly with a replay mutation (invalidIdentifier).
    static ProjectionResult<DeckProjectionOperationIdentity> make(
        std::string transactionID, std::optional<std::string> replayMutationID,
        std::optional<DeckProjectionReplayDirection> replayDirection);
    bool isReplay() const { return replayMutationID.has_value(); }
    platform::Json toJSON() const;
    bool operator==(const DeckProjectionOperationIdentity&) const = default;
};

// The undo and redo state after a write: the unified history capability's fields.
struct DeckProjectionHistoryState {
    std::string status;
    std::string revisionID;
    bool canUndo = false;
    bool canRedo = false;
    std::optional<std::string> undoTopEntryID;
    std::optional<std::string> redoTopEntryID;
    bool undoFloorTruncated = false;

    // A status of "current", "recovered", "recorded", "prepared" or "replayed", opaque
    // identifiers, flags that agree with the top entries (invalidHistory).
    static ProjectionResult<DeckProjectionHistoryState> make(
        std::string status, std::string revisionID, bool canUndo, bool canRedo,
        std::optional<std::string> undoTopEntryID, std::optional<std::string> redoTopEntryID,
        bool undoFloorTruncated);
    platform::Json toJSON() const;
    bool operator==(const DeckProjectionHistoryState&) const = default;
};

struct DeckProjectionSectionToken {
    std::string stableID;
    std::string token;
    // Both opaque (invalidIdentifier).
    static ProjectionResult<DeckProjectionSectionToken> make(std::string stableID,
                                                             std::string token);
    platform::Json toJSON() const;
    bool operator==(const DeckProjectionSectionToken&) const = default;
};

struct DeckProjectionCurrentSection {
    std::string stableID;
    std::string html;  // the slide's complete section element
    // A current-section atom (invalidProjection).
    static ProjectionResult<DeckProjectionCurrentSection> make(std::string stableID,
                                                               std::string html);
    platform::Json toJSON() const;
    bool operator==(const DeckProjectionCurrentSection&) const = default;
};

struct DeckProjectionPresenterNoteRecord {
    std::string stableID;
    std::string language;
    std::optional<std::string> markdown;  // absent: the slide has no note in that language
    // Opaque slide and language (invalidIdentifier); the markdown is free.
    static ProjectionResult<DeckProjectionPresenterNoteRecord> make(
        std::string stableID, std::string language, std::optional<std::string> markdown);
    platform::Json toJSON() const;
    bool operator==(const DeckProjectionPresenterNoteRecord&) const = default;
};

struct DeckProjectionReviewRecord {
    std::string stableID;
    std::optional<std::string> markdown;
    // An opaque slide (invalidIdentifier).
    static ProjectionResult<DeckProjectionReviewRecord> make(std::string stableID,
                                                             std::optional<std::string> markdown);
    platform::Json toJSON() const;
    bool operator==(const DeckProjectionReviewRecord&) const = default;
};

struct DeckProjectionAssetReference {
    std::string sha256;
    std::int64_t byteCount = 0;
    std::uint16_t permissions = 0;  // the mode's permission bits
    // A digest, a byte count not negative, permissions below 512 (invalidProjection).
    static ProjectionResult<DeckProjectionAssetReference> make(std::string sha256,
                                                               std::int64_t byteCount,
                                                               std::uint16_t permissions);
    platform::Json toJSON() const;
    bool operator==(const DeckProjectionAssetReference&) const = default;
};

// present(reference): the file exists after the write with these bytes and mode; absent: the
// write removed it.
struct DeckProjectionAssetState {
    std::optional<DeckProjectionAssetReference> present;
    static DeckProjectionAssetState presentAs(DeckProjectionAssetReference reference) {
        return {std::move(reference)};
    }
    static DeckProjectionAssetState absent() { return {}; }
    platform::Json toJSON() const;  // {"present": {"_0": reference}} or {"absent": {}}
    bool operator==(const DeckProjectionAssetState&) const = default;
};

struct DeckProjectionAssetChange {
    std::string relativePath;
    DeckProjectionAssetState current;
    // A valid asset path (invalidPath).
    static ProjectionResult<DeckProjectionAssetChange> make(std::string relativePath,
                                                            DeckProjectionAssetState current);
    platform::Json toJSON() const;
    bool operator==(const DeckProjectionAssetChange&) const = default;
};

// ---- The projection and its grammars ---------------------------------------------------------

struct DeckWriterProjection {
    std::string deckBindingID;
    std::string projectionRevisionID;
    DeckProjectionOperationIdentity operation;
    DeckProjectionHistoryState history;
    std::string managedManifestSHA256;
    std::string sourceRevisionID;
    std::vector<DeckProjectionSectionToken> sectionTokens;
    std::vector<DeckProjectionCurrentSection> changedSections;
    std::optional<std::vector<std::string>> currentOrder;
    std::optional<std::vector<std::string>> currentHiddenIDs;
    std::vector<DeckProjectionPresenterNoteRecord> presenterNoteRecords;
    std::vector<DeckProjectionReviewRecord> reviewRecords;
    std::vector<DeckProjectionAssetChange> assetChanges;
    std::optional<std::string> currentDeckStyle;
    std::optional<std::string> currentDeckTitle;

    // Closes a projection from records already checked by their own constructors. The checks
    // run in a fixed order and the first failure is answered: the identifiers and the manifest
    // digest, something to show, then uniqueness and membership of every list, then the style
    // and title.
    static ProjectionResult<DeckWriterProjection> make(
        std::string deckBindingID, std::string projectionRevisionID,
        DeckProjectionOperationIdentity operation, DeckProjectionHistoryState history,
        std::string managedManifestSHA256, std::string sourceRevisionID,
        std::vector<DeckProjectionSectionToken> sectionTokens,
        std::vector<DeckProjectionCurrentSection> changedSections,
        std::optional<std::vector<std::string>> currentOrder,
        std::optional<std::vector<std::string>> currentHiddenIDs,
        std::vector<DeckProjectionPresenterNoteRecord> presenterNoteRecords,
        std::vector<DeckProjectionReviewRecord> reviewRecords,
        std::vector<DeckProjectionAssetChange> assetChanges,
        std::optional<std::string> currentDeckStyle, std::optional<std::string> currentDeckTitle);

    // The fifteen fields as keys (absent order, hidden list, style and title left out).
    platform::Json toJSON() const;

    bool operator==(const DeckWriterProjection&) const = default;

    // Not empty, at most 256 scalars, already in NFC, no boundary white space at either end and
    // no control character below U+0020.
    static bool validOpaque(std::string_view text);
    // 64 characters of 0-9 a-f.
    static bool validDigest(std::string_view text);
    // "assets/..." that is an opaque identifier without empty, "." or ".." pieces or a final "/".
    static bool validAssetPath(std::string_view path);
    // At most 262,144 bytes, without "</style" in any letter case.
    static bool validDeckStyle(std::string_view css);
    // Not empty, at most 200 UTF-16 units, trimmed, no control or line separator characters.
    static bool validDeckTitle(std::string_view title);
    // True when html is one whole slide section element carrying stableID as its only data-id and
    // holding no nested section and no script: replacing it touches exactly that slide.
    static bool validCurrentSectionAtom(std::string_view stableID, std::string_view html);

    // The note block of each slide in one presenter-notes file ("### " heading blocks carrying
    // "<!-- id: <slide> -->"); an empty map without text; absent when a block holds two markers or
    // a slide owns two blocks.
    static std::optional<std::map<std::string, std::string>> ownedNoteBlocks(
        const std::optional<std::string>& text);
    // True when the notes read as owned blocks before and no longer after.
    static bool notesBecomeUnreadable(const std::optional<std::string>& before,
                                      const std::optional<std::string>& after);

    // The JSON object a text of at most 32 MiB holds, with every key and string exactly as the
    // text has it; absent for anything else (not JSON, not an object, a key named twice).
    static std::optional<platform::Json> losslessObject(std::string_view text);
};

}  // namespace dudodozo

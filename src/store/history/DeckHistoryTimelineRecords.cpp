// The timeline's records: checking constructors, the three text forms, and their JSON form.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/Crypto.h"
#include "platform/HexText.h"
#include "platform/PathText.h"
#include "platform/Text.h"
#include "store/history/DeckHistoryTimeline.h"
#include "store/history/HistoryJson.h"

namespace dudodozo {

using platform::Json;
using namespace historyjson;

namespace {

constexpr std::array<std::pair<DeckHistoryTimelineFailure, std::string_view>, 16> kFailureMessages{{
    {DeckHistoryTimelineFailure::invalidIdentifier, "history identifier is invalid"},
    {DeckHistoryTimelineFailure::invalidManifest, "managed-source manifest identifier is invalid"},
    {DeckHistoryTimelineFailure::invalidPath, "managed-source relative path is invalid"},
    {DeckHistoryTimelineFailure::invalidBlob, "managed-source blob reference is invalid"},
    {DeckHistoryTimelineFailure::invalidEntry, "history entry is invalid"},
    {DeckHistoryTimelineFailure::duplicatePath, "history entry repeats a managed-source path"},
    {DeckHistoryTimelineFailure::duplicateEntry, "history entry identity is already retained"},
    {DeckHistoryTimelineFailure::manifestMismatch,
     "managed-source manifest does not match history"},
    {DeckHistoryTimelineFailure::coalescingMismatch, "history entries cannot be coalesced exactly"},
    {DeckHistoryTimelineFailure::invalidSnapshot, "persisted history timeline is invalid"},
    {DeckHistoryTimelineFailure::retentionRequiresTip,
     "history retention can advance only at the live tip"},
    {DeckHistoryTimelineFailure::staleRevision, "history revision is stale"},
    {DeckHistoryTimelineFailure::staleTopEntry, "history top entry is stale"},
    {DeckHistoryTimelineFailure::emptyDirection, "there is no history entry in that direction"},
    {DeckHistoryTimelineFailure::commandReuse,
     "history command identity was reused inconsistently"},
    {DeckHistoryTimelineFailure::stalePlan, "history command plan is stale"},
}};

constexpr std::array<std::pair<DeckHistoryTransactionKind, std::string_view>, 11> kKinds{{
    {DeckHistoryTransactionKind::slideEdit, "slideEdit"},
    {DeckHistoryTransactionKind::presenterEdit, "presenterEdit"},
    {DeckHistoryTransactionKind::reviewEdit, "reviewEdit"},
    {DeckHistoryTransactionKind::order, "order"},
    {DeckHistoryTransactionKind::hidden, "hidden"},
    {DeckHistoryTransactionKind::duplicate, "duplicate"},
    {DeckHistoryTransactionKind::insert, "insert"},
    {DeckHistoryTransactionKind::image, "image"},
    {DeckHistoryTransactionKind::annotation, "annotation"},
    {DeckHistoryTransactionKind::restore, "restore"},
    {DeckHistoryTransactionKind::other, "other"},
}};

constexpr std::array<std::pair<DeckHistoryAppendOutcome, std::string_view>, 4> kOutcomes{{
    {DeckHistoryAppendOutcome::appended, "appended"},
    {DeckHistoryAppendOutcome::coalesced, "coalesced"},
    {DeckHistoryAppendOutcome::coalescedToNoop, "coalescedToNoop"},
    {DeckHistoryAppendOutcome::unrecorded, "unrecorded"},
}};

template <class Table, class E>
std::string_view rawOf(const Table& table, E value) {
    for (const auto& [c, raw] : table) {
        if (c == value) return raw;
    }
    return {};
}

template <class E, class Table>
std::optional<E> caseOf(const Table& table, std::string_view text) {
    for (const auto& [c, raw] : table) {
        if (raw == text) return c;
    }
    return std::nullopt;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <class T>
Json arrayOf(const std::vector<T>& items) {
    Json array = Json::array();
    for (const auto& item : items)
        array.push_back(item.toJSON());
    return array;
}

template <class T>
JsonDecoded<std::vector<T>> decodeArray(const Json& object, std::string_view key) {
    auto array = requireArray(object, key);
    if (!array) return std::unexpected(array.error());
    std::vector<T> items;
    items.reserve((*array)->size());
    for (const auto& element : **array) {
        auto item = T::fromJSON(element);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

JsonDecoded<DeckHistoryDirection> decodeDirection(const Json& object, std::string_view key) {
    auto raw = requireString(object, key);
    if (!raw) return std::unexpected(raw.error());
    auto direction = parseDeckHistoryDirection(*raw);
    if (!direction) return std::unexpected("unknown direction \"" + *raw + "\"");
    return *direction;
}

void putOptional(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

}  // namespace

std::string_view description(DeckHistoryTimelineFailure failure) {
    return rawOf(kFailureMessages, failure);
}

std::string_view toString(DeckHistoryTransactionKind kind) {
    return rawOf(kKinds, kind);
}
std::optional<DeckHistoryTransactionKind> parseDeckHistoryTransactionKind(std::string_view text) {
    return caseOf<DeckHistoryTransactionKind>(kKinds, text);
}

std::string_view toString(DeckHistoryDirection direction) {
    return direction == DeckHistoryDirection::undo ? "undo" : "redo";
}
std::optional<DeckHistoryDirection> parseDeckHistoryDirection(std::string_view text) {
    if (text == "undo") return DeckHistoryDirection::undo;
    if (text == "redo") return DeckHistoryDirection::redo;
    return std::nullopt;
}

std::string_view toString(DeckHistoryAppendOutcome outcome) {
    return rawOf(kOutcomes, outcome);
}
std::optional<DeckHistoryAppendOutcome> parseDeckHistoryAppendOutcome(std::string_view text) {
    return caseOf<DeckHistoryAppendOutcome>(kOutcomes, text);
}

bool historyPathLess(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) return a < b;
    return platform::Text::compare(a, b) < 0;
}

bool historyPathEqual(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) return a == b;
    return platform::Text::compare(a, b) == 0;
}

std::string freshHistoryUUID() {
    auto uuid = platform::randomUUID();
    if (!uuid) {
        std::fprintf(stderr, "corvantis: the system's random generator failed: %s\n",
                     uuid.error().message.c_str());
        std::abort();
    }
    return std::move(*uuid);
}

// ---- Text forms ------------------------------------------------------------------------------

bool DeckHistoryTimeline::validOpaque(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

bool DeckHistoryTimeline::validRelativePath(std::string_view text) {
    static constexpr platform::PathRule kRule{.maxBytes = 4096,
                                              .backslash = platform::PathRule::Backslash::refused};
    return kRule.accepts(text);
}

bool DeckHistoryTimeline::validHexDigest(std::string_view text) {
    return platform::isHexText(text, 64);
}

bool DeckHistoryTimeline::validPathState(const DeckHistoryPathState& state) {
    return state.isAbsent() || state.reference().valid();
}

// ---- Blob reference --------------------------------------------------------------------------

bool DeckHistoryBlobReference::valid() const {
    return DeckHistoryTimeline::validHexDigest(sha256_) && byteCount_ >= 0 && permissions_ < 01000;
}

TimelineResult<DeckHistoryBlobReference> DeckHistoryBlobReference::create(
    std::string sha256, std::int64_t byteCount, std::uint16_t permissions) {
    DeckHistoryBlobReference reference;
    reference.sha256_ = std::move(sha256);
    reference.byteCount_ = byteCount;
    reference.permissions_ = permissions;
    if (!reference.valid()) return std::unexpected(DeckHistoryTimelineFailure::invalidBlob);
    return reference;
}

Json DeckHistoryBlobReference::toJSON() const {
    return Json{{"sha256", sha256_}, {"byteCount", byteCount_}, {"permissions", permissions_}};
}

JsonDecoded<DeckHistoryBlobReference> DeckHistoryBlobReference::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "blob reference"); !ok) return std::unexpected(ok.error());
    auto sha = requireString(value, "sha256");
    if (!sha) return std::unexpected(sha.error());
    auto count = requireInt64(value, "byteCount");
    if (!count) return std::unexpected(count.error());
    auto permissions = requireInt64(value, "permissions");
    if (!permissions) return std::unexpected(permissions.error());
    if (*permissions < 0 || *permissions > 65535) {
        return std::unexpected(std::string("member \"permissions\" does not fit 16 bits"));
    }
    DeckHistoryBlobReference reference;
    reference.sha256_ = std::move(*sha);
    reference.byteCount_ = *count;
    reference.permissions_ = static_cast<std::uint16_t>(*permissions);
    return reference;
}

// ---- Path state ------------------------------------------------------------------------------

Json DeckHistoryPathState::toJSON() const {
    if (isAbsent()) return Json{{"absent", Json::object()}};
    return Json{{"blob", Json{{"_0", blob_->toJSON()}}}};
}

JsonDecoded<DeckHistoryPathState> DeckHistoryPathState::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "path state"); !ok) return std::unexpected(ok.error());
    bool hasAbsent = value.contains("absent");
    bool hasBlob = value.contains("blob");
    if (hasAbsent == hasBlob) {
        return std::unexpected(std::string("Invalid number of keys found, expected one."));
    }
    if (hasAbsent) {
        if (!value.at("absent").is_object()) {
            return std::unexpected(std::string("member \"absent\" is not an object"));
        }
        return DeckHistoryPathState::absent();
    }
    auto blob = requireObject(value, "blob");
    if (!blob) return std::unexpected(blob.error());
    auto inner = requireObject(**blob, "_0");
    if (!inner) return std::unexpected(inner.error());
    auto reference = DeckHistoryBlobReference::fromJSON(**inner);
    if (!reference) return std::unexpected(reference.error());
    return DeckHistoryPathState::blob(std::move(*reference));
}

// ---- Path change -----------------------------------------------------------------------------

TimelineResult<DeckHistoryPathChange> DeckHistoryPathChange::create(std::string relativePath,
                                                                    DeckHistoryPathState before,
                                                                    DeckHistoryPathState after) {
    if (!DeckHistoryTimeline::validRelativePath(relativePath)) {
        return std::unexpected(DeckHistoryTimelineFailure::invalidPath);
    }
    if (!DeckHistoryTimeline::validPathState(before) ||
        !DeckHistoryTimeline::validPathState(after)) {
        return std::unexpected(DeckHistoryTimelineFailure::invalidBlob);
    }
    if (before == after) return std::unexpected(DeckHistoryTimelineFailure::invalidEntry);
    return DeckHistoryPathChange(std::move(relativePath), std::move(before), std::move(after));
}

DeckHistoryPathChange DeckHistoryPathChange::reversed() const {
    return DeckHistoryPathChange(relativePath_, after_, before_);
}

Json DeckHistoryPathChange::toJSON() const {
    return Json{
        {"relativePath", relativePath_}, {"before", before_.toJSON()}, {"after", after_.toJSON()}};
}

JsonDecoded<DeckHistoryPathChange> DeckHistoryPathChange::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "path change"); !ok) return std::unexpected(ok.error());
    auto path = requireString(value, "relativePath");
    if (!path) return std::unexpected(path.error());
    auto beforeJSON = requireObject(value, "before");
    if (!beforeJSON) return std::unexpected(beforeJSON.error());
    auto before = DeckHistoryPathState::fromJSON(**beforeJSON);
    if (!before) return std::unexpected(before.error());
    auto afterJSON = requireObject(value, "after");
    if (!afterJSON) return std::unexpected(afterJSON.error());
    auto after = DeckHistoryPathState::fromJSON(**afterJSON);
    if (!after) return std::unexpected(after.error());
    return DeckHistoryPathChange(std::move(*path), std::move(*before), std::move(*after));
}

// ---- Entry -----------------------------------------------------------------------------------

TimelineResult<DeckHistoryTimelineEntry> DeckHistoryTimelineEntry::create(
    std::string entryID, std::string interactionID, DeckHistoryTransactionKind kind,
    std::optional<std::string> coalescingKey, std::string beforeManifestID,
    std::string afterManifestID, std::vector<DeckHistoryPathChange> changes) {
    using F = DeckHistoryTimelineFailure;
    if (!DeckHistoryTimeline::validOpaque(entryID) ||
        !DeckHistoryTimeline::validOpaque(interactionID) ||
        (coalescingKey && !DeckHistoryTimeline::validOpaque(*coalescingKey))) {
        return std::unexpected(F::invalidEntry);
    }
    if (!DeckHistoryTimeline::validHexDigest(beforeManifestID) ||
        !DeckHistoryTimeline::validHexDigest(afterManifestID) ||
        beforeManifestID == afterManifestID) {
        return std::unexpected(F::invalidEntry);
    }
    if (changes.empty()) return std::unexpected(F::invalidEntry);
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
        return historyPathLess(a.relativePath(), b.relativePath());
    });
    for (std::size_t i = 1; i < changes.size(); ++i) {
        if (historyPathEqual(changes[i - 1].relativePath(), changes[i].relativePath())) {
            return std::unexpected(F::duplicatePath);
        }
    }
    for (const auto& change : changes) {
        if (!DeckHistoryTimeline::validRelativePath(change.relativePath()) ||
            !DeckHistoryTimeline::validPathState(change.before()) ||
            !DeckHistoryTimeline::validPathState(change.after()) ||
            change.before() == change.after()) {
            return std::unexpected(F::invalidEntry);
        }
    }
    DeckHistoryTimelineEntry entry;
    entry.entryID_ = std::move(entryID);
    entry.interactionID_ = std::move(interactionID);
    entry.kind_ = kind;
    entry.coalescingKey_ = std::move(coalescingKey);
    entry.beforeManifestID_ = std::move(beforeManifestID);
    entry.afterManifestID_ = std::move(afterManifestID);
    entry.changes_ = std::move(changes);
    return entry;
}

Json DeckHistoryTimelineEntry::toJSON() const {
    Json object{{"entryID", entryID_},
                {"interactionID", interactionID_},
                {"kind", std::string(toString(kind_))},
                {"beforeManifestID", beforeManifestID_},
                {"afterManifestID", afterManifestID_},
                {"changes", arrayOf(changes_)}};
    putOptional(object, "coalescingKey", coalescingKey_);
    return object;
}

JsonDecoded<DeckHistoryTimelineEntry> DeckHistoryTimelineEntry::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "entry"); !ok) return std::unexpected(ok.error());
    DeckHistoryTimelineEntry entry;
    auto entryID = requireString(value, "entryID");
    if (!entryID) return std::unexpected(entryID.error());
    auto interactionID = requireString(value, "interactionID");
    if (!interactionID) return std::unexpected(interactionID.error());
    auto kindRaw = requireString(value, "kind");
    if (!kindRaw) return std::unexpected(kindRaw.error());
    auto kind = parseDeckHistoryTransactionKind(*kindRaw);
    if (!kind) return std::unexpected("unknown kind \"" + *kindRaw + "\"");
    auto key = optionalString(value, "coalescingKey");
    if (!key) return std::unexpected(key.error());
    auto before = requireString(value, "beforeManifestID");
    if (!before) return std::unexpected(before.error());
    auto after = requireString(value, "afterManifestID");
    if (!after) return std::unexpected(after.error());
    auto changes = decodeArray<DeckHistoryPathChange>(value, "changes");
    if (!changes) return std::unexpected(changes.error());
    entry.entryID_ = std::move(*entryID);
    entry.interactionID_ = std::move(*interactionID);
    entry.kind_ = *kind;
    entry.coalescingKey_ = std::move(*key);
    entry.beforeManifestID_ = std::move(*before);
    entry.afterManifestID_ = std::move(*after);
    entry.changes_ = std::move(*changes);
    return entry;
}

// ---- State and append result -----------------------------------------------------------------

Json DeckHistoryTimelineState::toJSON() const {
    Json object{{"revisionID", revisionID},
                {"currentManifestID", currentManifestID},
                {"canUndo", canUndo},
                {"canRedo", canRedo},
                {"undoFloorTruncated", undoFloorTruncated}};
    putOptional(object, "undoTopEntryID", undoTopEntryID);
    putOptional(object, "redoTopEntryID", redoTopEntryID);
    return object;
}

JsonDecoded<DeckHistoryTimelineState> DeckHistoryTimelineState::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "timeline state"); !ok) return std::unexpected(ok.error());
    DeckHistoryTimelineState state;
    auto revision = requireString(value, "revisionID");
    if (!revision) return std::unexpected(revision.error());
    auto current = requireString(value, "currentManifestID");
    if (!current) return std::unexpected(current.error());
    auto canUndo = requireBool(value, "canUndo");
    if (!canUndo) return std::unexpected(canUndo.error());
    auto canRedo = requireBool(value, "canRedo");
    if (!canRedo) return std::unexpected(canRedo.error());
    auto undoTop = optionalString(value, "undoTopEntryID");
    if (!undoTop) return std::unexpected(undoTop.error());
    auto redoTop = optionalString(value, "redoTopEntryID");
    if (!redoTop) return std::unexpected(redoTop.error());
    auto truncated = requireBool(value, "undoFloorTruncated");
    if (!truncated) return std::unexpected(truncated.error());
    state.revisionID = std::move(*revision);
    state.currentManifestID = std::move(*current);
    state.canUndo = *canUndo;
    state.canRedo = *canRedo;
    state.undoTopEntryID = std::move(*undoTop);
    state.redoTopEntryID = std::move(*redoTop);
    state.undoFloorTruncated = *truncated;
    return state;
}

Json DeckHistoryAppendResult::toJSON() const {
    return Json{{"outcome", std::string(toString(outcome))}, {"state", state.toJSON()}};
}

JsonDecoded<DeckHistoryAppendResult> DeckHistoryAppendResult::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "append result"); !ok) return std::unexpected(ok.error());
    auto raw = requireString(value, "outcome");
    if (!raw) return std::unexpected(raw.error());
    auto outcome = parseDeckHistoryAppendOutcome(*raw);
    if (!outcome) return std::unexpected("unknown outcome \"" + *raw + "\"");
    auto stateJSON = requireObject(value, "state");
    if (!stateJSON) return std::unexpected(stateJSON.error());
    auto state = DeckHistoryTimelineState::fromJSON(**stateJSON);
    if (!state) return std::unexpected(state.error());
    return DeckHistoryAppendResult{*outcome, std::move(*state)};
}

// ---- Command records -------------------------------------------------------------------------

Json DeckHistoryCommandRequest::toJSON() const {
    return Json{{"direction", std::string(toString(direction))},
                {"expectedRevisionID", expectedRevisionID},
                {"expectedTopEntryID", expectedTopEntryID},
                {"commandID", commandID},
                {"currentManifestID", currentManifestID}};
}

JsonDecoded<DeckHistoryCommandRequest> DeckHistoryCommandRequest::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "command request"); !ok) return std::unexpected(ok.error());
    DeckHistoryCommandRequest request;
    auto direction = decodeDirection(value, "direction");
    if (!direction) return std::unexpected(direction.error());
    request.direction = *direction;
    for (auto [key, field] : {std::pair{"expectedRevisionID", &request.expectedRevisionID},
                              std::pair{"expectedTopEntryID", &request.expectedTopEntryID},
                              std::pair{"commandID", &request.commandID},
                              std::pair{"currentManifestID", &request.currentManifestID}}) {
        auto text = requireString(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    return request;
}

Json DeckHistoryCommandPlan::toJSON() const {
    return Json{{"planID", planID},
                {"request", request.toJSON()},
                {"entryID", entryID},
                {"sourceRevisionID", sourceRevisionID},
                {"sourceCursor", sourceCursor},
                {"sourceManifestID", sourceManifestID},
                {"targetManifestID", targetManifestID},
                {"changes", arrayOf(changes)}};
}

JsonDecoded<DeckHistoryCommandPlan> DeckHistoryCommandPlan::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "command plan"); !ok) return std::unexpected(ok.error());
    DeckHistoryCommandPlan plan;
    auto requestJSON = requireObject(value, "request");
    if (!requestJSON) return std::unexpected(requestJSON.error());
    auto request = DeckHistoryCommandRequest::fromJSON(**requestJSON);
    if (!request) return std::unexpected(request.error());
    plan.request = std::move(*request);
    for (auto [key, field] :
         {std::pair{"planID", &plan.planID}, std::pair{"entryID", &plan.entryID},
          std::pair{"sourceRevisionID", &plan.sourceRevisionID},
          std::pair{"sourceManifestID", &plan.sourceManifestID},
          std::pair{"targetManifestID", &plan.targetManifestID}}) {
        auto text = requireString(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    auto cursor = requireInt64(value, "sourceCursor");
    if (!cursor) return std::unexpected(cursor.error());
    plan.sourceCursor = *cursor;
    auto changes = decodeArray<DeckHistoryPathChange>(value, "changes");
    if (!changes) return std::unexpected(changes.error());
    plan.changes = std::move(*changes);
    return plan;
}

Json DeckHistoryCommandResult::toJSON() const {
    Json object{{"commandID", commandID},
                {"direction", std::string(toString(direction))},
                {"entryID", entryID},
                {"sourceManifestID", sourceManifestID},
                {"targetManifestID", targetManifestID},
                {"changes", arrayOf(changes)},
                {"revisionID", revisionID},
                {"canUndo", canUndo},
                {"canRedo", canRedo},
                {"undoFloorTruncated", undoFloorTruncated},
                {"replayed", replayed}};
    putOptional(object, "undoTopEntryID", undoTopEntryID);
    putOptional(object, "redoTopEntryID", redoTopEntryID);
    return object;
}

JsonDecoded<DeckHistoryCommandResult> DeckHistoryCommandResult::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "command result"); !ok) return std::unexpected(ok.error());
    DeckHistoryCommandResult result;
    auto direction = decodeDirection(value, "direction");
    if (!direction) return std::unexpected(direction.error());
    result.direction = *direction;
    for (auto [key, field] :
         {std::pair{"commandID", &result.commandID}, std::pair{"entryID", &result.entryID},
          std::pair{"sourceManifestID", &result.sourceManifestID},
          std::pair{"targetManifestID", &result.targetManifestID},
          std::pair{"revisionID", &result.revisionID}}) {
        auto text = requireString(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    auto changes = decodeArray<DeckHistoryPathChange>(value, "changes");
    if (!changes) return std::unexpected(changes.error());
    result.changes = std::move(*changes);
    for (auto [key, field] :
         {std::pair{"canUndo", &result.canUndo}, std::pair{"canRedo", &result.canRedo},
          std::pair{"undoFloorTruncated", &result.undoFloorTruncated},
          std::pair{"replayed", &result.replayed}}) {
        auto flag = requireBool(value, key);
        if (!flag) return std::unexpected(flag.error());
        *field = *flag;
    }
    auto undoTop = optionalString(value, "undoTopEntryID");
    if (!undoTop) return std::unexpected(undoTop.error());
    auto redoTop = optionalString(value, "redoTopEntryID");
    if (!redoTop) return std::unexpected(redoTop.error());
    result.undoTopEntryID = std::move(*undoTop);
    result.redoTopEntryID = std::move(*redoTop);
    return result;
}

Json DeckHistoryReplayReceipt::toJSON() const {
    return Json{{"plan", plan.toJSON()}, {"cursorAfter", cursorAfter}, {"result", result.toJSON()}};
}

JsonDecoded<DeckHistoryReplayReceipt> DeckHistoryReplayReceipt::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "replay receipt"); !ok) return std::unexpected(ok.error());
    auto planJSON = requireObject(value, "plan");
    if (!planJSON) return std::unexpected(planJSON.error());
    auto plan = DeckHistoryCommandPlan::fromJSON(**planJSON);
    if (!plan) return std::unexpected(plan.error());
    auto cursor = requireInt64(value, "cursorAfter");
    if (!cursor) return std::unexpected(cursor.error());
    auto resultJSON = requireObject(value, "result");
    if (!resultJSON) return std::unexpected(resultJSON.error());
    auto result = DeckHistoryCommandResult::fromJSON(**resultJSON);
    if (!result) return std::unexpected(result.error());
    return DeckHistoryReplayReceipt{std::move(*plan), *cursor, std::move(*result)};
}

Json DeckHistoryTimelineSnapshot::toJSON() const {
    return Json{{"version", version},
                {"maximumEntries", maximumEntries},
                {"revisionID", revisionID},
                {"floorManifestID", floorManifestID},
                {"entries", arrayOf(entries)},
                {"cursor", cursor},
                {"undoFloorTruncated", undoFloorTruncated},
                {"replayReceipts", arrayOf(replayReceipts)}};
}

JsonDecoded<DeckHistoryTimelineSnapshot> DeckHistoryTimelineSnapshot::fromJSON(const Json& value) {
    if (auto ok = expectObject(value, "timeline snapshot"); !ok) {
        return std::unexpected(ok.error());
    }
    DeckHistoryTimelineSnapshot snapshot;
    for (auto [key, field] : {std::pair{"version", &snapshot.version},
                              std::pair{"maximumEntries", &snapshot.maximumEntries},
                              std::pair{"cursor", &snapshot.cursor}}) {
        auto number = requireInt64(value, key);
        if (!number) return std::unexpected(number.error());
        *field = *number;
    }
    for (auto [key, field] : {std::pair{"revisionID", &snapshot.revisionID},
                              std::pair{"floorManifestID", &snapshot.floorManifestID}}) {
        auto text = requireString(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    auto truncated = requireBool(value, "undoFloorTruncated");
    if (!truncated) return std::unexpected(truncated.error());
    snapshot.undoFloorTruncated = *truncated;
    auto entries = decodeArray<DeckHistoryTimelineEntry>(value, "entries");
    if (!entries) return std::unexpected(entries.error());
    snapshot.entries = std::move(*entries);
    auto receipts = decodeArray<DeckHistoryReplayReceipt>(value, "replayReceipts");
    if (!receipts) return std::unexpected(receipts.error());
    snapshot.replayReceipts = std::move(*receipts);
    return snapshot;
}

}  // namespace dudodozo

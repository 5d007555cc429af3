// The records of the recent history: validity rules, JSON forms, acceptance of the journal and
// intent documents, digests and the public state.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "platform/Crypto.h"
#include "platform/HexText.h"
#include "platform/Regex.h"
#include "store/history/RecentHistoryStore.h"
#include "store/history/RecentHistoryStoreInternal.h"

namespace dudodozo {

using platform::Json;
using Store = RecentHistoryStore;
using Kind = RecentHistoryStoreFailure::Kind;

std::string toString(RecentHistoryStatus status) {
    switch (status) {
        case RecentHistoryStatus::current:
            return "current";
        case RecentHistoryStatus::recorded:
            return "recorded";
        case RecentHistoryStatus::invalidated:
            return "invalidated";
        case RecentHistoryStatus::pending:
            return "pending";
        case RecentHistoryStatus::failed:
            return "failed";
        case RecentHistoryStatus::disabled:
            return "disabled";
    }
    return "disabled";
}

std::optional<RecentHistoryStatus> parseRecentHistoryStatus(std::string_view word) {
    for (auto s : {RecentHistoryStatus::current, RecentHistoryStatus::recorded,
                   RecentHistoryStatus::invalidated, RecentHistoryStatus::pending,
                   RecentHistoryStatus::failed, RecentHistoryStatus::disabled}) {
        if (toString(s) == word) return s;
    }
    return std::nullopt;
}

std::string toString(RecentHistoryDirection direction) {
    return direction == RecentHistoryDirection::undo ? "undo" : "redo";
}

std::optional<RecentHistoryDirection> parseRecentHistoryDirection(std::string_view word) {
    if (word == "undo") return RecentHistoryDirection::undo;
    if (word == "redo") return RecentHistoryDirection::redo;
    return std::nullopt;
}

std::string RecentHistoryStoreFailure::code() const {
    switch (kind) {
        case Kind::empty:
            return "no-recent-" + carried;
        case Kind::persistence:
            return "recent-history-persistence-failed";
        case Kind::privateRootIntersectsDeck:
            return "recent-history-root-intersection";
        case Kind::unsafePrivateRoot:
            return "recent-history-root-unsafe";
        case Kind::unsafeDeckRoot:
            return "recent-history-deck-unsafe";
        case Kind::malformedState:
            return "recent-history-malformed";
        case Kind::oversizedState:
            return "recent-history-oversized";
        case Kind::staleState:
            return "recent-history-stale";
        case Kind::invalidRequest:
            return "recent-history-request-invalid";
    }
    return "recent-history-malformed";
}

std::string RecentHistoryStoreFailure::description() const {
    switch (kind) {
        case Kind::empty:
            return "there is no recent " + carried + " step";
        case Kind::persistence:
            return carried;
        case Kind::privateRootIntersectsDeck:
            return "the deck root intersects corvantis's private recent-history root";
        case Kind::unsafePrivateRoot:
            return "the private recent-history root is unsafe";
        case Kind::unsafeDeckRoot:
            return "the selected deck root is unsafe";
        case Kind::malformedState:
            return "the recent-history state is malformed";
        case Kind::oversizedState:
            return "the recent-history state exceeds its bound";
        case Kind::staleState:
            return "the deck changed since recent-history state was read";
        case Kind::invalidRequest:
            return "the recent-history request is invalid";
    }
    return "the recent-history state is malformed";
}

RecentHistoryError RecentHistoryError::of(Kind kind, std::string carried) {
    return {RecentHistoryStoreFailure{kind, std::move(carried)}, {}};
}

std::string RecentHistoryError::description() const {
    return failure ? failure->description() : system.message;
}

Json RecentHistoryPublicState::dictionary() const {
    Json json = {{"status", toString(status)},
                 {"canUndo", canUndo},
                 {"canRedo", canRedo},
                 {"revisionID", revisionID},
                 {"undoFloorTruncated", undoFloorTruncated}};
    if (undoTopEntryID) json["undoTopEntryID"] = *undoTopEntryID;
    if (redoTopEntryID) json["redoTopEntryID"] = *redoTopEntryID;
    return json;
}

std::optional<RecentHistoryPublicState> RecentHistoryPublicState::fromJSON(const Json& json) {
    auto status = platform::stringMember(json, "status");
    auto canUndo = platform::boolMember(json, "canUndo");
    auto canRedo = platform::boolMember(json, "canRedo");
    auto revision = platform::stringMember(json, "revisionID");
    auto truncated = platform::boolMember(json, "undoFloorTruncated");
    if (!status || !canUndo || !canRedo || !revision || !truncated) return std::nullopt;
    auto parsed = parseRecentHistoryStatus(*status);
    if (!parsed) return std::nullopt;
    return RecentHistoryPublicState{*parsed,
                                    *canUndo,
                                    *canRedo,
                                    *revision,
                                    platform::stringMember(json, "undoTopEntryID"),
                                    platform::stringMember(json, "redoTopEntryID"),
                                    *truncated};
}

RecentHistoryTransitionTarget RecentHistoryTransitionTarget::section(std::string slideID,
                                                                     std::string html) {
    return {Kind::section, std::move(slideID), std::move(html), {}};
}

RecentHistoryTransitionTarget RecentHistoryTransitionTarget::ordered(std::vector<std::string> ids) {
    return {Kind::order, {}, {}, std::move(ids)};
}

std::optional<std::string> RecentHistoryTransitionPlan::slideID() const {
    if (target.kind != RecentHistoryTransitionTarget::Kind::section) return std::nullopt;
    return target.slideID;
}

std::optional<std::string> RecentHistoryTransitionPlan::targetSectionHTML() const {
    if (target.kind != RecentHistoryTransitionTarget::Kind::section) return std::nullopt;
    return target.html;
}

std::optional<std::vector<std::string>> RecentHistoryTransitionPlan::targetOrder() const {
    if (target.kind != RecentHistoryTransitionTarget::Kind::order) return std::nullopt;
    return target.order;
}

namespace recent_history {

std::string newUUID() {
    if (auto uuid = platform::randomUUID()) return *uuid;
    // The system's generator failed: a unique, if not random, identifier of the same form.
    static std::atomic<std::uint64_t> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string hex = platform::sha256Hex(std::to_string(now) + ":" + std::to_string(counter++));
    hex[12] = '4';
    hex[16] = "89ab"[hex[16] % 4];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace recent_history

// ---- Validators -----------------------------------------------------------------------------

bool Store::validOpaque(std::string_view text) {
    return !text.empty() && text.size() <= 128 && text.find('\0') == std::string_view::npos;
}

bool Store::validSlideID(std::string_view text) {
    return !text.empty() && text.size() <= 1024 && text.find('\0') == std::string_view::npos &&
           text.find('"') == std::string_view::npos;
}

bool Store::validDigest(std::string_view text) {
    return platform::isHexText(text, 64);
}

bool Store::validOrder(const std::vector<std::string>& order) {
    if (order.empty()) return false;
    std::set<std::string> seen;
    for (const auto& id : order) {
        if (!validSlideID(id) || !seen.insert(id).second) return false;
    }
    return true;
}

namespace {

bool samePermutation(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

bool validReplay(const Store::Replay& r) {
    if (!Store::validOpaque(r.mutationID) || !Store::validOpaque(r.requestRevisionID) ||
        !Store::validOpaque(r.requestTopEntryID) || !Store::validOpaque(r.resultingRevisionID) ||
        !Store::validDigest(r.resultingDeckSHA256)) {
        return false;
    }
    if (r.kind == Store::EntryKind::order) {
        return r.currentOrder && !r.slideID && !r.currentSectionHTML &&
               Store::validOrder(*r.currentOrder);
    }
    return r.slideID && r.currentSectionHTML && !r.currentOrder &&
           Store::validSlideID(*r.slideID) &&
           Store::whollyMatchesSection(*r.currentSectionHTML, *r.slideID);
}

}  // namespace

std::optional<std::string> Store::firstSectionMatch(std::string_view deck,
                                                    std::string_view slideID) {
    auto regex = platform::Regex::compile("<section class=\"slide[^\"]*\"[^>]*data-id=\"" +
                                          platform::Regex::escapedPattern(slideID) +
                                          "\"[^>]*>[\\s\\S]*?</section>");
    if (!regex) return std::nullopt;
    auto match = regex->firstMatch(deck);
    if (!match || !*match) return std::nullopt;
    return std::string(deck.substr((*match)->range().offset, (*match)->range().length));
}

bool Store::whollyMatchesSection(std::string_view html, std::string_view slideID) {
    auto first = firstSectionMatch(html, slideID);
    return first && *first == html;
}

bool Store::validEntry(const Entry& e) {
    if (!validOpaque(e.entryID) || !validDigest(e.beforeDeckSHA256) ||
        !validDigest(e.afterDeckSHA256)) {
        return false;
    }
    if (e.kind == EntryKind::order) {
        return e.beforeOrder && e.afterOrder && !e.editSessionID && !e.slideID &&
               !e.beforeSectionHTML && !e.afterSectionHTML && validOrder(*e.beforeOrder) &&
               validOrder(*e.afterOrder) && *e.beforeOrder != *e.afterOrder &&
               samePermutation(*e.beforeOrder, *e.afterOrder);
    }
    return e.editSessionID && e.slideID && e.beforeSectionHTML && e.afterSectionHTML &&
           !e.beforeOrder && !e.afterOrder && validOpaque(*e.editSessionID) &&
           validSlideID(*e.slideID) && *e.beforeSectionHTML != *e.afterSectionHTML &&
           whollyMatchesSection(*e.beforeSectionHTML, *e.slideID) &&
           whollyMatchesSection(*e.afterSectionHTML, *e.slideID);
}

bool Store::validJournal(const Journal& j) {
    if (j.undo.size() + j.redo.size() > combinedEntryLimit || j.replays.size() > replayLimit)
        return false;
    for (const auto& e : j.undo) {
        if (!validEntry(e)) return false;
    }
    for (const auto& e : j.redo) {
        if (!validEntry(e)) return false;
    }
    for (const auto& r : j.replays) {
        if (!validReplay(r)) return false;
    }
    for (std::size_t i = 0; i + 1 < j.undo.size(); ++i) {
        if (j.undo[i].afterDeckSHA256 != j.undo[i + 1].beforeDeckSHA256) return false;
    }
    for (std::size_t i = 1; i < j.redo.size(); ++i) {
        if (j.redo[i].afterDeckSHA256 != j.redo[i - 1].beforeDeckSHA256) return false;
    }
    return true;
}

bool Store::isCurrent(const Journal& j, std::string_view deckSHA256) {
    if (!validJournal(j)) return false;
    if (!j.undo.empty() && j.undo.back().afterDeckSHA256 != deckSHA256) return false;
    if (!j.redo.empty() && j.redo.back().beforeDeckSHA256 != deckSHA256) return false;
    return true;
}

std::string Store::deckDigest(std::string_view deck) {
    return platform::sha256Hex(deck);
}

std::string Store::candidateDigest(const Journal& journal) {
    auto bytes = encode(journal);
    // A journal the encoder refuses has no candidate digest that any stored one could equal.
    if (!bytes) return std::string(64, 'x');
    return platform::sha256Hex(*bytes);
}

// ---- JSON -----------------------------------------------------------------------------------

namespace {

std::string kindWord(Store::EntryKind kind) {
    return kind == Store::EntryKind::order ? "order" : "section";
}

}  // namespace

Json Store::toJSON(const DeckBinding& b) {
    return {{"canonicalPathSHA256", b.canonicalPathSHA256},
            {"rootDevice", b.rootDevice},
            {"rootInode", b.rootInode},
            {"sourceFile", b.sourceFile}};
}

Json Store::toJSON(const Entry& e) {
    Json json = {{"kind", kindWord(e.kind)},
                 {"entryID", e.entryID},
                 {"beforeDeckSHA256", e.beforeDeckSHA256},
                 {"afterDeckSHA256", e.afterDeckSHA256}};
    if (e.editSessionID) json["editSessionID"] = *e.editSessionID;
    if (e.slideID) json["slideID"] = *e.slideID;
    if (e.beforeSectionHTML) json["beforeSectionHTML"] = *e.beforeSectionHTML;
    if (e.afterSectionHTML) json["afterSectionHTML"] = *e.afterSectionHTML;
    if (e.beforeOrder) json["beforeOrder"] = *e.beforeOrder;
    if (e.afterOrder) json["afterOrder"] = *e.afterOrder;
    return json;
}

Json Store::toJSON(const Replay& r) {
    Json json = {{"kind", kindWord(r.kind)},
                 {"mutationID", r.mutationID},
                 {"direction", toString(r.direction)},
                 {"requestRevisionID", r.requestRevisionID},
                 {"requestTopEntryID", r.requestTopEntryID},
                 {"resultingRevisionID", r.resultingRevisionID},
                 {"resultingDeckSHA256", r.resultingDeckSHA256}};
    if (r.slideID) json["slideID"] = *r.slideID;
    if (r.currentSectionHTML) json["currentSectionHTML"] = *r.currentSectionHTML;
    if (r.currentOrder) json["currentOrder"] = *r.currentOrder;
    return json;
}

Json Store::toJSON(const Journal& j) {
    Json json = {{"version", j.version},         {"revisionID", j.revisionID},
                 {"binding", toJSON(j.binding)}, {"undoFloorTruncated", j.undoFloorTruncated},
                 {"undo", Json::array()},        {"redo", Json::array()},
                 {"replays", Json::array()}};
    for (const auto& e : j.undo)
        json["undo"].push_back(toJSON(e));
    for (const auto& e : j.redo)
        json["redo"].push_back(toJSON(e));
    for (const auto& r : j.replays)
        json["replays"].push_back(toJSON(r));
    return json;
}

platform::Result<std::string> Store::encode(const Journal& journal) {
    return platform::writeCanonicalJson(toJSON(journal));
}
platform::Result<std::string> Store::encode(const Entry& entry) {
    return platform::writeCanonicalJson(toJSON(entry));
}

platform::Result<std::string> Store::encode(const Intent& i) {
    auto candidate = [](const Candidate& c) {
        return Json{{"sha256", c.sha256}, {"journal", toJSON(c.journal)}};
    };
    Json json = {{"version", i.version},
                 {"intentID", i.intentID},
                 {"binding", toJSON(i.binding)},
                 {"oldDeckSHA256", i.oldDeckSHA256},
                 {"sourceDeckSHA256", i.sourceDeckSHA256},
                 {"finalDeckSHA256", i.finalDeckSHA256},
                 {"sourceStatus", toString(i.sourceStatus)},
                 {"finalStatus", toString(i.finalStatus)},
                 {"old", candidate(i.old)},
                 {"source", candidate(i.source)},
                 {"final", candidate(i.final)}};
    if (i.transitionSectionHTML) json["transitionSectionHTML"] = *i.transitionSectionHTML;
    return platform::writeCanonicalJson(json);
}

namespace {

// Typed decoding, as a record decoder does it: required members with their types, optional
// members absent or null, other members ignored.
struct Decoder {
    bool ok = true;

    const Json* member(const Json& o, const char* key, bool required) {
        if (!o.is_object()) {
            ok = false;
            return nullptr;
        }
        auto found = o.find(key);
        if (found == o.end() || found->is_null()) {
            if (required) ok = false;
            return nullptr;
        }
        return &*found;
    }
    std::string text(const Json& o, const char* key) {
        const Json* v = member(o, key, true);
        if (!v || !v->is_string()) {
            ok = false;
            return {};
        }
        return v->get<std::string>();
    }
    std::optional<std::string> optionalText(const Json& o, const char* key) {
        const Json* v = member(o, key, false);
        if (!v) return std::nullopt;
        if (!v->is_string()) {
            ok = false;
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    std::optional<std::vector<std::string>> optionalTexts(const Json& o, const char* key) {
        const Json* v = member(o, key, false);
        if (!v) return std::nullopt;
        if (!v->is_array()) {
            ok = false;
            return std::nullopt;
        }
        std::vector<std::string> out;
        for (const auto& item : *v) {
            if (!item.is_string()) {
                ok = false;
                return std::nullopt;
            }
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    std::uint64_t unsignedNumber(const Json& o, const char* key) {
        const Json* v = member(o, key, true);
        if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
        if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
            return v->get<std::int64_t>();
        ok = false;
        return 0;
    }
    int integer(const Json& o, const char* key) {
        const Json* v = member(o, key, true);
        if (!v || !v->is_number_integer()) {
            ok = false;
            return 0;
        }
        const auto value = v->get<std::int64_t>();
        if (value < INT32_MIN || value > INT32_MAX) {
            ok = false;
            return 0;
        }
        return static_cast<int>(value);
    }
    bool boolean(const Json& o, const char* key) {
        const Json* v = member(o, key, true);
        if (!v || !v->is_boolean()) {
            ok = false;
            return false;
        }
        return v->get<bool>();
    }
    Store::EntryKind entryKind(const Json& o) {
        const std::string word = text(o, "kind");
        if (word == "section") return Store::EntryKind::section;
        if (word == "order") return Store::EntryKind::order;
        ok = false;
        return Store::EntryKind::section;
    }
    RecentHistoryStatus status(const Json& o, const char* key) {
        auto parsed = parseRecentHistoryStatus(text(o, key));
        if (!parsed) ok = false;
        return parsed.value_or(RecentHistoryStatus::disabled);
    }

    Store::DeckBinding binding(const Json& o) {
        const Json* b = member(o, "binding", true);
        if (!b) return {};
        return {text(*b, "canonicalPathSHA256"), unsignedNumber(*b, "rootDevice"),
                unsignedNumber(*b, "rootInode"), text(*b, "sourceFile")};
    }
    Store::Entry entry(const Json& o) {
        Store::Entry e;
        e.kind = entryKind(o);
        e.entryID = text(o, "entryID");
        e.editSessionID = optionalText(o, "editSessionID");
        e.slideID = optionalText(o, "slideID");
        e.beforeSectionHTML = optionalText(o, "beforeSectionHTML");
        e.afterSectionHTML = optionalText(o, "afterSectionHTML");
        e.beforeOrder = optionalTexts(o, "beforeOrder");
        e.afterOrder = optionalTexts(o, "afterOrder");
        e.beforeDeckSHA256 = text(o, "beforeDeckSHA256");
        e.afterDeckSHA256 = text(o, "afterDeckSHA256");
        return e;
    }
    Store::Replay replay(const Json& o) {
        Store::Replay r;
        r.kind = entryKind(o);
        r.mutationID = text(o, "mutationID");
        auto direction = parseRecentHistoryDirection(text(o, "direction"));
        if (!direction) ok = false;
        r.direction = direction.value_or(RecentHistoryDirection::undo);
        r.requestRevisionID = text(o, "requestRevisionID");
        r.requestTopEntryID = text(o, "requestTopEntryID");
        r.resultingRevisionID = text(o, "resultingRevisionID");
        r.resultingDeckSHA256 = text(o, "resultingDeckSHA256");
        r.slideID = optionalText(o, "slideID");
        r.currentSectionHTML = optionalText(o, "currentSectionHTML");
        r.currentOrder = optionalTexts(o, "currentOrder");
        return r;
    }
    template <class T, class F>
    std::vector<T> list(const Json& o, const char* key, F each) {
        std::vector<T> out;
        const Json* v = member(o, key, true);
        if (!v || !v->is_array()) {
            ok = false;
            return out;
        }
        for (const auto& item : *v) {
            if (!item.is_object()) {
                ok = false;
                return out;
            }
            out.push_back(each(item));
        }
        return out;
    }
    Store::Journal journal(const Json& o) {
        Store::Journal j;
        j.version = integer(o, "version");
        j.revisionID = text(o, "revisionID");
        j.binding = binding(o);
        j.undoFloorTruncated = boolean(o, "undoFloorTruncated");
        j.undo = list<Store::Entry>(o, "undo", [this](const Json& e) { return entry(e); });
        j.redo = list<Store::Entry>(o, "redo", [this](const Json& e) { return entry(e); });
        j.replays = list<Store::Replay>(o, "replays", [this](const Json& r) { return replay(r); });
        return j;
    }
    Store::Candidate candidate(const Json& o, const char* key) {
        const Json* c = member(o, key, true);
        if (!c) return {};
        Store::Candidate out;
        out.sha256 = text(*c, "sha256");
        const Json* j = member(*c, "journal", true);
        if (j) out.journal = journal(*j);
        return out;
    }
};

bool exactKeys(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const char* k) { return object.contains(k); });
}

bool entryKeys(const Json& e) {
    return exactKeys(e, {"kind", "entryID", "beforeDeckSHA256", "afterDeckSHA256", "editSessionID",
                         "slideID", "beforeSectionHTML", "afterSectionHTML"}) ||
           exactKeys(e, {"kind", "entryID", "beforeDeckSHA256", "afterDeckSHA256", "beforeOrder",
                         "afterOrder"});
}

bool replayKeys(const Json& r) {
    return exactKeys(r, {"kind", "mutationID", "direction", "requestRevisionID",
                         "requestTopEntryID", "resultingRevisionID", "resultingDeckSHA256",
                         "slideID", "currentSectionHTML"}) ||
           exactKeys(r,
                     {"kind", "mutationID", "direction", "requestRevisionID", "requestTopEntryID",
                      "resultingRevisionID", "resultingDeckSHA256", "currentOrder"});
}

bool arrayOfObjects(const Json& j) {
    return j.is_array() &&
           std::all_of(j.begin(), j.end(), [](const Json& x) { return x.is_object(); });
}

}  // namespace

std::optional<Store::Journal> Store::acceptJournal(platform::ByteView bytes,
                                                   const DeckBinding& binding) {
    auto parsed = platform::parseJson(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& o = *parsed;
    if (!exactKeys(o, {"version", "revisionID", "binding", "undoFloorTruncated", "undo", "redo",
                       "replays"}) ||
        !exactKeys(o.at("binding"),
                   {"canonicalPathSHA256", "rootDevice", "rootInode", "sourceFile"}) ||
        !arrayOfObjects(o.at("undo")) || !arrayOfObjects(o.at("redo")) ||
        !arrayOfObjects(o.at("replays"))) {
        return std::nullopt;
    }
    for (const char* stack : {"undo", "redo"}) {
        for (const auto& e : o.at(stack)) {
            if (!entryKeys(e)) return std::nullopt;
        }
    }
    for (const auto& r : o.at("replays")) {
        if (!replayKeys(r)) return std::nullopt;
    }
    Decoder decoder;
    Journal journal = decoder.journal(o);
    if (!decoder.ok || journal.version != schemaVersion || !(journal.binding == binding) ||
        !validOpaque(journal.revisionID) || !validJournal(journal)) {
        return std::nullopt;
    }
    return journal;
}

std::optional<Store::Intent> Store::acceptIntent(platform::ByteView bytes,
                                                 const DeckBinding& binding) {
    auto parsed = platform::parseJson(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& o = *parsed;
    Decoder d;
    Intent intent;
    intent.version = d.integer(o, "version");
    intent.intentID = d.text(o, "intentID");
    intent.binding = d.binding(o);
    intent.oldDeckSHA256 = d.text(o, "oldDeckSHA256");
    intent.sourceDeckSHA256 = d.text(o, "sourceDeckSHA256");
    intent.finalDeckSHA256 = d.text(o, "finalDeckSHA256");
    intent.sourceStatus = d.status(o, "sourceStatus");
    intent.finalStatus = d.status(o, "finalStatus");
    intent.old = d.candidate(o, "old");
    intent.source = d.candidate(o, "source");
    intent.final = d.candidate(o, "final");
    intent.transitionSectionHTML = d.optionalText(o, "transitionSectionHTML");
    if (!d.ok || intent.version != schemaVersion || !(intent.binding == binding) ||
        !validOpaque(intent.intentID)) {
        return std::nullopt;
    }
    return intent;
}

Store::Journal Store::emptyJournal() const {
    Journal j;
    j.revisionID = recent_history::newUUID();
    j.binding = binding_;
    return j;
}

RecentHistoryPublicState Store::publicState(const Journal& j, RecentHistoryStatus status) const {
    RecentHistoryPublicState s;
    s.status = status;
    s.canUndo = !j.undo.empty();
    s.canRedo = !j.redo.empty();
    s.revisionID = j.revisionID;
    if (!j.undo.empty()) s.undoTopEntryID = j.undo.back().entryID;
    if (!j.redo.empty()) s.redoTopEntryID = j.redo.back().entryID;
    s.undoFloorTruncated = j.undoFloorTruncated;
    return s;
}

}  // namespace dudodozo

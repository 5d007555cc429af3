// The "state" operation of the gesture classifier: slide, presenter and structure gestures, and
// the photo-story, AI, restore and agent gestures.
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>

#include "platform/HexText.h"
#include "platform/Text.h"
#include "platform/TextGraphemes.h"
#include "store/history/DeckHistoryGestureRules.h"

namespace dudodozo::gesturerules {
namespace {

using Failure = DeckHistoryGestureFailure;
using K = DeckHistoryTransactionKind;

// Set membership under canonical equivalence (byte equality for ASCII).
std::string canonicalKey(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return platform::Text::nfc(text);
    }
    return text;
}

bool docRevIsString(const Json& body) {
    return optionalStringMember(body, "docRev");
}

// A number that is not a boolean, has no fractional part and lies within [low, high].
bool wholeNumberWithin(const Json* value, std::int64_t low, std::int64_t high) {
    if (value == nullptr || !value->is_number()) return false;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            auto n = value->get<std::uint64_t>();
            return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                   static_cast<std::int64_t>(n) >= low && static_cast<std::int64_t>(n) <= high;
        }
        auto n = value->get<std::int64_t>();
        return n >= low && n <= high;
    }
    double n = value->get<double>();
    if (!std::isfinite(n) || std::trunc(n) != n) return false;
    if (n < -9.2233720368547758e18 || n >= 9.2233720368547758e18) return false;
    return n >= static_cast<double>(low) && n <= static_cast<double>(high);
}

// The object member named key holding exactly one member, whose name and value are answered.
std::optional<std::pair<std::string, const Json*>> singleMember(const Json& body,
                                                                std::string_view key) {
    const Json* value = member(body, key);
    if (value == nullptr || !value->is_object() || value->size() != 1) return std::nullopt;
    auto it = value->begin();
    return std::pair<std::string, const Json*>(it.key(), &it.value());
}

// ---- Presenter gestures ----------------------------------------------------------------------

std::optional<std::string> selectedNoteKey(const Json& body, const std::string& slideID) {
    auto key = nonemptyString(body, "noteKey");
    if (!key) return std::nullopt;
    std::string prefix = slideID + ":";
    if (!key->starts_with(prefix)) return std::nullopt;
    std::string rest = key->substr(prefix.size());
    if (rest.find(':') != std::string::npos || !DeckHistoryTimeline::validOpaque(rest)) {
        return std::nullopt;
    }
    return key;
}

bool validNote(const Json& note) {
    if (!note.is_object()) return false;
    if (member(note, "absent") != nullptr) {
        return exactKeySet(note, {"absent", "blockHash"}) &&
               lenientBool(member(note, "absent")) == true && nonemptyString(note, "blockHash");
    }
    const Json* lines = member(note, "lines");
    return isString(member(note, "heading")) && lines != nullptr && lines->is_array();
}

bool validPresenterEdit(const Json& body) {
    auto slideID = nonemptyString(body, "slideID");
    if (!slideID) return false;
    auto edit = singleMember(body, "edits");
    if (!edit || edit->first != *slideID || !edit->second->is_object()) return false;
    auto noteKey = selectedNoteKey(body, *slideID);
    if (!noteKey) return false;
    auto note = singleMember(body, "notes");
    if (!note || note->first != *noteKey || !validNote(*note->second)) return false;
    return absentOrEmptyObject(body, "dups") && absentOrEmptyObject(body, "slides") &&
           member(body, "order") == nullptr && member(body, "hidden") == nullptr;
}

bool validPresenterSlideEdit(const Json& body) {
    auto slideID = nonemptyString(body, "slideID");
    if (!slideID) return false;
    auto edit = singleMember(body, "edits");
    if (!edit || edit->first != *slideID || !edit->second->is_object()) return false;
    if (!isString(member(*edit->second, "html")) || !isString(member(*edit->second, "token"))) {
        return false;
    }
    if (const Json* noteKey = member(body, "noteKey"); noteKey != nullptr && !noteKey->is_null()) {
        return false;
    }
    return absentOrEmptyObject(body, "notes") && absentOrEmptyObject(body, "dups") &&
           absentOrEmptyObject(body, "slides") && member(body, "order") == nullptr &&
           member(body, "hidden") == nullptr;
}

// ---- Chapters and transitions ----------------------------------------------------------------

bool validChapterName(const std::string& name) {
    if (platform::graphemeCount(name) > 120) return false;
    std::u16string units = platform::Text::toUtf16(name);
    for (char16_t unit : units) {
        if (unit <= 0x1F || unit == 0x7F || unit == 0x2028 || unit == 0x2029) return false;
    }
    return true;
}

bool validChapter(const Json& body, const std::string& gesture, bool expectedOn) {
    if (!closedKeySet(body, {"gesture", "interactionID", "slideID", "chapter", "docRev"})) {
        return false;
    }
    auto slideID = nonemptyString(body, "slideID");
    if (!slideID) return false;
    const Json* chapter = member(body, "chapter");
    if (chapter == nullptr || !chapter->is_object() ||
        !closedKeySet(*chapter, {"id", "on", "name"}) || member(*chapter, "id") == nullptr ||
        member(*chapter, "on") == nullptr) {
        return false;
    }
    const Json* id = member(*chapter, "id");
    if (!isString(id) || id->get_ref<const std::string&>() != *slideID) return false;
    const Json* on = member(*chapter, "on");
    if (!on->is_boolean() || on->get<bool>() != expectedOn) return false;
    if (const Json* name = member(*chapter, "name")) {
        if (gesture == "chapter-unmark") return false;
        if (!isString(name) || !validChapterName(name->get<std::string>())) return false;
    } else if (gesture == "chapter-rename") {
        return false;
    }
    return docRevIsString(body);
}

std::string transitionLabel(const Json& body) {
    const Json* transition = member(body, "transition");
    if (transition != nullptr && transition->is_object() &&
        member(*transition, "durationMS") != nullptr) {
        return "Set transition duration";
    }
    if (transition == nullptr || !transition->is_object() ||
        !isString(member(*transition, "kind"))) {
        return "Remove transition";
    }
    return "Set transition";
}

bool validTransition(const Json& body) {
    if (!closedKeySet(body, {"gesture", "interactionID", "slideID", "transition", "docRev"})) {
        return false;
    }
    if (!nonemptyString(body, "slideID")) return false;
    const Json* transition = member(body, "transition");
    if (transition == nullptr || !transition->is_object() ||
        !closedKeySet(*transition, {"ids", "kind", "durationMS"}) ||
        member(*transition, "kind") == nullptr || member(*transition, "ids") == nullptr) {
        return false;
    }
    const Json* ids = member(*transition, "ids");
    if (!ids->is_array() || ids->empty() || ids->size() > 10000) return false;
    std::set<std::string> seen;
    for (const auto& id : *ids) {
        if (!isNonemptyString(&id)) return false;
        if (!seen.insert(canonicalKey(id.get<std::string>())).second) return false;
    }
    const Json* kind = member(*transition, "kind");
    if (const Json* duration = member(*transition, "durationMS")) {
        if (!kind->is_string()) return false;
        if (!duration->is_null() && !wholeNumberWithin(duration, 100, 20000)) return false;
    }
    if (!kind->is_null()) {
        if (!kind->is_string()) return false;
        const auto& name = kind->get_ref<const std::string&>();
        if (name != "fade" && name != "push" && name != "move") return false;
    }
    return docRevIsString(body);
}

// ---- Order, hidden, duplicate, insert, paste, delete -----------------------------------------

bool validOrder(const Json& body) {
    return stringArray(body, "order", true) && absentOrEmptyObject(body, "dups") &&
           absentOrEmptyObject(body, "slides") && noCompoundEditMembers(body);
}

bool validHidden(const Json& body) {
    return stringArray(body, "hidden", false) && absentOrEmptyObject(body, "dups") &&
           absentOrEmptyObject(body, "slides") && noCompoundEditMembers(body);
}

bool validDuplicate(const Json& body) {
    if (!stringArray(body, "order", true)) return false;
    const Json* dups = member(body, "dups");
    if (dups == nullptr || !dups->is_object() || dups->empty()) return false;
    for (const auto& [name, value] : dups->items()) {
        if (!isNonemptyString(&value)) return false;
    }
    return absentOrEmptyObject(body, "slides") && noCompoundEditMembers(body);
}

bool validInsert(const Json& body) {
    if (!stringArray(body, "order", true)) return false;
    const Json* slides = member(body, "slides");
    if (slides == nullptr || !slides->is_object() || slides->empty()) return false;
    for (const auto& [name, value] : slides->items()) {
        if (!value.is_object() || !nonemptyString(value, "html")) return false;
    }
    return absentOrEmptyObject(body, "dups") && noCompoundEditMembers(body);
}

bool validPaste(const Json& body) {
    if (!closedKeySet(body, {"gesture", "interactionID", "slidePaste", "docRev"})) return false;
    const Json* paste = member(body, "slidePaste");
    if (paste == nullptr || !paste->is_object()) return false;
    static const std::set<std::string> optional{"atStart", "keepChapters", "cut", "corvantTicket"};
    static const std::set<std::string> required{"afterId", "slides", "assets", "assetData"};
    std::set<std::string> names;
    for (const auto& [name, value] : paste->items()) {
        if (!optional.contains(name)) names.insert(name);
    }
    if (names != required) return false;
    if (const Json* ticket = member(*paste, "corvantTicket"); ticket && !isUUIDText(ticket)) {
        return false;
    }
    if (const Json* cut = member(*paste, "cut"); cut && !(cut->is_boolean() && cut->get<bool>())) {
        return false;
    }
    if (const Json* keep = member(*paste, "keepChapters");
        keep && (keep->is_boolean() || !wholeNumberWithin(keep, 0, 100000))) {
        return false;
    }
    const Json* afterId = member(*paste, "afterId");
    if (const Json* atStart = member(*paste, "atStart")) {
        if (!(atStart->is_boolean() && atStart->get<bool>())) return false;
        if (!isString(afterId) || !afterId->get_ref<const std::string&>().empty()) return false;
    }
    if (!isString(afterId)) return false;
    const Json* slides = member(*paste, "slides");
    if (!slides->is_array() || slides->empty()) return false;
    for (const auto& slide : *slides) {
        if (!slide.is_object()) return false;
    }
    if (!stringValuedObject(member(*paste, "assets")) ||
        !stringValuedObject(member(*paste, "assetData"))) {
        return false;
    }
    return docRevIsString(body);
}

bool validDeleteSlides(const Json& body) {
    if (!closedKeySet(body, {"gesture", "interactionID", "deleteIDs", "deleteBaseRev", "docRev"})) {
        return false;
    }
    const Json* ids = member(body, "deleteIDs");
    if (ids == nullptr || !ids->is_array() || ids->empty()) return false;
    std::set<std::string> seen;
    for (const auto& id : *ids) {
        if (!isNonemptyString(&id)) return false;
        if (!seen.insert(canonicalKey(id.get<std::string>())).second) return false;
    }
    const Json* base = member(body, "deleteBaseRev");
    if (!isString(base)) return false;
    if (!platform::isHexText(base->get_ref<const std::string&>(), 16)) return false;
    return docRevIsString(body);
}

// ---- Photo story, AI turns and restores ------------------------------------------------------

bool validPayloadText(const Json& body, std::string_view payload) {
    return closedKeySet(body, {"gesture", "interactionID", payload, "docRev"}) &&
           nonemptyString(body, payload).has_value();
}

bool validPhotoInsertion(const Json& body) {
    return closedKeySet(body, {"gesture", "interactionID", "photoInsertion", "docRev"}) &&
           isUUIDText(member(body, "photoInsertion"));
}

bool validKeyFrameRevert(const Json& body) {
    return closedKeySet(body, {"gesture", "interactionID", "draftProof", "slideID", "docRev"}) &&
           isUUIDText(member(body, "draftProof")) && nonemptyString(body, "slideID").has_value();
}

bool validKeyFrameDraft(const Json& body, const std::string& gesture) {
    bool isDraft = gesture == "cvn-key-frame-draft";
    if (const Json* guided = member(body, "sketchGuided")) {
        if (!isDraft || !(guided->is_boolean() && guided->get<bool>())) return false;
    }
    const Json* inputs = member(body, "draftInputs");
    const Json* revision = member(body, "sketchRevision");
    const Json* proof = member(body, "draftProof");
    if (inputs || revision || proof) {
        if (!isDraft) return false;
        if (inputs && !isNonemptyString(inputs)) return false;
        if (proof && !isUUIDText(proof)) return false;
        if (revision && !isNonemptyString(revision)) return false;
    }
    return closedKeySet(body, {"gesture", "interactionID", "photoPathChanges", "sketchGuided",
                               "draftInputs", "sketchRevision", "draftProof", "docRev"}) &&
           nonemptyString(body, "photoPathChanges").has_value();
}

bool gitObjectName(const Json* value) {
    if (!isString(value)) return false;
    const auto& text = value->get_ref<const std::string&>();
    return text.size() >= 40 && text.size() <= 64 && platform::isHexText(text, text.size());
}

bool validGitRestore(const Json& body) {
    return closedKeySet(body, {"gesture", "interactionID", "commit", "expectedHead",
                               "expectedCurrent", "docRev"}) &&
           gitObjectName(member(body, "commit")) && gitObjectName(member(body, "expectedHead")) &&
           gitObjectName(member(body, "expectedCurrent"));
}

bool validWebTurn(const Json& body) {
    if (!closedKeySet(body,
                      {"gesture", "interactionID", "webLLMTurnJSON", "assetDataURLs", "docRev"})) {
        return false;
    }
    if (!nonemptyString(body, "webLLMTurnJSON")) return false;
    if (const Json* urls = member(body, "assetDataURLs"); urls && !stringValuedObject(urls)) {
        return false;
    }
    return docRevIsString(body);
}

bool validAgentMutation(const Json& body) {
    if (!closedKeySet(body, {"gesture", "interactionID", "agentMutation", "agentAssets", "docRev",
                             "wordsKept"})) {
        return false;
    }
    const Json* mutation = member(body, "agentMutation");
    if (mutation == nullptr || !mutation->is_object()) return false;
    if (const Json* kept = member(body, "wordsKept"); kept && lenientBool(kept) != true) {
        return false;
    }
    if (const Json* assets = member(body, "agentAssets"); assets && !stringValuedObject(assets)) {
        return false;
    }
    return docRevIsString(body);
}

DeckHistoryGestureResult classifyAgentMutation(const Json& body) {
    const Json* mutation = member(body, "agentMutation");
    const Json* kind =
        mutation != nullptr && mutation->is_object() ? member(*mutation, "kind") : nullptr;
    if (!isString(kind)) return std::unexpected(Failure::invalidShape("agent-mutation"));
    const auto& name = kind->get_ref<const std::string&>();
    const Json* notes = member(*mutation, "notes");
    bool carriesNotes = notes != nullptr && notes->is_array() && !notes->empty();
    K gestureKind;
    std::string label;
    if (name == "change") {
        gestureKind = K::other;
        label = "AI change";
    } else if (name == "insert-slide") {
        gestureKind = K::insert;
        label = "Add agent slide";
    } else if (name == "write-notes") {
        gestureKind = K::presenterEdit;
        label = "Edit speaker notes";
    } else if (name == "replace-slide") {
        gestureKind = carriesNotes ? K::presenterEdit : K::slideEdit;
        label = carriesNotes ? "Edit slide and notes" : "Edit slide";
    } else {
        return std::unexpected(Failure::invalidShape("agent-mutation"));
    }
    return classifyDeclared("state", "agent-mutation", gestureKind, label, false, body,
                            validAgentMutation);
}

struct StateGesture {
    std::string_view gesture;
    K kind;
    bool coalesces;
    std::string_view label;  // empty: worked out from the body
    bool (*shape)(const Json& body, const std::string& gesture);
};

const std::array<StateGesture, 23> kStateGestures{{
    {"presenter-edit", K::presenterEdit, true, "Edit presenter content",
     [](const Json& b, const std::string&) { return validPresenterEdit(b); }},
    {"workspace-edit", K::presenterEdit, true, "Edit slide and notes",
     [](const Json& b, const std::string&) {
         return validPresenterEdit(b) || validPresenterSlideEdit(b);
     }},
    {"presenter-slide-edit", K::slideEdit, true, "Edit presenter slide",
     [](const Json& b, const std::string&) { return validPresenterSlideEdit(b); }},
    {"chapter-mark", K::slideEdit, false, "Mark chapter",
     [](const Json& b, const std::string& g) { return validChapter(b, g, true); }},
    {"chapter-unmark", K::slideEdit, false, "Remove chapter",
     [](const Json& b, const std::string& g) { return validChapter(b, g, false); }},
    {"chapter-rename", K::slideEdit, false, "Name chapter",
     [](const Json& b, const std::string& g) { return validChapter(b, g, true); }},
    {"transition", K::slideEdit, false, "",
     [](const Json& b, const std::string&) { return validTransition(b); }},
    {"order", K::order, false, "Reorder slides",
     [](const Json& b, const std::string&) { return validOrder(b); }},
    {"hidden", K::hidden, false, "Change hidden slides",
     [](const Json& b, const std::string&) { return validHidden(b); }},
    {"duplicate", K::duplicate, false, "Duplicate slide",
     [](const Json& b, const std::string&) { return validDuplicate(b); }},
    {"insert", K::insert, false, "Add slide",
     [](const Json& b, const std::string&) { return validInsert(b); }},
    {"paste-slides", K::insert, false, "Paste slides",
     [](const Json& b, const std::string&) { return validPaste(b); }},
    {"delete-slides", K::other, false, "Delete slides",
     [](const Json& b, const std::string&) { return validDeleteSlides(b); }},
    {"cvn-photo-path", K::other, false, "Edit key frames",
     [](const Json& b, const std::string&) { return validPayloadText(b, "photoPathChange"); }},
    {"cvn-photo-timeline", K::other, false, "Edit timeline",
     [](const Json& b, const std::string&) { return validPayloadText(b, "timelineChange"); }},
    {"cvn-photo-insert", K::other, false, "Insert Slides",
     [](const Json& b, const std::string&) { return validPhotoInsertion(b); }},
    {"cvn-photo-replace", K::other, false, "Replace Photo",
     [](const Json& b, const std::string&) { return validPhotoInsertion(b); }},
    {"cvn-photo-refresh", K::other, false, "Refresh Photos from Originals",
     [](const Json& b, const std::string&) { return validPhotoInsertion(b); }},
    {"cvn-key-frame-revert", K::other, false, "Revert AI key frames",
     [](const Json& b, const std::string&) { return validKeyFrameRevert(b); }},
    {"cvn-key-frame-draft", K::other, false, "AI key frame drafts",
     [](const Json& b, const std::string& g) { return validKeyFrameDraft(b, g); }},
    {"cvn-auto-key-frames", K::other, false, "Auto Key Frames",
     [](const Json& b, const std::string& g) { return validKeyFrameDraft(b, g); }},
    {"git-restore", K::restore, false, "Restore deck version",
     [](const Json& b, const std::string&) { return validGitRestore(b); }},
    {"webllm-turn", K::other, false, "Apply AI turn",
     [](const Json& b, const std::string&) { return validWebTurn(b); }},
}};

}  // namespace

DeckHistoryGestureResult classifyState(const std::string& operation, const Json& body) {
    const Json* gesture = member(body, "gesture");
    if (!isNonemptyString(gesture)) return std::unexpected(Failure::missingGesture(operation));
    const std::string name = gesture->get<std::string>();
    if (name == "agent-mutation") return classifyAgentMutation(body);
    for (const auto& row : kStateGestures) {
        if (row.gesture != name) continue;
        std::string label = row.label.empty() ? transitionLabel(body) : std::string(row.label);
        auto shape = row.shape;
        return classifyDeclared(operation, name, row.kind, label, row.coalesces, body,
                                [&](const Json& b) { return shape(b, name); });
    }
    return std::unexpected(Failure::mismatchedGesture(operation, name));
}

}  // namespace dudodozo::gesturerules

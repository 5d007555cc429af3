// The gesture classifier's dispatch, the top-level operations and the shared body predicates.
#include "store/history/DeckHistoryGestureClassifier.h"
#include "platform/HexText.h"

#include <array>
#include <cctype>
#include <cmath>
#include <set>

#include "store/history/DeckHistoryGestureRules.h"

namespace dudodozo {

using platform::Json;
using Failure = DeckHistoryGestureFailure;

// ---- Failures --------------------------------------------------------------------------------

Failure Failure::unsupportedOperation(std::string operation) {
    return {Kind::unsupportedOperation, std::move(operation), {}};
}
Failure Failure::commandOperation(std::string operation) {
    return {Kind::commandOperation, std::move(operation), {}};
}
Failure Failure::missingGesture(std::string operation) {
    return {Kind::missingGesture, std::move(operation), {}};
}
Failure Failure::mismatchedGesture(std::string operation, std::string gesture) {
    return {Kind::mismatchedGesture, std::move(operation), std::move(gesture)};
}
Failure Failure::invalidShape(std::string gesture) {
    return {Kind::invalidShape, {}, std::move(gesture)};
}
Failure Failure::invalidJSON() {
    return {Kind::invalidJSON, {}, {}};
}
Failure Failure::invalidInteractionID() {
    return {Kind::invalidInteractionID, {}, {}};
}

std::string Failure::description() const {
    switch (kind) {
        case Kind::unsupportedOperation:
            return "operation is not an appendable history gesture: " + operation;
        case Kind::commandOperation:
            return "history command cannot be classified as an append gesture: " + operation;
        case Kind::missingGesture:
            return "operation requires an explicit history gesture: " + operation;
        case Kind::mismatchedGesture:
            return "history gesture " + gesture + " does not match operation " + operation;
        case Kind::invalidShape:
            return "history gesture payload shape is invalid: " + gesture;
        case Kind::invalidJSON:
            return "history gesture body is not a JSON object";
        case Kind::invalidInteractionID:
            return "history gesture interaction identity is invalid";
    }
    return {};
}

bool DeckHistoryGesture::canCoalesce(const DeckHistoryGesture& other) const {
    return coalescingKey && other.coalescingKey && kind == other.kind &&
           interactionID == other.interactionID && *coalescingKey == *other.coalescingKey;
}

// ---- Shared predicates -----------------------------------------------------------------------

namespace gesturerules {

const Json* member(const Json& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(std::string(key));
    return it == body.end() ? nullptr : &*it;
}

bool validIdentity(const Json* value) {
    return value != nullptr && value->is_string() &&
           DeckHistoryTimeline::validOpaque(value->get_ref<const std::string&>());
}

bool isString(const Json* value) {
    return value != nullptr && value->is_string();
}

bool isNonemptyString(const Json* value) {
    return isString(value) && !value->get_ref<const std::string&>().empty();
}

std::optional<std::string> nonemptyString(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    if (!isNonemptyString(value)) return std::nullopt;
    return value->get<std::string>();
}

bool absentOrEmptyObject(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    return value == nullptr || (value->is_object() && value->empty());
}

bool stringArray(const Json& body, std::string_view key, bool nonempty) {
    const Json* value = member(body, key);
    if (value == nullptr || !value->is_array()) return false;
    if (nonempty && value->empty()) return false;
    for (const auto& element : *value) {
        if (!isNonemptyString(&element)) return false;
    }
    return true;
}

bool noCompoundEditMembers(const Json& body) {
    return absentOrEmptyObject(body, "edits") && absentOrEmptyObject(body, "notes");
}

bool closedKeySet(const Json& body, std::initializer_list<std::string_view> keys) {
    if (!body.is_object()) return false;
    for (const auto& [name, value] : body.items()) {
        bool known = false;
        for (auto key : keys)
            known = known || name == key;
        if (!known) return false;
    }
    return true;
}

bool exactKeySet(const Json& body, std::initializer_list<std::string_view> keys) {
    if (!closedKeySet(body, keys)) return false;
    for (auto key : keys) {
        if (member(body, key) == nullptr) return false;
    }
    return true;
}

bool isUUIDText(const Json* value) {
    if (!isString(value)) return false;
    return platform::isUUIDText(value->get_ref<const std::string&>(), platform::HexCase::either);
}

std::optional<bool> lenientBool(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) {
        double number = value->get<double>();
        if (number == 1) return true;
        if (number == 0) return false;
    }
    return std::nullopt;
}

bool stringValuedObject(const Json* value) {
    if (value == nullptr || !value->is_object()) return false;
    for (const auto& [name, element] : value->items()) {
        if (!element.is_string()) return false;
    }
    return true;
}

bool optionalStringMember(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    return value == nullptr || value->is_string();
}

DeckHistoryGestureResult classifyDeclared(const std::string& operation,
                                          const std::string& expectedGesture,
                                          DeckHistoryTransactionKind kind, const std::string& label,
                                          bool coalesces, const Json& body, const Shape& shape) {
    const Json* gesture = member(body, "gesture");
    if (!isString(gesture)) return std::unexpected(Failure::missingGesture(operation));
    const auto& named = gesture->get_ref<const std::string&>();
    if (named != expectedGesture) {
        return std::unexpected(Failure::mismatchedGesture(operation, named));
    }
    const Json* interaction = member(body, "interactionID");
    if (!validIdentity(interaction)) return std::unexpected(Failure::invalidInteractionID());
    if (!shape(body)) return std::unexpected(Failure::invalidShape(expectedGesture));
    DeckHistoryGesture result;
    result.operation = operation;
    result.kind = kind;
    result.interactionID = interaction->get<std::string>();
    if (coalesces) result.coalescingKey = result.interactionID;
    result.productLabel = label;
    return result;
}

}  // namespace gesturerules

// ---- Top-level operations --------------------------------------------------------------------

namespace {

using namespace gesturerules;
using K = DeckHistoryTransactionKind;

struct FeedbackGesture {
    std::string_view gesture;
    std::string_view label;
    bool coalesces;
};

constexpr std::array<FeedbackGesture, 6> kFeedbackGestures{{
    {"feedback-edit", "Edit feedback", true},
    {"feedback-clear", "Clear feedback", false},
    {"feedback-restore", "Restore feedback", false},
    {"feedback-send", "Prepare local feedback", false},
    {"feedback-import", "Add review notes", false},
    {"feedback-remove-notes", "Remove review notes", false},
}};

DeckHistoryGestureResult classifyFeedback(const Json& body) {
    const Json* gesture = member(body, "gesture");
    const FeedbackGesture* found = nullptr;
    if (isString(gesture)) {
        for (const auto& candidate : kFeedbackGestures) {
            if (gesture->get_ref<const std::string&>() == candidate.gesture) found = &candidate;
        }
    }
    if (found == nullptr) return std::unexpected(Failure::invalidShape("feedback"));
    return classifyDeclared("feedback", std::string(found->gesture), K::reviewEdit,
                            std::string(found->label), found->coalesces, body, [](const Json& b) {
                                return nonemptyString(b, "requestID").has_value();
                            });
}

DeckHistoryGestureResult classifyMainEdit(const Json& body) {
    const Json* gesture = member(body, "gesture");
    if (isString(gesture) && gesture->get_ref<const std::string&>() != "slide-edit") {
        return std::unexpected(
            Failure::mismatchedGesture("edit", gesture->get_ref<const std::string&>()));
    }
    const Json* session = member(body, "editSessionID");
    if (!validIdentity(session)) return std::unexpected(Failure::invalidInteractionID());
    const auto& sessionID = session->get_ref<const std::string&>();
    if (const Json* interaction = member(body, "interactionID")) {
        if (!validIdentity(interaction) ||
            interaction->get_ref<const std::string&>() != sessionID) {
            return std::unexpected(Failure::invalidInteractionID());
        }
    }
    if (!nonemptyString(body, "id") || !isString(member(body, "html"))) {
        return std::unexpected(Failure::invalidShape("slide-edit"));
    }
    return DeckHistoryGesture{"edit", K::slideEdit, sessionID, sessionID, "Edit slide"};
}

bool validReview(const Json& body) {
    return isString(member(body, "md"));
}

bool validImage(const Json& body) {
    if (!exactKeySet(body,
                     {"gesture", "interactionID", "id", "token", "html", "name", "dataURL"})) {
        return false;
    }
    for (auto key : {"id", "token", "html", "name", "dataURL"}) {
        if (!nonemptyString(body, key)) return false;
    }
    return true;
}

bool validAnnotation(const Json& body) {
    return nonemptyString(body, "slideID").has_value() && member(body, "annotation") != nullptr;
}

bool validRestore(const Json& body) {
    if (!exactKeySet(body, {"gesture", "interactionID", "id", "token", "commit"})) return false;
    for (auto key : {"id", "token", "commit"}) {
        if (!nonemptyString(body, key)) return false;
    }
    return true;
}

}  // namespace

DeckHistoryGestureResult DeckHistoryGestureClassifier::classify(std::string_view rawOperation,
                                                                const Json& body) {
    std::string operation(rawOperation);
    if (!operation.empty() && operation.front() == '/') operation.erase(0, 1);
    if (operation.empty() || operation.find('/') != std::string::npos) {
        return std::unexpected(Failure::unsupportedOperation(std::string(rawOperation)));
    }
    if (operation == "recent-undo" || operation == "recent-redo") {
        return std::unexpected(Failure::commandOperation(operation));
    }
    if (operation == "edit") return classifyMainEdit(body);
    if (operation == "review") {
        return classifyDeclared(operation, "review-edit", K::reviewEdit, "Edit instructions", true,
                                body, validReview);
    }
    if (operation == "feedback") return classifyFeedback(body);
    if (operation == "image") {
        return classifyDeclared(operation, "image", K::image, "Add image", false, body, validImage);
    }
    if (operation == "annotation") {
        return classifyDeclared(operation, "annotation", K::annotation, "Annotate slide", false,
                                body, validAnnotation);
    }
    if (operation == "revert") {
        return classifyDeclared(operation, "restore", K::restore, "Restore slide", false, body,
                                validRestore);
    }
    if (operation == "state") {
        const Json* gesture = member(body, "gesture");
        if (isString(gesture) && gesture->get_ref<const std::string&>().starts_with("feedback-")) {
            return classifyFeedback(body);
        }
        return classifyState(operation, body);
    }
    return std::unexpected(Failure::unsupportedOperation(operation));
}

DeckHistoryGestureResult DeckHistoryGestureClassifier::classifyJSON(std::string_view rawOperation,
                                                                    std::string_view bodyJSON) {
    auto parsed = platform::parseJson(bodyJSON);
    if (!parsed || !parsed->is_object()) return std::unexpected(Failure::invalidJSON());
    return classify(rawOperation, *parsed);
}

}  // namespace dudodozo

// DeckHistoryGestureRules: the body predicates and the declared-gesture procedure that every
// gesture of DeckHistoryGestureClassifier shares. Internal to the classifier's files.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "store/history/DeckHistoryGestureClassifier.h"

namespace dudodozo::gesturerules {

using platform::Json;

// The member named key, or nullptr when the body has none (a null member is present).
const Json* member(const Json& body, std::string_view key);

// A string that is an opaque identifier.
bool validIdentity(const Json* value);
// The text of a non-empty string member, else nullopt.
std::optional<std::string> nonemptyString(const Json& body, std::string_view key);
bool isString(const Json* value);
bool isNonemptyString(const Json* value);
// Absent, or an object without members.
bool absentOrEmptyObject(const Json& body, std::string_view key);
// Present, an array whose every element is a non-empty string; with nonempty, one at least.
bool stringArray(const Json& body, std::string_view key, bool nonempty);
// "edits" and "notes" are absent-or-empty objects.
bool noCompoundEditMembers(const Json& body);
// Every member name of the body is one of keys.
bool closedKeySet(const Json& body, std::initializer_list<std::string_view> keys);
// The member names are exactly keys.
bool exactKeySet(const Json& body, std::initializer_list<std::string_view> keys);
// A string in the 8-4-4-4-12 hexadecimal form of a UUID (either case).
bool isUUIDText(const Json* value);
// The platform's lenient boolean: true/false, or a number equal to 1 or 0; else nullopt.
std::optional<bool> lenientBool(const Json* value);
// An object whose every member value is a string.
bool stringValuedObject(const Json* value);
// When present, a string.
bool optionalStringMember(const Json& body, std::string_view key);

using Shape = std::function<bool(const Json&)>;

// The declared-gesture procedure: gesture present and a string, equal to expected, a valid
// interaction identity, then the shape.
DeckHistoryGestureResult classifyDeclared(const std::string& operation,
                                          const std::string& expectedGesture,
                                          DeckHistoryTransactionKind kind, const std::string& label,
                                          bool coalesces, const Json& body, const Shape& shape);

// The "state" operation, for every gesture that does not begin with "feedback-".
DeckHistoryGestureResult classifyState(const std::string& operation, const Json& body);

}  // namespace dudodozo::gesturerules

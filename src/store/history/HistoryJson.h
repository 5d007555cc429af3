// HistoryJson: the typed member readers and the canonical writer shared by the history records
// and the transaction history store.
//
// Readers are strict about types and lenient about extra keys: a missing required member, a
// member of another JSON type, or an integer that does not fit its field is a decoding error (a
// short English text naming the member). An optional member that is missing or null reads as
// absent. Integers are numbers written without fraction or exponent; true and false are never
// numbers.
//
// The canonical encoding is the one every store file and every digest over a record uses: keys
// sorted in byte order at every level, no white space, "/" not escaped, integers in decimal.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace dudodozo::historyjson {

using platform::Json;

// A decoding error of the history's JSON readers.
using DecodeResult = std::expected<void, std::string>;
template <class T>
using Decoded = std::expected<T, std::string>;

Decoded<const Json*> requireObject(const Json& object, std::string_view key);
Decoded<const Json*> requireArray(const Json& object, std::string_view key);
Decoded<std::string> requireString(const Json& object, std::string_view key);
Decoded<std::int64_t> requireInt64(const Json& object, std::string_view key);
Decoded<std::uint64_t> requireUInt64(const Json& object, std::string_view key);
Decoded<bool> requireBool(const Json& object, std::string_view key);
// Missing or null: nullopt; present with another type: an error.
Decoded<std::optional<std::string>> optionalString(const Json& object, std::string_view key);
Decoded<std::optional<bool>> optionalBool(const Json& object, std::string_view key);

// A value that must itself be an object (an element of an array, say).
DecodeResult expectObject(const Json& value, std::string_view what);

}  // namespace dudodozo::historyjson

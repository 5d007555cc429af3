// Json: JSON values, a reader that answers errors as values, and a writer that reproduces the
// byte form of Foundation's JSON serialisation, for files whose bytes are hashed or compared.
//
// A value is an nlohmann::json. Its objects keep their members in byte order of the key (a
// std::map), so every object is always written with sorted keys, at every level: that is exactly
// what a writer asked for "sorted keys" must do, and where a caller leaves the order free any
// order is right. Lookups stay logarithmic however large an object grows, which an
// insertion-ordered object would not give.
//
// Everything here is safe to call from any thread on distinct values; a Json value itself is not
// synchronised.
//
// The written form (writeJson):
// - compact: no white space at all. Pretty: one member or element per line, two spaces of
//   indentation per level, `"key" : value` with a space on each side of the colon, no line feed
//   after the last closing bracket. An empty object or array is written as Foundation writes it
//   when pretty-printing: the opening bracket, two line feeds, the closing bracket indented to its
//   own level ("[\n\n]" at the top, "[\n\n  ]" one level down). Compact: "{}" and "[]".
// - strings: UTF-8 as is; `"` and `\` escaped with a backslash; control characters as \b \f \n
//   \r \t or \u00xx with lowercase hexadecimal digits; "/" as "\/" unless escapeSlashes is off.
//   Nothing else is escaped (not DEL, not U+2028).
// - integers (signed and unsigned 64-bit) in decimal.
// - other numbers (doubles) as Swift writes a Double, less a trailing ".0": the shortest text that
//   reads back to the same double; plain decimal notation when 1e-4 <= |x| <= 2^54, so integral
//   values in that range have no fraction ("3", "9007199254740992"); otherwise exponent form with
//   a signed exponent of at least two digits ("1e-05", "1.5e+300"). Zero is "0", minus zero "-0".
// - true, false, null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Error.h"

namespace dudodozo::platform {

using Json = nlohmann::json;

// Arrays and objects nested deeper than this are refused by the reader and the writer, as
// Foundation bounds them too; it keeps hostile input from exhausting the stack.
inline constexpr int kJsonMaximumDepth = 512;

struct JsonReadOptions {
    // Refuse an object that names the same key twice, at any depth. Otherwise the last of the
    // repeated members wins.
    bool strict = false;
};

// On success, answers the one JSON value that text holds (white space around it allowed, a UTF-8
// byte order mark at the start skipped). On failure answers an Error whose message says what is
// wrong and, for a syntax error, where: not JSON, trailing content, invalid UTF-8 anywhere, an
// escaped lone surrogate, a number beyond the range of a double, nesting deeper than
// kJsonMaximumDepth, or, with strict, a repeated key. Never throws.
Result<Json> parseJson(std::string_view text, JsonReadOptions options = {});
Result<Json> parseJson(ByteView bytes, JsonReadOptions options = {});

struct JsonWriteOptions {
    // One member per line, indented (Foundation's pretty printing); otherwise compact.
    bool prettyPrinted = false;
    // Write "/" as "\/", Foundation's default. Turn off for "without escaping slashes".
    bool escapeSlashes = true;
};

// On success, answers the bytes of value in the form described at the top of this file. Any value
// may be written, not only an object or an array. On failure (a NaN or infinite number, a string
// or key that is not valid UTF-8, binary data, or nesting deeper than kJsonMaximumDepth) answers
// an Error naming the offence. Never throws.
Result<std::string> writeJson(const Json& value, JsonWriteOptions options = {});

// The canonical form of value, the one stored records and the digests taken over them use:
// compact, keys in byte order at every level, "/" not escaped. Failures as for writeJson.
Result<std::string> writeCanonicalJson(const Json& value);

// Typed members of an object, for the many readers that take a field if it has the right type.
// Each answers nullopt when object is not an object, has no member key, or the member has
// another type. An integer member is a value held as an integer (as the reader holds a number
// written without fraction or exponent: "3", not "3.0") within the answered type's range; true and
// false are never numbers.
std::optional<std::string> stringMember(const Json& object, std::string_view key);
std::optional<std::int64_t> int64Member(const Json& object, std::string_view key);
std::optional<std::uint64_t> uint64Member(const Json& object, std::string_view key);
std::optional<bool> boolMember(const Json& object, std::string_view key);

}  // namespace dudodozo::platform

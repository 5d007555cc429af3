// RuntimeRules: the small rules that the runtime verifier, the runtime publisher and the help deck
// share about toolkit members: which names are safe, which are authoring leftovers, how modes are
// reduced and how a JSON number becomes an integer.
//
// Pure functions without state: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Json.h"

namespace dudodozo::RuntimeRules {

inline constexpr int kExecutableMode = 493;  // 0755
inline constexpr int kPlainMode = 420;       // 0644

// A template-relative or deck-relative name: non-empty, not beginning with "/", no NUL, and every
// "/"-separated piece non-empty and neither "." nor "..".
bool safeRelativePath(std::string_view path);

// A "__pycache__" piece, or a last piece whose extension (after its last ".", when that dot is not
// its first character) is py, pyc or pyo in any letter case.
bool isLegacyAuthoringMember(std::string_view name);

// 493 when any execute bit (owner, group or other) is set, else 420.
int reducedMode(std::uint32_t mode);

// Exactly 64 characters of 0-9 and a-f.
bool isSHA256Text(std::string_view text);

// The integer value of a JSON number other than true and false, any fraction discarded; none for
// anything else (a missing value included) and for a number outside 64 bits.
std::optional<std::int64_t> jsonInteger(const platform::Json* value);

// The member key of an object, or nullptr when value is not an object or lacks it.
const platform::Json* member(const platform::Json& value, std::string_view key);

// The lowercase hexadecimal SHA-256 of every key and value in ascending key order, each followed
// by one zero byte.
std::string digestMap(const std::map<std::string, std::string>& map);

}  // namespace dudodozo::RuntimeRules

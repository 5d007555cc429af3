#include "store/history/HistoryJson.h"

#include "platform/Crypto.h"

namespace dudodozo::historyjson {
namespace {

std::string missing(std::string_view key) {
    return "missing member \"" + std::string(key) + "\"";
}
std::string wrongType(std::string_view key, std::string_view expected) {
    return "member \"" + std::string(key) + "\" is not " + std::string(expected);
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    if (it == object.end()) return nullptr;
    return &*it;
}

}  // namespace

Decoded<const Json*> requireObject(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::unexpected(missing(key));
    if (!value->is_object()) return std::unexpected(wrongType(key, "an object"));
    return value;
}

Decoded<const Json*> requireArray(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::unexpected(missing(key));
    if (!value->is_array()) return std::unexpected(wrongType(key, "an array"));
    return value;
}

Decoded<std::string> requireString(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::unexpected(missing(key));
    if (!value->is_string()) return std::unexpected(wrongType(key, "a string"));
    return value->get<std::string>();
}

Decoded<std::int64_t> requireInt64(const Json& object, std::string_view key) {
    if (member(object, key) == nullptr) return std::unexpected(missing(key));
    auto value = platform::int64Member(object, key);
    if (!value) return std::unexpected(wrongType(key, "a signed 64-bit integer"));
    return *value;
}

Decoded<std::uint64_t> requireUInt64(const Json& object, std::string_view key) {
    if (member(object, key) == nullptr) return std::unexpected(missing(key));
    auto value = platform::uint64Member(object, key);
    if (!value) return std::unexpected(wrongType(key, "an unsigned 64-bit integer"));
    return *value;
}

Decoded<bool> requireBool(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::unexpected(missing(key));
    if (!value->is_boolean()) return std::unexpected(wrongType(key, "a boolean"));
    return value->get<bool>();
}

Decoded<std::optional<std::string>> optionalString(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected(wrongType(key, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

Decoded<std::optional<bool>> optionalBool(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) return std::optional<bool>();
    if (!value->is_boolean()) return std::unexpected(wrongType(key, "a boolean"));
    return std::optional<bool>(value->get<bool>());
}

DecodeResult expectObject(const Json& value, std::string_view what) {
    if (!value.is_object()) return std::unexpected(std::string(what) + " is not an object");
    return {};
}

}  // namespace dudodozo::historyjson

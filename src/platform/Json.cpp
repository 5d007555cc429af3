#include "platform/Json.h"

#include <algorithm>
#include <limits>
#include <new>
#include <set>
#include <vector>

namespace dudodozo::platform {
namespace {

// Thrown from the parser's callback to stop at the first refusal; caught in parseRange.
struct Refusal {
    std::string message;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string withoutExceptionTag(const char* what) {
    std::string_view text(what);
    if (!text.empty() && text.front() == '[') {
        std::size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

template <class Char>
Result<Json> parseRange(const Char* first, const Char* last, JsonReadOptions options) {
    // nlohmann takes a NUL byte for the end of input and would ignore whatever follows it; no NUL
    // byte can stand anywhere in JSON text (inside a string it must be escaped).
    if (const Char* nul = std::find(first, last, Char{0}); nul != last) {
        return fail(
            Error::other("invalid JSON: NUL byte at offset " + std::to_string(nul - first)));
    }
    int depth = 0;
    // One set per object being read, innermost last; only kept in strict mode.
    std::vector<std::set<std::string>> keysSeen;
    auto guard = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (++depth > kJsonMaximumDepth) {
                    throw Refusal{"JSON nests arrays and objects deeper than " +
                                  std::to_string(kJsonMaximumDepth) + " levels"};
                }
                if (options.strict && event == Json::parse_event_t::object_start) {
                    keysSeen.emplace_back();
                }
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                --depth;
                if (options.strict && event == Json::parse_event_t::object_end) keysSeen.pop_back();
                break;
            case Json::parse_event_t::key:
                if (options.strict &&
                    !keysSeen.back().insert(parsed.get_ref<const std::string&>()).second) {
                    throw Refusal{"JSON object repeats the key \"" +
                                  parsed.get_ref<const std::string&>() + "\""};
                }
                break;
            case Json::parse_event_t::value:
                break;
        }
        return true;
    };
    try {
        return Json::parse(first, last, guard, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const Refusal& refusal) {
        return fail(Error::other(refusal.message));
    } catch (const Json::exception& e) {
        return fail(Error::other("invalid JSON: " + withoutExceptionTag(e.what())));
    } catch (const std::bad_alloc&) {
        return fail(Error::other("invalid JSON: out of memory while reading"));
    }
}

// The member of object under key, or nullptr.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<Json> parseJson(std::string_view text, JsonReadOptions options) {
    return parseRange(text.data(), text.data() + text.size(), options);
}

Result<Json> parseJson(ByteView bytes, JsonReadOptions options) {
    return parseRange(bytes.data(), bytes.data() + bytes.size(), options);
}

std::optional<std::string> stringMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get_ref<const std::string&>();
}

std::optional<std::int64_t> int64Member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> uint64Member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<bool> boolMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

}  // namespace dudodozo::platform

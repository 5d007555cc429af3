#include "store/source/CoordinatorHiddenSlides.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "platform/Json.h"
#include "platform/Regex.h"

namespace dudodozo::CoordinatorCore {
namespace {

using platform::Regex;

const Regex& pattern(const char* text) {
    // Each call site passes one literal; the compiled patterns live for the process.
    static std::map<const char*, Regex>* cache = new std::map<const char*, Regex>();
    static std::mutex mutex;
    std::lock_guard<std::mutex> hold(mutex);
    auto found = cache->find(text);
    if (found == cache->end()) found = cache->emplace(text, *Regex::compile(text)).first;
    return found->second;
}

constexpr const char* kLexical =
    R"("(?:\\[\s\S]|[^"\\])*"|'(?:\\[\s\S]|[^'\\])*'|//[^\n]*|/\*[\s\S]*?\*/)";
constexpr const char* kAssignment = R"(DECK_HIDDEN\s*=\s*(\[[^\]]*\]))";
constexpr const char* kStatement =
    R"(^(?:window\s*\.\s*)?DECK_HIDDEN\s*=\s*(\[[\s\S]*\])\s*;?\s*$)";
constexpr const char* kElements = R"("(?:\\[\s\S]|[^"\\])*"|'(?:\\[\s\S]|[^'\\])*'|[0-9]+)";
constexpr const char* kShape = R"(^\[\s*(?:v\s*(?:,\s*v\s*)*,?\s*)?\]$)";
constexpr const char* kReplaceable = R"((?:window\s*\.\s*)?DECK_HIDDEN\s*=\s*\[[\s\S]*?\]\s*;?)";

std::string trimmed(const std::string& text) {
    const char* blank = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// The id a string literal names, decoded as JSON; nothing when it does not decode.
std::optional<std::string> literal(std::string_view token) {
    std::string json;
    if (token.front() == '"') {
        json = token;
    } else {
        json = "\"";
        for (std::size_t i = 1; i + 1 < token.size(); ++i) {
            const char c = token[i];
            if (c == '\\') {
                if (i + 2 >= token.size()) return std::nullopt;  // a trailing lone backslash
                const char next = token[++i];
                if (next == '\'')
                    json += '\'';
                else {
                    json += '\\';
                    json += next;
                }
            } else if (c == '"') {
                json += "\\\"";
            } else {
                json += c;
            }
        }
        json += '"';
    }
    auto value = platform::parseJson(json);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

std::optional<std::vector<std::string>> unifiedProjectionHiddenIDs(
    const std::optional<std::string>& text, const std::vector<std::string>& currentOrder) {
    if (!text) return std::vector<std::string>{};
    auto tokens = pattern(kLexical).allMatches(*text);
    if (!tokens) return std::nullopt;
    std::string masked = *text, uncommented = *text;
    std::vector<platform::TextRange> blockComments;
    for (const auto& token : *tokens) {
        const auto range = token.range();
        masked.replace(range.offset, range.length, range.length, ' ');
        const std::string_view body = std::string_view(*text).substr(range.offset, range.length);
        if (body.starts_with("//") || body.starts_with("/*")) {
            uncommented.replace(range.offset, range.length, range.length, ' ');
            if (body.starts_with("/*")) blockComments.push_back(range);
        }
    }
    auto assignment = pattern(kAssignment).firstMatch(masked);
    if (!assignment) return std::nullopt;
    if (*assignment) {
        const auto list = *(*assignment)->group(1);
        for (const auto& comment : blockComments) {
            if (comment.offset < list.end() && list.offset < comment.end()) return std::nullopt;
        }
    }
    const std::string statement = trimmed(uncommented);
    if (statement.empty()) return std::vector<std::string>{};
    auto whole = pattern(kStatement).firstMatch(statement);
    if (!whole || !*whole || (*whole)->range().length != statement.size()) return std::nullopt;
    const std::string list(*(*whole)->groupText(statement, 1));

    auto elements = pattern(kElements).allMatches(list);
    if (!elements) return std::nullopt;
    std::string shape;
    std::size_t cursor = 0;
    for (const auto& element : *elements) {
        shape += list.substr(cursor, element.range().offset - cursor) + "v";
        cursor = element.range().end();
    }
    shape += list.substr(cursor);
    if (!pattern(kShape).matchesWhole(shape).value_or(false)) return std::nullopt;

    std::set<std::string> named;
    for (const auto& element : *elements) {
        const std::string_view token =
            std::string_view(list).substr(element.range().offset, element.range().length);
        if (token.front() == '"' || token.front() == '\'') {
            auto id = literal(token);
            if (!id ||
                std::find(currentOrder.begin(), currentOrder.end(), *id) == currentOrder.end()) {
                return std::nullopt;
            }
            named.insert(*id);
            continue;
        }
        if (token.size() > 1 && token.front() == '0') return std::nullopt;
        if (token.size() > 19) return std::nullopt;
        const std::uint64_t n = std::stoull(std::string(token));
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        if (n >= 1 && n <= currentOrder.size()) named.insert(currentOrder[n - 1]);
    }
    std::vector<std::string> hidden;
    for (const auto& id : currentOrder) {
        if (named.contains(id)) hidden.push_back(id);
    }
    return hidden;
}

std::optional<std::string> keptHiddenSidecar(const std::optional<std::string>& text,
                                             const std::vector<std::string>& currentOrder,
                                             const std::vector<std::string>& restoredOrder) {
    auto current = unifiedProjectionHiddenIDs(text, currentOrder);
    if (!current) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& id : restoredOrder) {
        if (std::find(current->begin(), current->end(), id) != current->end()) kept.push_back(id);
    }
    if (unifiedProjectionHiddenIDs(text, restoredOrder) == kept) return std::nullopt;
    const std::string statement =
        "window.DECK_HIDDEN = " + *platform::writeCanonicalJson(platform::Json(kept)) + ";";
    if (text) {
        auto matches = pattern(kReplaceable).allMatches(*text);
        if (matches && matches->size() == 1) {
            std::string replaced = *text;
            const auto range = matches->front().range();
            replaced.replace(range.offset, range.length, statement);
            if (unifiedProjectionHiddenIDs(replaced, restoredOrder) == kept) return replaced;
        }
    }
    return statement + "\n";
}

}  // namespace dudodozo::CoordinatorCore

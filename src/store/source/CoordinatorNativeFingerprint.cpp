#include "store/source/CoordinatorNativeFingerprint.h"

#include <cmath>

#include "platform/Crypto.h"
#include "platform/Text.h"

namespace dudodozo {
namespace {

using platform::Json;

const std::string kSampleA =
    "<section class=\"slide\" data-id=\"s\">\r\n  <h1>Caf\u00e9 \U0001F600 e\u0301 \u4e2d</h1>\n"
    "</section>";
const std::string kSampleB = "<div class=\"deck\">\n" + kSampleA +
                             "\n<section class=\"slide\" data-id=\"t\"><p>\U0001F3A8 \u017e "
                             "&amp;</p></section>\n</div>";

std::optional<std::int64_t> integerValue(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

std::optional<std::string> stringOf(platform::Result<platform::JsValue> value) {
    if (!value) return std::nullopt;
    if (value->isUndefined()) return std::nullopt;
    auto text = value->toString();
    if (!text) return std::nullopt;
    return *text;
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::optional<Json> parsed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto json = platform::parseJson(*text);
    if (!json) return std::nullopt;
    return *json;
}

bool isArrayOfArrays(const Json& json) {
    if (!json.is_array()) return false;
    for (const auto& row : json) {
        if (!row.is_array()) return false;
    }
    return true;
}

}  // namespace

const std::string CoordinatorNativeFingerprint::inventoryScript =
    "(function(){var r=Dudodozo.sectionIndex(String(__COORDINATOR_TEXT__));if(r.err||!r.sections)"
    "return '';return JSON.stringify(r.sections.map(function(s){return [s.id,s.start,s.end];}));})"
    "()";
const std::string CoordinatorNativeFingerprint::agreementSample = kSampleA;

std::string CoordinatorNativeFingerprint::token(std::string_view text) {
    const auto digest = platform::Sha1::digest(text);
    return platform::hexEncode(platform::ByteView(digest.data(), 8));
}

std::optional<CoordinatorNativeFingerprint::Tokens> CoordinatorNativeFingerprint::tokens(
    std::string_view text, const Json& rows) {
    if (!rows.is_array()) return std::nullopt;
    const std::u16string units = platform::Text::toUtf16(text);
    Tokens result;
    for (const auto& row : rows) {
        if (!row.is_array() || row.size() != 3 || !row[0].is_string()) return std::nullopt;
        const auto start = integerValue(row[1]);
        const auto end = integerValue(row[2]);
        if (!start || !end || *start < 0 || *start > *end ||
            static_cast<std::uint64_t>(*end) > units.size()) {
            return std::nullopt;
        }
        if (*start < *end) {
            const char16_t first = units[*start];
            const char16_t last = units[*end - 1];
            if (first >= 0xDC00 && first <= 0xDFFF) return std::nullopt;
            if (last >= 0xD800 && last <= 0xDBFF) return std::nullopt;
        }
        const std::string section =
            platform::Text::fromUtf16(std::u16string_view(units).substr(*start, *end - *start));
        result.sections[row[0].get<std::string>()] = token(section);
    }
    result.revision = token(text);
    return result;
}

bool CoordinatorNativeFingerprint::agrees(platform::JsContext& context) {
    if (auto verdict = context.global("__COORDINATOR_NATIVE_TOKEN__");
        verdict && verdict->isString()) {
        return verdict->toString().value_or("") == "agreed";
    }
    bool tokenAgrees = false;
    if (context.setGlobal("__COORDINATOR_SAMPLE__", Json(kSampleA))) {
        auto value = stringOf(context.evaluate("Dudodozo.tokenOf(__COORDINATOR_SAMPLE__)"));
        tokenAgrees = value && *value == token(kSampleA);
    }
    bool sectionsAgree = false;
    if (context.setGlobal("__COORDINATOR_SAMPLE__", Json(kSampleB))) {
        auto runtimeTokens = parsed(stringOf(
            context.evaluate("JSON.stringify(Dudodozo.tokensOf(__COORDINATOR_SAMPLE__))")));
        auto rows = parsed(stringOf(context.evaluate(
            replacedAll(inventoryScript, "__COORDINATOR_TEXT__", "__COORDINATOR_SAMPLE__"))));
        if (runtimeTokens && rows && runtimeTokens->is_object() && runtimeTokens->size() == 2 &&
            isArrayOfArrays(*rows)) {
            bool allStrings = true;
            std::map<std::string, std::string> expected;
            for (const auto& [id, value] : runtimeTokens->items()) {
                if (!value.is_string())
                    allStrings = false;
                else
                    expected[id] = value.get<std::string>();
            }
            auto native = tokens(kSampleB, *rows);
            sectionsAgree = allStrings && native && native->sections == expected;
        }
    }
    const bool agreed = tokenAgrees && sectionsAgree;
    (void)context.setGlobal("__COORDINATOR_NATIVE_TOKEN__", Json(agreed ? "agreed" : "differs"));
    return agreed;
}

std::optional<CoordinatorNativeFingerprint::Tokens> CoordinatorNativeFingerprint::fingerprint(
    std::string_view text, platform::JsContext& context) {
    if (!agrees(context)) return std::nullopt;
    auto inventory = stringOf(context.evaluate(inventoryScript));
    if (!inventory || inventory->empty() || *inventory == "undefined") return std::nullopt;
    auto rows = parsed(inventory);
    if (!rows || !isArrayOfArrays(*rows)) return std::nullopt;
    return tokens(text, *rows);
}

namespace CoordinatorCore {

std::optional<Fingerprint> fingerprint(const std::string& deck, platform::JsContext& context) {
    if (!context.setGlobal("__COORDINATOR_TEXT__", Json(deck))) return std::nullopt;
    if (auto native = CoordinatorNativeFingerprint::fingerprint(deck, context)) {
        return Fingerprint{native->revision, native->sections};
    }
    auto text = stringOf(context.evaluate(
        "JSON.stringify({revision:Dudodozo.tokenOf(__COORDINATOR_TEXT__),sectionTokens:Dudodozo."
        "tokensOf(__COORDINATOR_TEXT__)})"));
    auto json = parsed(text);
    if (!json || !json->is_object()) return std::nullopt;
    auto revision = platform::stringMember(*json, "revision");
    auto sections = json->find("sectionTokens");
    if (!revision || sections == json->end() || !sections->is_object()) return std::nullopt;
    Fingerprint result{*revision, {}};
    for (const auto& [id, value] : sections->items()) {
        if (!value.is_string()) return std::nullopt;
        result.sectionTokens[id] = value.get<std::string>();
    }
    return result;
}

}  // namespace CoordinatorCore
}  // namespace dudodozo

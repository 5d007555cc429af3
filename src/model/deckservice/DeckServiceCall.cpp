#include "model/deckservice/DeckServiceCall.h"

#include <array>
#include <set>
#include <utility>

namespace dudodozo {

using platform::Json;

namespace {

template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::pair<E, const char*>, N>& table,
                        std::string_view raw) {
    for (const auto& [value, name] : table) {
        if (raw == name) return value;
    }
    return std::nullopt;
}

template <class E, std::size_t N>
std::string nameOf(const std::array<std::pair<E, const char*>, N>& table, E value) {
    for (const auto& [v, name] : table) {
        if (v == value) return name;
    }
    return {};
}

constexpr std::array<std::pair<DeckTransport, const char*>, 3> kTransports{{
    {DeckTransport::native, "native"},
    {DeckTransport::server, "server"},
    {DeckTransport::offline, "offline"},
}};

constexpr std::array<std::pair<DeckServiceOperation, const char*>, 15> kOperations{{
    {DeckServiceOperation::sections, "sections"},
    {DeckServiceOperation::recentHistoryState, "recentHistoryState"},
    {DeckServiceOperation::receiptSnapshot, "receiptSnapshot"},
    {DeckServiceOperation::conflictRefresh, "conflictRefresh"},
    {DeckServiceOperation::queueDrain, "queueDrain"},
    {DeckServiceOperation::image, "image"},
    {DeckServiceOperation::review, "review"},
    {DeckServiceOperation::history, "history"},
    {DeckServiceOperation::slideRevert, "slideRevert"},
    {DeckServiceOperation::gitState, "gitState"},
    {DeckServiceOperation::gitConfig, "gitConfig"},
    {DeckServiceOperation::gitUse, "gitUse"},
    {DeckServiceOperation::gitCommit, "gitCommit"},
    {DeckServiceOperation::wholeDeckRevert, "wholeDeckRevert"},
    {DeckServiceOperation::gitRecordDudodozoFiles, "gitRecordDudodozoFiles"},
}};

constexpr std::array<std::pair<DeckServiceRuntimeOperation, const char*>, 8> kRuntime{{
    {DeckServiceRuntimeOperation::sections, "/sections"},
    {DeckServiceRuntimeOperation::conflictRefresh, "/conflict-refresh"},
    {DeckServiceRuntimeOperation::recentHistory, "/recent-history"},
    {DeckServiceRuntimeOperation::receipts, "/receipts"},
    {DeckServiceRuntimeOperation::image, "/image"},
    {DeckServiceRuntimeOperation::review, "/review"},
    {DeckServiceRuntimeOperation::history, "/history"},
    {DeckServiceRuntimeOperation::revert, "/revert"},
}};

template <class E, std::size_t N>
std::vector<E> allOf(const std::array<std::pair<E, const char*>, N>& table) {
    std::vector<E> out;
    for (const auto& [v, name] : table) out.push_back(v);
    return out;
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// 1 to max bytes, length tested before the NUL character.
bool bounded(std::string_view text, std::size_t max) {
    if (text.empty() || text.size() > max) return false;
    return !hasNul(text);
}

std::unexpected<DeckServiceFailure> refuse(DeckServiceFailure failure) {
    return std::unexpected(failure);
}

// Decodes one UTF-8 scalar at i; an invalid sequence answers nullopt.
std::optional<char32_t> nextScalar(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int length = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t c = length == 1 ? b0 : length == 2 ? (b0 & 0x1f) : length == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b >> 6) != 2) return std::nullopt;
        c = (c << 6) | (b & 0x3f);
    }
    i += length;
    return c;
}

bool isBlankScalar(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

bool exactObject(const Json& value, std::initializer_list<const char*> names) {
    if (!value.is_object()) return false;
    std::set<std::string> expected;
    for (const char* n : names) expected.insert(n);
    return keysOf(value) == expected;
}

std::optional<std::string> exactString(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

const std::vector<DeckTransport>& allDeckTransports() {
    static const auto all = allOf(kTransports);
    return all;
}
std::string toString(DeckTransport transport) { return nameOf(kTransports, transport); }
std::optional<DeckTransport> parseDeckTransport(std::string_view raw) {
    return lookup(kTransports, raw);
}

const std::vector<DeckServiceOperation>& allDeckServiceOperations() {
    static const auto all = allOf(kOperations);
    return all;
}
std::string toString(DeckServiceOperation operation) { return nameOf(kOperations, operation); }
std::optional<DeckServiceOperation> parseDeckServiceOperation(std::string_view raw) {
    return lookup(kOperations, raw);
}

const std::vector<DeckServiceRuntimeOperation>& allDeckServiceRuntimeOperations() {
    static const auto all = allOf(kRuntime);
    return all;
}
std::string toString(DeckServiceRuntimeOperation operation) { return nameOf(kRuntime, operation); }
std::optional<DeckServiceRuntimeOperation> parseDeckServiceRuntimeOperation(std::string_view raw) {
    return lookup(kRuntime, raw);
}

DeckServiceOperation serviceOperation(DeckServiceRuntimeOperation operation) {
    switch (operation) {
        case DeckServiceRuntimeOperation::sections: return DeckServiceOperation::sections;
        case DeckServiceRuntimeOperation::conflictRefresh: return DeckServiceOperation::conflictRefresh;
        case DeckServiceRuntimeOperation::recentHistory: return DeckServiceOperation::recentHistoryState;
        case DeckServiceRuntimeOperation::receipts: return DeckServiceOperation::receiptSnapshot;
        case DeckServiceRuntimeOperation::image: return DeckServiceOperation::image;
        case DeckServiceRuntimeOperation::review: return DeckServiceOperation::review;
        case DeckServiceRuntimeOperation::history: return DeckServiceOperation::history;
        case DeckServiceRuntimeOperation::revert: return DeckServiceOperation::slideRevert;
    }
    return DeckServiceOperation::sections;
}

std::optional<DeckServiceRuntimeOperation> runtimeOperation(DeckServiceOperation operation) {
    for (auto runtime : allDeckServiceRuntimeOperations()) {
        if (serviceOperation(runtime) == operation) return runtime;
    }
    return std::nullopt;
}

bool DeckServiceLimits::isReviewBlank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto scalar = nextScalar(text, i);
        if (!scalar || !isBlankScalar(*scalar)) return false;
    }
    return true;
}

bool DeckServiceValidation::validIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 256) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

DeckServiceCall DeckServiceCall::conflictRefresh(std::string slideID,
                                                 std::optional<std::string> language,
                                                 bool editEntry) {
    DeckServiceCall call;
    call.operation = DeckServiceOperation::conflictRefresh;
    call.slideID = std::move(slideID);
    call.language = std::move(language);
    call.editEntry = editEntry;
    return call;
}
DeckServiceCall DeckServiceCall::image(std::string name, std::string dataURL, std::string slideID,
                                       std::string sectionToken, std::string sectionHTML,
                                       std::string interactionID) {
    DeckServiceCall call;
    call.operation = DeckServiceOperation::image;
    call.slideID = std::move(slideID);
    call.name = std::move(name);
    call.dataURL = std::move(dataURL);
    call.sectionToken = std::move(sectionToken);
    call.sectionHTML = std::move(sectionHTML);
    call.interactionID = std::move(interactionID);
    return call;
}
DeckServiceCall DeckServiceCall::review(std::string md) {
    DeckServiceCall call;
    call.operation = DeckServiceOperation::review;
    call.md = std::move(md);
    return call;
}
DeckServiceCall DeckServiceCall::history(std::string slideID) {
    DeckServiceCall call;
    call.operation = DeckServiceOperation::history;
    call.slideID = std::move(slideID);
    return call;
}
DeckServiceCall DeckServiceCall::slideRevert(std::string slideID, std::string commit,
                                             std::string sectionToken, std::string interactionID) {
    DeckServiceCall call;
    call.operation = DeckServiceOperation::slideRevert;
    call.slideID = std::move(slideID);
    call.sectionToken = std::move(sectionToken);
    call.interactionID = std::move(interactionID);
    call.commit = std::move(commit);
    return call;
}
DeckServiceCall DeckServiceCall::gitConfig(bool enabled) {
    DeckServiceCall call;
    call.operation = DeckServiceOperation::gitConfig;
    call.enabled = enabled;
    return call;
}
DeckServiceCall DeckServiceCall::gitUse(bool enabled) {
    DeckServiceCall call;
    call.operation = DeckServiceOperation::gitUse;
    call.enabled = enabled;
    return call;
}
DeckServiceCall DeckServiceCall::gitCommit(std::string message) {
    DeckServiceCall call;
    call.operation = DeckServiceOperation::gitCommit;
    call.message = std::move(message);
    return call;
}
DeckServiceCall DeckServiceCall::wholeDeckRevert(std::string commit) {
    DeckServiceCall call;
    call.operation = DeckServiceOperation::wholeDeckRevert;
    call.commit = std::move(commit);
    return call;
}

std::expected<void, DeckServiceFailure> DeckServiceCall::validate() const {
    constexpr auto invalid = DeckServiceFailure::invalidPayload;
    switch (operation) {
        case DeckServiceOperation::conflictRefresh:
            if (!bounded(slideID, 1024)) return refuse(invalid);
            if (!language) return editEntry ? refuse(invalid) : std::expected<void, DeckServiceFailure>();
            if (!editEntry || !DeckServiceValidation::validIdentifier(*language) ||
                language->size() > 128) {
                return refuse(invalid);
            }
            return {};
        case DeckServiceOperation::image:
            if (!bounded(name, 1024)) return refuse(invalid);
            if (dataURL.empty() || hasNul(dataURL) || !dataURL.starts_with("data:")) {
                return refuse(invalid);
            }
            if (dataURL.size() > static_cast<std::size_t>(DeckServiceLimits::imageDataURLBytes)) {
                return refuse(DeckServiceFailure::imagePayloadTooLarge);
            }
            if (!bounded(slideID, 1024) || !bounded(sectionToken, 1024) ||
                !bounded(sectionHTML, 64 * platform::kMiB) ||
                !DeckServiceValidation::validIdentifier(interactionID)) {
                return refuse(invalid);
            }
            return {};
        case DeckServiceOperation::review:
            if (hasNul(md)) return refuse(invalid);
            if (md.size() > static_cast<std::size_t>(DeckServiceLimits::reviewUTF8Bytes)) {
                return refuse(DeckServiceFailure::reviewPayloadTooLarge);
            }
            return {};
        case DeckServiceOperation::history:
            return bounded(slideID, 1024) ? std::expected<void, DeckServiceFailure>() : refuse(invalid);
        case DeckServiceOperation::slideRevert:
            if (!bounded(slideID, 1024) || !bounded(commit, 1024) ||
                !bounded(sectionToken, 1024) ||
                !DeckServiceValidation::validIdentifier(interactionID)) {
                return refuse(invalid);
            }
            return {};
        case DeckServiceOperation::gitCommit:
            return bounded(message, 16'384) ? std::expected<void, DeckServiceFailure>() : refuse(invalid);
        case DeckServiceOperation::wholeDeckRevert:
            return bounded(commit, 1024) ? std::expected<void, DeckServiceFailure>() : refuse(invalid);
        default:
            return {};
    }
}

Json DeckServiceCall::toJSON() const {
    Json fields = Json::object();
    switch (operation) {
        case DeckServiceOperation::conflictRefresh:
            fields["slideID"] = slideID;
            if (language) fields["language"] = *language;
            fields["editEntry"] = editEntry;
            break;
        case DeckServiceOperation::image:
            fields = {{"name", name}, {"dataURL", dataURL}, {"slideID", slideID},
                      {"sectionToken", sectionToken}, {"sectionHTML", sectionHTML},
                      {"interactionID", interactionID}};
            break;
        case DeckServiceOperation::review: fields["md"] = md; break;
        case DeckServiceOperation::history: fields["slideID"] = slideID; break;
        case DeckServiceOperation::slideRevert:
            fields = {{"slideID", slideID}, {"commit", commit}, {"sectionToken", sectionToken},
                      {"interactionID", interactionID}};
            break;
        case DeckServiceOperation::gitConfig:
        case DeckServiceOperation::gitUse: fields["enabled"] = enabled; break;
        case DeckServiceOperation::gitCommit: fields["message"] = message; break;
        case DeckServiceOperation::wholeDeckRevert: fields["commit"] = commit; break;
        default: break;
    }
    return Json{{toString(operation), fields}};
}

std::expected<DeckServiceCall, DeckServiceDecodeError> DeckServiceCall::fromJSON(const Json& json) {
    if (!json.is_object()) return std::unexpected(DeckServiceDecodeError{"Expected an object."});
    std::optional<DeckServiceOperation> found;
    int named = 0;
    for (const auto& [key, value] : json.items()) {
        if (auto op = parseDeckServiceOperation(key)) {
            found = op;
            ++named;
        }
    }
    if (named != 1) return std::unexpected(DeckServiceDecodeError{kInvalidNumberOfKeys});
    const Json& fields = json.at(toString(*found));
    if (!fields.is_object()) {
        return std::unexpected(DeckServiceDecodeError{"Expected an object for " + toString(*found) + "."});
    }
    std::optional<DeckServiceDecodeError> error;
    auto text = [&](const char* key) -> std::string {
        auto value = exactString(fields, key);
        if (!value && !error) error = DeckServiceDecodeError{std::string("Expected a string for ") + key + "."};
        return value.value_or("");
    };
    auto flag = [&](const char* key) -> bool {
        auto value = platform::boolMember(fields, key);
        if (!value && !error) error = DeckServiceDecodeError{std::string("Expected a Boolean for ") + key + "."};
        return value.value_or(false);
    };
    DeckServiceCall call = of(*found);
    switch (*found) {
        case DeckServiceOperation::conflictRefresh: {
            call.slideID = text("slideID");
            const auto lang = fields.find("language");
            if (lang != fields.end() && !lang->is_null()) {
                if (!lang->is_string()) {
                    error = DeckServiceDecodeError{"Expected a string for language."};
                } else {
                    call.language = lang->get<std::string>();
                }
            }
            call.editEntry = flag("editEntry");
            break;
        }
        case DeckServiceOperation::image:
            call.name = text("name");
            call.dataURL = text("dataURL");
            call.slideID = text("slideID");
            call.sectionToken = text("sectionToken");
            call.sectionHTML = text("sectionHTML");
            call.interactionID = text("interactionID");
            break;
        case DeckServiceOperation::review: call.md = text("md"); break;
        case DeckServiceOperation::history: call.slideID = text("slideID"); break;
        case DeckServiceOperation::slideRevert:
            call.slideID = text("slideID");
            call.commit = text("commit");
            call.sectionToken = text("sectionToken");
            call.interactionID = text("interactionID");
            break;
        case DeckServiceOperation::gitConfig:
        case DeckServiceOperation::gitUse: call.enabled = flag("enabled"); break;
        case DeckServiceOperation::gitCommit: call.message = text("message"); break;
        case DeckServiceOperation::wholeDeckRevert: call.commit = text("commit"); break;
        default: break;
    }
    if (error) return std::unexpected(*error);
    return call;
}

std::expected<std::string, DeckServiceFailure> DeckServiceCall::runtimeBodyJSON() const {
    Json body;
    switch (operation) {
        case DeckServiceOperation::sections:
        case DeckServiceOperation::recentHistoryState:
        case DeckServiceOperation::receiptSnapshot: body = nullptr; break;
        case DeckServiceOperation::conflictRefresh:
            if (language && editEntry) {
                body = {{"id", slideID}, {"intent", "edit-entry"}, {"language", *language}};
            } else {
                body = {{"id", slideID}};
            }
            break;
        case DeckServiceOperation::image:
            body = {{"dataURL", dataURL}, {"gesture", "image"}, {"html", sectionHTML},
                    {"id", slideID}, {"interactionID", interactionID}, {"name", name},
                    {"token", sectionToken}};
            break;
        case DeckServiceOperation::review: body = {{"md", md}}; break;
        case DeckServiceOperation::history: body = {{"id", slideID}}; break;
        case DeckServiceOperation::slideRevert:
            body = {{"commit", commit}, {"gesture", "restore"}, {"id", slideID},
                    {"interactionID", interactionID}, {"token", sectionToken}};
            break;
        default: return refuse(DeckServiceFailure::invalidPayload);
    }
    auto text = platform::writeJson(body);
    if (!text) return refuse(DeckServiceFailure::invalidPayload);
    return *text;
}

std::expected<DeckServiceCall, DeckServiceFailure> DeckServiceCall::from(
    DeckServiceRuntimeOperation runtime, std::string_view bodyJSON) {
    constexpr auto invalid = DeckServiceFailure::invalidPayload;
    auto parsed = platform::parseJson(bodyJSON);
    if (!parsed) return refuse(invalid);
    const Json& value = *parsed;
    DeckServiceCall call;
    switch (runtime) {
        case DeckServiceRuntimeOperation::sections:
        case DeckServiceRuntimeOperation::recentHistory:
        case DeckServiceRuntimeOperation::receipts:
            if (!value.is_null()) return refuse(invalid);
            call = of(serviceOperation(runtime));
            break;
        case DeckServiceRuntimeOperation::conflictRefresh: {
            if (exactObject(value, {"id"})) {
                auto id = exactString(value, "id");
                if (!id) return refuse(invalid);
                call = conflictRefresh(*id, std::nullopt, false);
                break;
            }
            if (!exactObject(value, {"id", "language", "intent"})) return refuse(invalid);
            auto id = exactString(value, "id");
            auto language = exactString(value, "language");
            auto intent = exactString(value, "intent");
            if (!id || !language || !intent || *intent != "edit-entry") return refuse(invalid);
            call = conflictRefresh(*id, *language, true);
            break;
        }
        case DeckServiceRuntimeOperation::image: {
            if (!exactObject(value, {"gesture", "interactionID", "id", "token", "html", "name",
                                     "dataURL"})) {
                return refuse(invalid);
            }
            auto gesture = exactString(value, "gesture");
            auto interaction = exactString(value, "interactionID");
            auto id = exactString(value, "id");
            auto token = exactString(value, "token");
            auto html = exactString(value, "html");
            auto name = exactString(value, "name");
            auto dataURL = exactString(value, "dataURL");
            if (!gesture || !interaction || !id || !token || !html || !name || !dataURL ||
                *gesture != "image") {
                return refuse(invalid);
            }
            call = image(*name, *dataURL, *id, *token, *html, *interaction);
            break;
        }
        case DeckServiceRuntimeOperation::review: {
            if (!exactObject(value, {"md"})) return refuse(invalid);
            auto md = exactString(value, "md");
            if (!md) return refuse(invalid);
            call = review(*md);
            break;
        }
        case DeckServiceRuntimeOperation::history: {
            if (!exactObject(value, {"id"})) return refuse(invalid);
            auto id = exactString(value, "id");
            if (!id) return refuse(invalid);
            call = history(*id);
            break;
        }
        case DeckServiceRuntimeOperation::revert: {
            if (!exactObject(value, {"gesture", "interactionID", "id", "token", "commit"})) {
                return refuse(invalid);
            }
            auto gesture = exactString(value, "gesture");
            auto interaction = exactString(value, "interactionID");
            auto id = exactString(value, "id");
            auto token = exactString(value, "token");
            auto commit = exactString(value, "commit");
            if (!gesture || !interaction || !id || !token || !commit || *gesture != "restore") {
                return refuse(invalid);
            }
            call = slideRevert(*id, *commit, *token, *interaction);
            break;
        }
    }
    if (auto valid = call.validate(); !valid) return refuse(valid.error());
    if (call.operation != serviceOperation(runtime)) return refuse(invalid);
    return call;
}

std::expected<DeckServiceCall, DeckServiceFailure> DeckServiceCall::nativeCompoundWriterCall(
    std::string_view rawOperation, std::string_view bodyJSON) {
    if (rawOperation == "/image") return from(DeckServiceRuntimeOperation::image, bodyJSON);
    if (rawOperation == "/revert") return from(DeckServiceRuntimeOperation::revert, bodyJSON);
    return refuse(DeckServiceFailure::invalidPayload);
}

}  // namespace dudodozo

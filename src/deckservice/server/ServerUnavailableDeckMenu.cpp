#include "deckservice/server/ServerUnavailableDeckMenu.h"

#include <algorithm>
#include <set>

#include "deckservice/server/DeckRoute.h"
#include "platform/Bytes.h"
#include "platform/Json.h"
#include "platform/Text.h"

namespace dudodozo {

const ServerUnavailableDeckMenu ServerUnavailableDeckMenu::empty{{}, false};
const ServerUnavailableDeckMenu ServerUnavailableDeckMenu::invalid{{}, true};

const std::array<std::string_view, 5> ServerUnavailableDeckMenu::messages = {
    "This folder contains corvantis private data and cannot be opened as a deck. Choose a "
    "different deck folder.",
    "This deck has no slide file. Check that its deck HTML file is still in the deck folder, then "
    "reload.",
    "This deck folder is missing. Reconnect its drive or restore the folder to its registered "
    "location, then reload.",
    "This deck contains text corvantis cannot read. Ask your agent to save the slide file as "
    "UTF-8, then reload.",
    "corvantis could not safely open this deck. Check that its folder and slide file are "
    "accessible, then reload.",
};

namespace {

constexpr std::size_t kMaximumBody = platform::kMiB;
constexpr std::size_t kMaximumEntries = 128;
constexpr std::size_t kMaximumSlugBytes = 255;
constexpr std::size_t kMaximumMessageBytes = 320;

bool isBidiFormatting(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isShowableSlug(const std::string& slug) {
    if (slug.size() > kMaximumSlugBytes || !DeckRoute::encodedSegment(slug)) return false;
    if (slug.find('<') != std::string::npos || slug.find('>') != std::string::npos) return false;
    for (char32_t c : platform::Text::toScalars(slug))
        if (isBidiFormatting(c)) return false;
    return true;
}

std::string menuMessage(std::string message) {
    const std::string reload = "then reload.";
    const std::string refresh = "then choose Refresh Decks.";
    for (auto at = message.find(reload); at != std::string::npos;
         at = message.find(reload, at + refresh.size()))
        message.replace(at, reload.size(), refresh);
    if (message.find("Refresh Decks") == std::string::npos)
        message += " Then choose Refresh Decks.";
    return message;
}

std::optional<ServerUnavailableDeckMenu::Row> rowOf(const std::string& slug,
                                                    const platform::Json& value,
                                                    const std::set<std::string>& available) {
    if (!isShowableSlug(slug) || available.contains(slug) || !value.is_object())
        return std::nullopt;
    const std::set<std::string> names{"ok", "error", "status", "userMessage"};
    std::set<std::string> seen;
    for (const auto& [name, member] : value.items())
        seen.insert(name);
    if (seen != names) return std::nullopt;
    if (platform::boolMember(value, "ok") != false || !value.at("error").is_string())
        return std::nullopt;
    auto status = platform::int64Member(value, "status");
    if (!status || *status < 400 || *status > 599) return std::nullopt;
    auto message = platform::stringMember(value, "userMessage");
    if (!message || message->size() > kMaximumMessageBytes) return std::nullopt;
    const auto& accepted = ServerUnavailableDeckMenu::messages;
    if (std::find(accepted.begin(), accepted.end(), *message) == accepted.end())
        return std::nullopt;
    return ServerUnavailableDeckMenu::Row{slug, *status, menuMessage(*message)};
}

}  // namespace

ServerUnavailableDeckMenu ServerUnavailableDeckMenu::decode(
    const std::optional<platform::Bytes>& data, const std::vector<std::string>& availableDecks) {
    if (!data || data->size() > kMaximumBody) return invalid;
    auto reply = platform::parseJson(*data);
    if (!reply || !reply->is_object()) return invalid;
    if (!reply->contains("unavailableDecks")) return empty;
    const platform::Json& report = reply->at("unavailableDecks");
    if (!report.is_object() || report.size() > kMaximumEntries) return invalid;
    if (report.empty()) return empty;
    const std::set<std::string> available(availableDecks.begin(), availableDecks.end());
    ServerUnavailableDeckMenu menu;
    // The object's members come in ascending byte order of slug.
    for (const auto& [slug, value] : report.items()) {
        auto row = rowOf(slug, value, available);
        if (!row) return invalid;
        menu.rows.push_back(std::move(*row));
    }
    return menu;
}

}  // namespace dudodozo

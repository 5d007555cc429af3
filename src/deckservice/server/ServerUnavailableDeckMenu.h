// ServerUnavailableDeckMenu: the decks the local deck server knows but cannot serve, checked and
// turned into rows for the deck list. A report that fails any check is discarded whole (invalid),
// so that nothing the server sent reaches a menu unchecked.
//
// A plain value: safe to copy and share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"

namespace dudodozo {

struct ServerUnavailableDeckMenu {
    struct Row {
        std::string slug;
        std::int64_t status = 0;  // 400 to 599
        std::string message;      // the server's message, ending with "Refresh Decks" advice
        bool operator==(const Row&) const = default;
    };

    // Ascending slug.
    std::vector<Row> rows;
    // The server's report failed a check and was discarded.
    bool needsRefresh = false;

    bool operator==(const ServerUnavailableDeckMenu&) const = default;

    static const ServerUnavailableDeckMenu empty;
    static const ServerUnavailableDeckMenu invalid;

    // The only messages a row may carry, exactly as the server sends them.
    static const std::array<std::string_view, 5> messages;

    // The menu a /ping reply reports, given the slugs the server serves. Never fails: no body, a
    // body over 1 MiB, or any failed check gives invalid; no report gives empty.
    static ServerUnavailableDeckMenu decode(const std::optional<platform::Bytes>& data,
                                            const std::vector<std::string>& availableDecks);
};

}  // namespace dudodozo

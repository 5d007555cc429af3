// DeckRealmTicket: the identity of one page realm of an open deck as the realm authority hands it
// out: its generation, the epoch of the deck context it belongs to, and the native token the page
// must echo. A plain value, compared field by field.
#pragma once

#include <cstdint>
#include <string>

namespace dudodozo {

struct DeckRealmTicket {
    std::int64_t generation = 0;
    std::int64_t contextEpoch = 0;
    std::string nativeToken;
    bool operator==(const DeckRealmTicket&) const = default;
};

}  // namespace dudodozo

// A well-formed deck context for tests of the deck service protocol and the page channel.
#pragma once

#include <string>

#include "model/DeckContext.h"

namespace dudodozo::testing {

inline DeckContext deckContext(std::int64_t epoch = 3, std::string slug = "demo") {
    DeckContext context;
    context.epoch = epoch;
    context.slug = std::move(slug);
    context.registeredPath = "/home/u/Decks/" + context.slug;
    context.canonicalRoot = context.registeredPath;
    context.canonicalPathSHA256 = std::string(64, 'a');
    context.kitRoot = "/home/u/dudodozo";
    context.release = {4, "release-4", std::string(64, 'b'), std::string(64, 'c'), "1.0"};
    return context;
}

}  // namespace dudodozo::testing

// Fixtures of the deck runtime's suites: the toolkit's real deck runtime, loaded as the
// application loads it, and small decks. Header-only, so that every suite that links the store can
// use it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/JsContext.h"
#include "store/source/CoordinatorRuntime.h"
#include "support/TempDir.h"

namespace dudodozo::testing {

// The text of toolkit/template/deck-runtime.js, as the build ships it.
inline const std::string& deckRuntimeText() {
    static const std::string text =
        readText(std::filesystem::path(CORVANTIS_SOURCE_DIR) / "toolkit/template/deck-runtime.js");
    return text;
}

// A fresh context with the real runtime's pure block loaded and checked (loadContext).
inline std::shared_ptr<platform::JsContext> loadDeckRuntime() {
    auto context =
        CoordinatorCore::loadContext(platform::asBytes(deckRuntimeText()), "deck-runtime.js");
    if (!context) ADD_FAILURE() << "the toolkit runtime does not load: " << context.error();
    return context ? *context : nullptr;
}

// A small deck page holding the given slides, each with a numbered footer.
inline std::string deckWithSlides(const std::vector<std::string>& ids) {
    std::string deck = "<!doctype html>\n<html><head><title>Deck</title></head><body>\n";
    int n = 1;
    for (const auto& id : ids) {
        deck += "<section class=\"slide\" data-id=\"" + id + "\"><h1>" + id +
                "</h1><div class=\"foot\">Talk <span>" + std::to_string(n++) +
                "</span></div></section>\n";
    }
    return deck + "</body></html>\n";
}

}  // namespace dudodozo::testing

#include "store/RuntimeFixture.h"

#include <gtest/gtest.h>

#include "store/CoordinatorRuntime.h"
#include "support/TempDir.h"

namespace dudodozo::testing {

const std::string& deckRuntimeText() {
    static const std::string text =
        readText(std::filesystem::path(CORVANTIS_SOURCE_DIR) / "toolkit/template/deck-runtime.js");
    return text;
}

std::shared_ptr<platform::JsContext> loadDeckRuntime() {
    auto context =
        CoordinatorCore::loadContext(platform::asBytes(deckRuntimeText()), "deck-runtime.js");
    if (!context) ADD_FAILURE() << "the toolkit runtime does not load: " << context.error();
    return context ? *context : nullptr;
}

std::string deckWithSlides(const std::vector<std::string>& ids) {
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

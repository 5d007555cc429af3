// Fixtures of the store suites: the toolkit's real deck runtime and small decks written to disk.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/JsContext.h"

namespace dudodozo::testing {

// The text of toolkit/template/deck-runtime.js, as the build ships it.
const std::string& deckRuntimeText();

// A fresh context with the real runtime's pure block loaded and checked (loadContext).
std::shared_ptr<platform::JsContext> loadDeckRuntime();

// A small deck page holding the given slides, each "<section class="slide" data-id="ID">…".
std::string deckWithSlides(const std::vector<std::string>& ids);

}  // namespace dudodozo::testing

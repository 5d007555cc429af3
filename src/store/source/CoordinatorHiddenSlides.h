// The hidden-slide list hidden-slides.js ("window.DECK_HIDDEN = ['intro', 4];"), read natively by
// a strict, conservative parser: only a plain list of slide ids (string literals) and slide
// numbers (positive integer literals) is accepted, and anything it cannot read with certainty is
// refused (nothing). The native side never evaluates the script.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dudodozo::CoordinatorCore {

// The hidden ids, in the order of currentOrder, each once: empty without text or for blank text;
// nothing when the text cannot be read with certainty. Numbers name slides by 1-based position;
// 0 and numbers beyond the deck are ignored; an id not in currentOrder refuses the list.
std::optional<std::vector<std::string>> unifiedProjectionHiddenIDs(
    const std::optional<std::string>& text, const std::vector<std::string>& currentOrder);

// The new text of hidden-slides.js that keeps the currently hidden slides hidden under
// restoredOrder; nothing when the current text needs no change or cannot be read.
std::optional<std::string> keptHiddenSidecar(const std::optional<std::string>& text,
                                             const std::vector<std::string>& currentOrder,
                                             const std::vector<std::string>& restoredOrder);

}  // namespace dudodozo::CoordinatorCore

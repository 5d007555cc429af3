// DeckPortableSourcePolicy: which deck-relative paths are safe in a portable deck, which are
// presenter-notes files and which are agent-instruction files. Pure predicates over "/"-separated
// relative paths; safe from any thread.
#pragma once

#include <string_view>

namespace dudodozo {

struct DeckPortableSourcePolicy {
    // Non-empty; not beginning with "/"; no backslash or NUL; every "/"-component non-empty, not
    // beginning with "." (so no ".", ".." or hidden names), under 256 UTF-8 bytes and free of
    // characters below U+0020; the whole path at most 4096 bytes.
    static bool isSafePath(std::string_view path);
    // The last non-empty component, lower-cased, is an agent instruction file ("claude.md",
    // "claude.local.md", "agents.md", "agents.override.md", "gemini.md", "skill.md").
    static bool isAgentInstructionPath(std::string_view path);
    // A safe path outside "assets/", no agent instruction file, whose lower-cased last component
    // ends in ".md" or ".markdown" and is none of "design.md", "review.md", "deck-intent.md", and
    // none of whose lower-cased components is "rounds", "node_modules" or "__pycache__".
    static bool isNotePath(std::string_view path);
};

}  // namespace dudodozo

#include "store/deck/DeckPortableSourcePolicy.h"

#include <string>
#include <vector>

namespace dudodozo {
namespace {

constexpr std::size_t kMaximumPathBytes = 4096;
constexpr std::size_t kMaximumComponentBytes = 255;

// Splits at "/", keeping empty pieces.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view lastNonEmptyComponent(std::string_view path) {
    auto parts = components(path);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!it->empty()) return *it;
    }
    return {};
}

}  // namespace

bool DeckPortableSourcePolicy::isSafePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.size() > kMaximumPathBytes) return false;
    for (std::string_view part : components(path)) {
        if (part.empty() || part.front() == '.' || part.size() > kMaximumComponentBytes) {
            return false;
        }
        for (char c : part) {
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
        }
    }
    return true;
}

bool DeckPortableSourcePolicy::isAgentInstructionPath(std::string_view path) {
    const std::string last = lower(lastNonEmptyComponent(path));
    for (const char* name : {"claude.md", "claude.local.md", "agents.md", "agents.override.md",
                             "gemini.md", "skill.md"}) {
        if (last == name) return true;
    }
    return false;
}

bool DeckPortableSourcePolicy::isNotePath(std::string_view path) {
    if (!isSafePath(path) || path.starts_with("assets/") || isAgentInstructionPath(path)) {
        return false;
    }
    auto parts = components(path);
    const std::string last = lower(parts.back());
    if (!last.ends_with(".md") && !last.ends_with(".markdown")) return false;
    if (last == "design.md" || last == "review.md" || last == "deck-intent.md") return false;
    for (std::string_view part : parts) {
        const std::string l = lower(part);
        if (l == "rounds" || l == "node_modules" || l == "__pycache__") return false;
    }
    return true;
}

}  // namespace dudodozo

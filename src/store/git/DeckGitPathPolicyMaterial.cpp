// DeckGitPathPolicy: which deck-relative paths are the deck's material and which are the store's
// own working files.
#include <algorithm>
#include <set>

#include "platform/Regex.h"
#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo {
namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

constexpr const char* kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

std::vector<std::string> buildPatterns() {
    const std::string u = kUUID;
    return {
        R"(^\.dudodozo-publication\.lock$)",
        R"(^\.dudodozo/(?:feedback(?:-editable)?|private-marks|agent-rounds)\.json$)",
        R"(^\.dudodozo/feedback-archive/r-)" + u + R"((?:\.2)?\.json$)",
        R"(^\.dudodozo/sent/r-)" + u + R"(/[^\x00]+$)",
        R"(^feedback/(?:open|done)\.md$)",
        R"(^\.dudodozo-receipt-stage-)" + u + "$",
        R"(^(?:.*/)?\.dudodozo-mutation-stage-)" + u + "-" + u +
            R"(-[0-9]{6}-[0-9a-f]{64}\.candidate$)",
        R"(^\.dudodozo-mutation-wal-stage-)" + u + "-" + u + "-" + u + R"(\.json$)",
        R"(^\.dudodozo-operations/)" + u +
            R"((?:\.handoff-(?:source|derived|residual|retiring))?$)",
        R"(^\.dudodozo-tombstones/)" + u + R"(/[0-9]{6}-[0-9a-f]{64}\.deleted$)",
        R"(^\.dudodozo-history-pending/)" + u + R"(\.json$)",
        R"(^\.dudodozo-history-archived/)" + u + R"(\.json$)",
        R"(^\.dudodozo-history-transaction\.json(?:\.tmp-write)?$)",
        R"(^\.dudodozo-history-exchange/[0-9a-f]{32}/(?:(?:candidate|predecessor|directory)-[0-9]{6}-[0-9a-f]{64}|wal-[0-9]{6}\.json)$)",
        R"(^\.dudodozo-history-exchange/\.retired-[0-9a-f]{32}/(?:wal-[0-9]{6}\.json|\.dudodozo-history-retired-[0-9a-f]{32})$)",
        R"(^\.dudodozo-history-wal-stage-[0-9a-f]{32}$)",
        R"(^(?:.*/)?\.dudodozo-history-retired-[0-9a-f]{32}$)",
        R"(^\.dudodozo-export-)" + u +
            R"(-(?:html\.prepared\.html|render\.prepared\.html|artifact\.prepared\.(?:pdf|pptx))$)",
        R"(^(?:.*/)?\.dudodozo-export-prior-(?:[0-9a-f]{32}|)" + u + ")$",
        R"(^(?:.*/)?\.dudodozo-previous-)" + u + "$",
        R"(^(?:.*/)?\.[^/]+\.dudodozo-export-candidate-[0-9a-f]{32}$)",
    };
}

const std::vector<platform::Regex>& compiledPatterns() {
    static const std::vector<platform::Regex>* compiled = [] {
        auto* list = new std::vector<platform::Regex>;
        for (const std::string& pattern : DeckGitPathPolicy::operationalDeckMaterialPatterns()) {
            // The patterns are fixed text: a pattern that does not compile is a programming error.
            list->push_back(*platform::Regex::compile(pattern));
        }
        return list;
    }();
    return *compiled;
}

}  // namespace

const std::vector<std::string>& DeckGitPathPolicy::deckMaterialExtensions() {
    static const std::vector<std::string> extensions = {"html", "md", "js", "json", "css", "py"};
    return extensions;
}

const std::vector<std::string>& DeckGitPathPolicy::operationalDeckMaterialPatterns() {
    static const std::vector<std::string> patterns = buildPatterns();
    return patterns;
}

bool DeckGitPathPolicy::isOperationalDeckMaterial(const std::string& path) {
    for (const platform::Regex& pattern : compiledPatterns()) {
        auto found = pattern.firstMatch(path);
        if (found && *found) return true;
    }
    return false;
}

bool DeckGitPathPolicy::isDeckMaterial(const std::string& path) {
    if (isOperationalDeckMaterial(path)) return false;
    if (path == ".gitignore" || path.starts_with("assets/")) return true;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string extension = lowercased(path.substr(dot + 1));
    const auto& known = deckMaterialExtensions();
    return std::find(known.begin(), known.end(), extension) != known.end();
}

bool DeckGitPathPolicy::isAutoCheckInUntrackedMaterial(const std::string& path,
                                                       const std::string& selectedSource) {
    static const std::set<std::string> kNames = {"deck.config.json", "deck-langs.json",
                                                 "hidden-slides.js", "review.md"};
    static const std::set<std::string> kPictures = {"png", "jpg", "jpeg", "webp",
                                                    "gif", "svg", "avif", "heic"};
    static const platform::Regex* notes = new platform::Regex(
        *platform::Regex::compile(R"(^presenter-notes-[A-Za-z]{2}(?:-[A-Za-z]{2})?\.md$)"));

    if (isOperationalDeckMaterial(path)) return false;
    if (path == selectedSource || kNames.contains(path)) return true;
    auto isNotes = notes->firstMatch(path);
    if (isNotes && *isNotes) return true;
    if (!path.starts_with("assets/")) return false;

    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        components.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        if (components[i].empty() || components[i].front() == '.') return false;
    }
    const std::string& last = components.back();
    std::size_t dot = last.rfind('.');
    if (dot == std::string::npos) return false;
    return kPictures.contains(lowercased(last.substr(dot + 1)));
}

}  // namespace dudodozo

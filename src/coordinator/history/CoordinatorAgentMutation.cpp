#include "coordinator/history/CoordinatorAgentMutation.h"

#include <algorithm>
#include <mutex>

#include "platform/Text.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

namespace {

std::string textOrEmpty(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

struct Hooks {
    std::mutex lock;
    AgentSVGVerifier svg;
    LookOnlyWords lookOnly;
};

Hooks& hooks() {
    static Hooks instance;
    return instance;
}

}  // namespace

std::string agentMutationMarkup(const Json& value) {
    std::vector<std::string> pieces;
    if (value.is_object()) {
        const auto kind = platform::stringMember(value, "kind");
        for (const auto& [key, member] : value.items()) {  // keys in ascending order
            if (key == "html" || (key == "src" && kind == "place-overlay") ||
                (key == "css" && kind == "set-deck-style")) {
                pieces.push_back(textOrEmpty(member));
            } else {
                pieces.push_back(agentMutationMarkup(member));
            }
        }
    } else if (value.is_array()) {
        for (const auto& element : value)
            pieces.push_back(agentMutationMarkup(element));
    } else {
        return "";
    }
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += '\n';
        out += pieces[i];
    }
    return out;
}

bool agentChangeReorders(const Json& body) {
    if (platform::stringMember(body, "gesture") != "agent-mutation") return false;
    auto mutation = body.find("agentMutation");
    if (mutation == body.end() || !mutation->is_object() ||
        platform::stringMember(*mutation, "kind") != "change") {
        return false;
    }
    auto operations = mutation->find("operations");
    if (operations == mutation->end() || !operations->is_array() ||
        !std::all_of(operations->begin(), operations->end(),
                     [](const Json& op) { return op.is_object(); })) {
        return false;
    }
    return std::any_of(operations->begin(), operations->end(), [](const Json& op) {
        auto kind = platform::stringMember(op, "kind");
        return kind == "delete-slides" || kind == "move-slides";
    });
}

bool defaultAgentSVGCheck(platform::ByteView bytes) {
    const std::string text = platform::toString(bytes);
    if (!platform::Text::isValidUtf8(text)) return false;
    constexpr std::string_view opening =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"";
    if (!text.starts_with(opening) || text.find("<!") != std::string::npos) return false;
    const std::size_t first = text.find("<?");
    return first != std::string::npos && text.find("<?", first + 2) == std::string::npos;
}

AgentSVGVerifier agentSVGVerifier() {
    std::lock_guard hold(hooks().lock);
    if (hooks().svg) return hooks().svg;
    return defaultAgentSVGCheck;
}

void setAgentSVGVerifier(AgentSVGVerifier verifier) {
    std::lock_guard hold(hooks().lock);
    hooks().svg = std::move(verifier);
}

LookOnlyWords lookOnlyWords() {
    std::lock_guard hold(hooks().lock);
    return hooks().lookOnly;
}

void setLookOnlyWords(LookOnlyWords comparison) {
    std::lock_guard hold(hooks().lock);
    hooks().lookOnly = std::move(comparison);
}

}  // namespace dudodozo::CoordinatorCore

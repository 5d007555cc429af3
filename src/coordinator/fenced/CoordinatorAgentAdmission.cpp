#include "coordinator/fenced/CoordinatorAgentAdmission.h"

#include <algorithm>
#include <vector>

#include "coordinator/history/CoordinatorAgentMutation.h"
#include "platform/Base64.h"
#include "store/source/CoordinatorRefusals.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

namespace {

bool isListOfObjects(const Json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); });
}

CoordinatorResponse noteFields(const std::optional<std::string>& detail) {
    return refusal("agent-note-fields", 422, Json::object(), std::nullopt, std::nullopt, detail);
}

}  // namespace

std::optional<CoordinatorResponse> agentNoteFieldsRefusal(const Json& body,
                                                          const Json& languageTable) {
    auto mutation = body.find("agentMutation");
    if (mutation == body.end() || !mutation->is_object()) return std::nullopt;
    // 1. The operations.
    std::vector<Json> operations;
    if (platform::stringMember(*mutation, "kind") == "change") {
        auto listed = mutation->find("operations");
        if (listed != mutation->end() && isListOfObjects(*listed))
            operations.assign(listed->begin(), listed->end());
    } else {
        operations.push_back(*mutation);
    }
    // 2. The note writes.
    std::vector<Json> writes;
    for (const auto& op : operations) {
        if (auto notes = op.find("notes"); notes != op.end()) {
            if (!isListOfObjects(*notes)) return noteFields(std::nullopt);
            writes.insert(writes.end(), notes->begin(), notes->end());
        } else if (platform::stringMember(op, "kind") == "write-notes") {
            writes.push_back(op);
        }
    }
    // 3, 4. Each write's labels are the fields its language offers, each once.
    for (const auto& write : writes) {
        auto language = platform::stringMember(write, "language");
        if (!language || !languageTable.is_object() || !languageTable.contains(*language))
            return noteFields(std::nullopt);
        const Json& entry = languageTable.at(*language);
        auto fields = entry.is_object() ? entry.find("fields") : entry.end();
        auto lines = write.find("lines");
        if (!entry.is_object() || fields == entry.end() || !isListOfObjects(*fields) ||
            lines == write.end() || !isListOfObjects(*lines)) {
            return noteFields(std::nullopt);
        }
        std::set<std::string> allowed;
        for (const auto& field : *fields) {
            if (auto label = platform::stringMember(field, "label")) allowed.insert(*label);
        }
        std::set<std::string> seen;
        for (const auto& line : *lines) {
            auto label = platform::stringMember(line, "label");
            if (!label || !seen.insert(*label).second || !allowed.contains(*label)) {
                return noteFields(
                    "These speaker notes could not be saved. Ask the agent to read the notes again "
                    "and use the field labels shown there.");
            }
        }
    }
    return std::nullopt;
}

std::optional<CoordinatorResponse> lookOnlyRefusal(
    const Json& body, const DeckFiles& files, const std::map<std::string, std::string>& changed,
    const std::set<std::string>& deleted) {
    if (platform::stringMember(body, "gesture") != "agent-mutation") return std::nullopt;
    auto kept = body.find("wordsKept");
    if (kept == body.end() || *kept != true) return std::nullopt;
    std::map<std::string, std::string> before, after;
    for (const auto& [language, path] : files.noteFiles) {
        auto text = files.notes.find(language);
        const std::string old =
            text != files.notes.end() && text->second ? *text->second : std::string();
        before[language] = old;
        if (deleted.contains(path)) {
            after[language] = "";
        } else if (auto now = changed.find(path); now != changed.end()) {
            after[language] = now->second;
        } else {
            after[language] = old;
        }
    }
    auto compare = lookOnlyWords();
    if (!compare) {
        return refusal("look-only-unavailable", 409,
                       Json{{"agentDetail",
                             "corvantis could not check that this change keeps every word, so it "
                             "did not write it. Nothing was written."}},
                       std::nullopt, std::nullopt, std::nullopt);
    }
    auto deck = changed.find(files.deckFile);
    const auto words =
        compare(files.deck, deck != changed.end() ? deck->second : files.deck, before, after);
    if (words.empty()) return std::nullopt;
    std::string list;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, words.size()); ++i)
        list += (i ? ", " : "") + words[i];
    if (words.size() > 3) list += " and " + std::to_string(words.size() - 3) + " more";
    const std::vector<std::string> first(words.begin(),
                                         words.begin() + std::min<std::size_t>(20, words.size()));
    return refusal("look-only-words", 409,
                   Json{{"agentDetail", "This change alters words (" + list +
                                            "), and this chat changes the look only. Nothing was "
                                            "written."},
                        {"lookOnlyChanged", first}},
                   std::nullopt, std::nullopt, std::nullopt);
}

std::optional<std::string> agentAssetProblem(const Json& body,
                                             std::map<std::string, std::string>& names) {
    const Json& assets = body.at("agentAssets");
    if (!assets.is_object()) return "The attached images are unreadable.";
    for (const auto& [name, text] : assets.items()) {
        if (!text.is_string()) return "The attached images are unreadable.";
        names[name] = text.get<std::string>();
    }
    const std::string markup =
        agentMutationMarkup(body.contains("agentMutation") ? body.at("agentMutation") : Json());
    std::vector<std::string> unshown;
    for (const auto& [name, text] : names) {
        if (markup.find(name) == std::string::npos) unshown.push_back(name);
    }
    if (!unshown.empty()) {
        std::string joined;
        for (const auto& name : unshown)
            joined += (joined.empty() ? "" : ", ") + name;
        return "The picture " + joined +
               " is not shown by any slide in this change. Add the slide that shows it, or leave "
               "the picture out. Nothing was written.";
    }
    auto verifier = agentSVGVerifier();
    for (const auto& [name, text] : names) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!lower.ends_with(".svg")) continue;
        auto bytes = platform::base64::decodeStrict(text);
        if (!bytes || !verifier(*bytes)) {
            return "The SVG picture " + name +
                   " is not in the form corvantis checked. Nothing was written.";
        }
    }
    return std::nullopt;
}

}  // namespace dudodozo::CoordinatorCore

#include "store/source/CoordinatorDerivedOutputs.h"

#include "platform/Text.h"
#include "store/source/CoordinatorRuntime.h"

namespace dudodozo {

using platform::Json;

std::string CoordinatorNativeDerivedFailure::description() const {
    return "[" + code() + "] " + reason;
}

namespace CoordinatorCore {
namespace {

constexpr const char* kPipeline = R"JS((function(){try{
var f=JSON.parse(__DERIVE_FILES__),langs=JSON.parse(__DERIVE_LANGS__);
var rn=Dudodozo.renumber(f.deck),ids=Dudodozo.sectionsOf(rn.text),out={deck:rn.text};
Object.keys(langs).forEach(function(code){
if(code.charAt(0)==='_')return;
var md=f.notes[code];if(md===null||md===undefined)return;
var reordered=Dudodozo.reorderNotes(rn.text,md).text;out['notes:'+code]=reordered;
var parsed=Dudodozo.parseNotes(reordered,langs[code].fields);
out['notesjs:'+code]=Dudodozo.notesJS(code,langs[code],parsed,ids,true);});
var presented=Dudodozo.buildPresented(rn.text,f.hidden);
if(presented.err){var message='presented HTML refused: '+presented.err;
if(presented.slide)message+=' (slide '+presented.slide+')';if(presented.id)message+=' id='+presented.id;
return JSON.stringify({error:{code:'presented-'+presented.err,message:message}});}
out['deck-presented.html']=presented.text;return JSON.stringify({files:out,deck:rn.text});
}catch(e){return JSON.stringify({error:{code:'pipeline-eval',
message:(e!==null&&typeof e==='object'&&typeof e.message==='string')?e.message:String(e)}});}})())JS";

std::unexpected<DerivedFailure> failure(std::string code, std::string message) {
    return std::unexpected(DerivedFailure{std::move(code), std::move(message)});
}

std::optional<std::string> utf8(const platform::Bytes& bytes) {
    std::string text = platform::toString(bytes);
    if (!platform::Text::isValidUtf8(text)) return std::nullopt;
    return text;
}

}  // namespace

std::expected<DerivedPlan, DerivedFailure> derive(
    const std::string& deckFile, const std::string& deck, const std::optional<std::string>& hidden,
    const std::map<std::string, std::optional<std::string>>& notes,
    const std::map<std::string, std::string>& noteFiles, const Json& languageTable,
    const std::map<std::string, std::string>& sourceFiles, platform::JsContext& context) {
    auto override = [&](const std::string& path) -> const std::string* {
        auto found = sourceFiles.find(path);
        return found == sourceFiles.end() ? nullptr : &found->second;
    };
    Json inputs = Json::object();
    inputs["deck"] = override(deckFile) ? *override(deckFile) : deck;
    if (const std::string* h = override("hidden-slides.js"))
        inputs["hidden"] = *h;
    else
        inputs["hidden"] = hidden ? Json(*hidden) : Json(nullptr);
    inputs["notes"] = Json::object();
    for (const auto& [code, file] : noteFiles) {
        if (const std::string* text = override(file)) {
            inputs["notes"][code] = *text;
        } else if (auto given = notes.find(code); given != notes.end() && given->second) {
            inputs["notes"][code] = *given->second;
        } else {
            inputs["notes"][code] = nullptr;
        }
    }
    auto filesText = platform::writeCanonicalJson(inputs);
    auto langsText = platform::writeCanonicalJson(languageTable);
    if (!filesText || !langsText || !context.setGlobal("__DERIVE_FILES__", Json(*filesText)) ||
        !context.setGlobal("__DERIVE_LANGS__", Json(*langsText))) {
        return failure("pipeline-encoding", "could not encode derived inputs");
    }

    auto result = context.evaluate(kPipeline);
    std::optional<Json> parsed;
    if (result && result->isString()) {
        if (auto text = result->toString()) {
            if (auto json = platform::parseJson(*text); json && json->is_object())
                parsed = std::move(*json);
        }
    }
    if (!parsed) return failure("pipeline-eval", "derived runner did not return JSON");
    if (auto error = parsed->find("error"); error != parsed->end() && error->is_object()) {
        return failure(platform::stringMember(*error, "code").value_or("pipeline-failed"),
                       platform::stringMember(*error, "message").value_or("derived runner failed"));
    }
    auto files = parsed->find("files");
    auto renumbered = platform::stringMember(*parsed, "deck");
    if (files == parsed->end() || !files->is_object() || !renumbered) {
        return failure("pipeline-eval", "derived runner returned an incomplete plan");
    }
    DerivedPlan plan{{}, *renumbered};
    for (const auto& [key, value] : files->items()) {
        if (!value.is_string()) continue;
        const std::string& text = value.get_ref<const std::string&>();
        if (key == "deck") {
            plan.files[deckFile] = text;
        } else if (key == "deck-presented.html") {
            plan.files[key] = text;
        } else if (key.starts_with("notes:")) {
            if (auto file = noteFiles.find(key.substr(6)); file != noteFiles.end()) {
                plan.files[file->second] = text;
            }
        } else if (key.starts_with("notesjs:")) {
            plan.files["notes-" + key.substr(8) + ".js"] = text;
        }
    }
    if (!plan.files.contains(deckFile) || !plan.files.contains("deck-presented.html")) {
        return failure("pipeline-incomplete", "derived runner omitted a required output");
    }
    return plan;
}

std::expected<std::map<std::string, platform::Bytes>, CoordinatorNativeDerivedFailure>
planNativeDerived(const std::map<std::string, platform::Bytes>& sourceFiles,
                  const std::string& sourceFilename, platform::JsContext& context,
                  const Json& languageTable) {
    auto refused = [](std::string reason) {
        return std::unexpected(CoordinatorNativeDerivedFailure{std::move(reason)});
    };
    auto source = sourceFiles.find(sourceFilename);
    std::optional<std::string> deck;
    if (safeRelativePath(sourceFilename) && source != sourceFiles.end())
        deck = utf8(source->second);
    if (!deck) return refused("the release-owned deck source is missing or not UTF-8");

    std::map<std::string, std::string> noteFiles;
    std::map<std::string, std::optional<std::string>> notes;
    if (languageTable.is_object()) {
        for (const auto& [code, entry] : languageTable.items()) {
            if (code.starts_with("_")) continue;
            auto file = platform::stringMember(entry, "file");
            auto member = file ? sourceFiles.find(*file) : sourceFiles.end();
            auto text = member != sourceFiles.end() ? utf8(member->second) : std::nullopt;
            if (!entry.is_object() || !text) {
                return refused("release-owned notes are missing or not UTF-8 for " + code);
            }
            noteFiles[code] = *file;
            notes[code] = std::move(text);
        }
    }
    std::optional<std::string> hidden;
    if (auto h = sourceFiles.find("hidden-slides.js"); h != sourceFiles.end()) {
        hidden = utf8(h->second);
        if (!hidden) return refused("release-owned hidden state is not UTF-8");
    }
    std::map<std::string, std::string> overrides;
    for (const auto& [path, bytes] : sourceFiles) {
        if (auto text = utf8(bytes)) overrides[path] = std::move(*text);
    }
    auto plan =
        derive(sourceFilename, *deck, hidden, notes, noteFiles, languageTable, overrides, context);
    if (!plan) return refused("[" + plan.error().code + "] " + plan.error().message);

    std::map<std::string, platform::Bytes> files;
    for (const auto& [path, text] : plan->files)
        files[path] = platform::toBytes(text);
    files[sourceFilename] = source->second;
    if (auto h = sourceFiles.find("hidden-slides.js"); h != sourceFiles.end()) {
        files["hidden-slides.js"] = h->second;
    } else {
        files.erase("hidden-slides.js");
    }
    for (const auto& [code, file] : noteFiles) {
        auto member = sourceFiles.find(file);
        if (member == sourceFiles.end())
            return refused("release-owned notes disappeared during pure planning");
        files[file] = member->second;
    }
    return files;
}

}  // namespace CoordinatorCore
}  // namespace dudodozo

#include "coordinator/CoordinatorUnifiedInputs.h"

#include <algorithm>
#include <set>

#include "coordinator/unified/DeckWriterProjection.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "store/source/CoordinatorHiddenSlides.h"
#include "store/source/CoordinatorNativeFingerprint.h"
#include "store/source/CoordinatorRefusals.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using platform::Text;

namespace {

std::optional<std::string> utf8(const platform::Bytes& bytes) {
    std::string text = platform::toString(bytes);
    if (!Text::isValidUtf8(text)) return std::nullopt;
    return text;
}

const std::string* notesLanguageOf(const DeckFiles& files, const std::string& path) {
    for (const auto& [code, file] : files.noteFiles) {
        if (file == path) return &code;
    }
    return nullptr;
}

std::optional<std::string> evaluatedString(platform::JsContext& context, std::string_view script) {
    auto value = context.evaluate(script);
    if (!value || !value->isString()) return std::nullopt;
    auto text = value->toString();
    if (!text) return std::nullopt;
    return *text;
}

}  // namespace

// ---- deriveUnified --------------------------------------------------------------------------

std::optional<UnifiedDerivation> deriveUnified(
    const DeckFiles& files, const std::map<std::string, DeckUnifiedHistoryAuthoredState>& surgery,
    platform::JsContext& context,
    const std::optional<std::pair<std::optional<DerivedPlan>, std::optional<DerivedFailure>>>&
        precomputed) {
    auto failedWith = [](const DerivedFailure& failure,
                         std::string deck) -> std::optional<UnifiedDerivation> {
        auto record = DeckContentWALDerivedFailure::make(
            DeckContentWALDerivedFailureCode::derivationFailed, failure.message);
        if (!record) return std::nullopt;
        return UnifiedDerivation{{std::nullopt, std::move(*record)}, std::move(deck), failure};
    };
    auto succeeded = [](const DerivedPlan& plan) {
        std::map<std::string, DeckUnifiedHistoryAuthoredState> states;
        for (const auto& [path, text] : plan.files)
            states[path] = DeckUnifiedHistoryAuthoredState::file(platform::toBytes(text));
        return states;
    };
    auto surgeryDeck = [&]() -> std::string {
        auto found = surgery.find(files.deckFile);
        if (found != surgery.end() && found->second.bytes) {
            if (auto text = utf8(*found->second.bytes)) return *text;
        }
        return files.deck;
    };
    const DerivedFailure defaultFailure{"pipeline-failed", "derived planning failed"};

    if (precomputed) {
        if (precomputed->first) {
            return UnifiedDerivation{{succeeded(*precomputed->first), std::nullopt},
                                     precomputed->first->deck,
                                     std::nullopt};
        }
        return failedWith(precomputed->second.value_or(defaultFailure), surgeryDeck());
    }

    std::string deck = files.deck;
    std::optional<std::string> hidden = files.hidden;
    std::map<std::string, std::optional<std::string>> notes = files.notes;
    auto deckState = surgery.find(files.deckFile);
    if (deckState != surgery.end()) {
        if (!deckState->second.bytes) return std::nullopt;
        auto text = utf8(*deckState->second.bytes);
        if (!text) return std::nullopt;
        deck = std::move(*text);
    }
    for (const auto& [path, state] : surgery) {
        if (path == files.deckFile) continue;
        if (path == "hidden-slides.js") {
            if (!state.bytes) {
                hidden.reset();
            } else if (auto text = utf8(*state.bytes)) {
                hidden = std::move(*text);
            } else {
                return std::nullopt;
            }
        } else if (const std::string* code = notesLanguageOf(files, path)) {
            if (!state.bytes) {
                notes[*code] = std::nullopt;
            } else if (auto text = utf8(*state.bytes)) {
                notes[*code] = std::move(*text);
            } else {
                return std::nullopt;
            }
        }
    }
    auto plan = derive(files.deckFile, deck, hidden, notes, files.noteFiles, files.languageTable,
                       {}, context);
    if (!plan) return failedWith(plan.error(), deck);
    auto states = succeeded(*plan);
    for (const auto& [code, file] : files.noteFiles) {
        auto text = notes.find(code);
        if (text == notes.end() || !text->second) {
            states[file] = DeckUnifiedHistoryAuthoredState::absent();
            states["notes-" + code + ".js"] = DeckUnifiedHistoryAuthoredState::absent();
        }
    }
    return UnifiedDerivation{{std::move(states), std::nullopt}, plan->deck, std::nullopt};
}

// ---- Section index --------------------------------------------------------------------------

std::optional<UnifiedProjectionSectionIndex> unifiedProjectionSectionIndex(
    const std::string& deck, platform::JsContext& context) {
    struct Removal {
        platform::JsContext& context;
        ~Removal() {
            (void)context.evaluate("delete globalThis.__COORDINATOR_SECTION_INDEX_TEXT__;");
        }
    } removal{context};
    if (!context.setGlobal("__COORDINATOR_SECTION_INDEX_TEXT__", Json(deck))) return std::nullopt;
    auto text = evaluatedString(
        context, "JSON.stringify(Dudodozo.sectionIndex(__COORDINATOR_SECTION_INDEX_TEXT__))");
    if (!text) return std::nullopt;
    auto object = DeckWriterProjection::losslessObject(*text);
    if (!object || object->empty() || object->contains("err")) return std::nullopt;
    auto sections = object->find("sections");
    if (sections == object->end() || !sections->is_array() || sections->empty())
        return std::nullopt;
    const platform::Utf16OffsetMap offsets(deck);
    UnifiedProjectionSectionIndex index;
    std::int64_t previousEnd = 0;
    for (const auto& s : *sections) {
        auto id = platform::stringMember(s, "id");
        auto html = platform::stringMember(s, "html");
        auto start = platform::int64Member(s, "start");
        auto end = platform::int64Member(s, "end");
        if (!id || !html || !start || !end || *start < previousEnd || *start >= *end ||
            static_cast<std::uint64_t>(*end) > offsets.utf16Length()) {
            return std::nullopt;
        }
        auto from = offsets.toByte(*start), to = offsets.toByte(*end);
        if (!from || !to || deck.compare(*from, *to - *from, *html) != 0 ||
            *to - *from != html->size()) {
            return std::nullopt;
        }
        if (index.sections.contains(*id) ||
            !DeckWriterProjection::validCurrentSectionAtom(*id, *html)) {
            return std::nullopt;
        }
        index.order.push_back(*id);
        index.sections[*id] = *html;
        previousEnd = *end;
    }
    return index;
}

// ---- Authored state and review blocks -------------------------------------------------------

std::optional<UnifiedProjectionAuthoredState> unifiedProjectionAuthoredState(
    const DeckFiles& files, const std::string& finalDeck,
    const std::vector<DeckTransactionReplayPath>& targets) {
    UnifiedProjectionAuthoredState state{finalDeck, files.hidden, files.notes, files.review};
    for (const auto& target : targets) {
        std::optional<std::string> text;
        if (target.state.data) {
            text = utf8(*target.state.data);
            if (!text) {
                if (target.relativePath.starts_with("assets/")) continue;
                return std::nullopt;
            }
        }
        if (target.relativePath == "hidden-slides.js") {
            state.hidden = text;
        } else if (target.relativePath == "review.md") {
            state.review = text;
        } else if (const std::string* code = notesLanguageOf(files, target.relativePath)) {
            state.notes[*code] = text;
        }
    }
    return state;
}

std::optional<std::map<std::string, std::string>> unifiedProjectionReviewBlocks(
    const std::optional<std::string>& review) {
    std::map<std::string, std::string> blocks;
    if (!review) return blocks;
    static const auto heading = platform::Regex::compile("(?m)^##[ \\t]+");
    static const auto idLine = platform::Regex::compile("(?m)^id:[ \\t]+`([^`\\r\\n]+)`[ \\t]*$");
    if (!heading || !idLine) return std::nullopt;
    auto headings = heading->allMatches(*review);
    auto ids = idLine->allMatches(*review);
    if (!headings || !ids || headings->size() != ids->size()) return std::nullopt;
    for (std::size_t k = 0; k < headings->size(); ++k) {
        const std::size_t from = (*headings)[k].range().offset;
        const std::size_t to =
            k + 1 < headings->size() ? (*headings)[k + 1].range().offset : review->size();
        std::optional<std::string> id;
        int count = 0;
        for (const auto& m : *ids) {
            if (m.range().offset >= from && m.range().offset < to) {
                ++count;
                id = std::string(*m.groupText(*review, 1));
            }
        }
        if (count != 1 || blocks.contains(*id) || !DeckWriterProjection::validOpaque(*id))
            return std::nullopt;
        blocks[*id] = review->substr(from, to - from);
    }
    return blocks;
}

// ---- Deck head and note hashes --------------------------------------------------------------

UnifiedProjectionDeckHead unifiedProjectionDeckHead(const std::string& before,
                                                    const std::string& after, bool fullSnapshot,
                                                    platform::JsContext& context) {
    if (!fullSnapshot && before == after) return {};
    struct Removal {
        platform::JsContext& context;
        ~Removal() {
            (void)context.evaluate(
                "delete globalThis.__COORDINATOR_HEAD_BEFORE__; delete "
                "globalThis.__COORDINATOR_HEAD_AFTER__;");
        }
    } removal{context};
    if (!context.setGlobal("__COORDINATOR_HEAD_BEFORE__",
                           fullSnapshot ? Json(nullptr) : Json(before)) ||
        !context.setGlobal("__COORDINATOR_HEAD_AFTER__", Json(after))) {
        return {};
    }
    auto text = evaluatedString(
        context,
        "(function(){if(typeof Dudodozo.deckStyleOf!=='function'||typeof "
        "Dudodozo.deckTitleOf!=='function')"
        "return '{}';function head(t){var h={style:null,title:null};if(t===null)return h;"
        "var s=Dudodozo.deckStyleOf(t);if(s&&!s.err&&typeof s.css==='string')h.style=s.css;"
        "var title=Dudodozo.deckTitleOf(t);if(typeof "
        "title==='string'&&Dudodozo.deckTitleInvalid(title)===false)"
        "h.title=title;return h;}var "
        "b=head(__COORDINATOR_HEAD_BEFORE__),a=head(__COORDINATOR_HEAD_AFTER__),out={};"
        "if(a.style!==null&&a.style!==b.style)out.style=a.style;if(a.title!==null&&a.title!==b."
        "title)"
        "out.title=a.title;return JSON.stringify(out);})()");
    UnifiedProjectionDeckHead head;
    if (!text) return head;
    auto object = platform::parseJson(*text);
    if (!object || !object->is_object()) return head;
    if (auto style = platform::stringMember(*object, "style");
        style && DeckWriterProjection::validDeckStyle(*style)) {
        head.style = style;
    }
    if (auto title = platform::stringMember(*object, "title");
        title && DeckWriterProjection::validDeckTitle(*title)) {
        head.title = title;
    }
    return head;
}

std::map<std::string, std::string> producingNoteBlockHashes(const Json& body,
                                                            platform::JsContext& context) {
    std::map<std::string, std::string> hashes;
    auto records = body.is_object() ? body.find("presenterNoteRecords") : body.end();
    if (!body.is_object() || records == body.end() || !records->is_array()) return hashes;
    for (const auto& record : *records) {
        auto stableID = platform::stringMember(record, "stableID");
        auto language = platform::stringMember(record, "language");
        if (!stableID || !language) continue;
        const std::string markdown = platform::stringMember(record, "markdown").value_or("");
        if (!context.setGlobal("__COORDINATOR_NOTE_BLOCK__", Json(markdown))) continue;
        auto token = evaluatedString(context, "Dudodozo.tokenOf(__COORDINATOR_NOTE_BLOCK__)");
        if (token && token->size() == 16) hashes[*stableID + ":" + *language] = *token;
    }
    return hashes;
}

// ---- Shape checks ---------------------------------------------------------------------------

namespace {

const char* kUnreadable =
    "This edit contains text corvantis cannot read. This edit was not saved; the current deck was "
    "kept. Ask your "
    "agent to check the affected deck files, then reload the deck.";
const char* kRemovesDeck =
    "This edit would remove the deck file. This edit was not saved; the current deck was kept. Ask "
    "your agent to "
    "keep the deck file, then reload the deck.";
const char* kNotesUnreadable =
    "This edit would make the speaker notes unreadable: a notes field contains \u201c<!--\u201d, "
    "which corvantis "
    "uses to mark where each slide\u2019s notes begin. This edit was not saved; the notes were "
    "kept. Remove "
    "\u201c<!--\u201d from the notes, then save again.";
const char* kUnsupportedContent =
    "This deck has slide content that corvantis cannot safely edit in this window yet, such as an "
    "embedded script. "
    "This edit was not saved; the current deck was kept. Ask your agent to keep scripts outside "
    "the slide sections, "
    "then reload the deck.";
const char* kHiddenUnreadable =
    "corvantis cannot safely read this deck\u2019s hidden-slide list. This edit was not saved; the "
    "current deck was "
    "kept. Ask your agent to use a simple list of slide IDs or page numbers, then reload the deck.";

}  // namespace

CoordinatorResponse unsupportedProjectionShape(const std::string& message) {
    return refusal("writer-projection-content-unsupported", 422,
                   Json{{"failureStage", "writer-projection-admission"}, {"userMessage", message}},
                   std::nullopt, std::nullopt, message);
}

std::optional<CoordinatorResponse> unifiedProjectionShapeRefusal(
    const DeckFiles& files, const std::map<std::string, std::optional<platform::Bytes>>& outputs,
    platform::JsContext& context) {
    std::string deck = files.deck;
    std::optional<std::string> hidden = files.hidden;
    for (const auto& [path, content] : outputs) {
        if (path != files.deckFile && path != "hidden-slides.js") continue;
        if (!content) {
            if (path == files.deckFile) return unsupportedProjectionShape(kRemovesDeck);
            hidden.reset();
            continue;
        }
        auto text = utf8(*content);
        if (!text) return unsupportedProjectionShape(kUnreadable);
        if (path == files.deckFile) {
            deck = std::move(*text);
        } else {
            hidden = std::move(*text);
        }
    }
    for (const auto& [code, file] : files.noteFiles) {
        auto output = outputs.find(file);
        if (output == outputs.end()) continue;
        std::optional<std::string> after;
        if (output->second) {
            after = utf8(*output->second);
            if (!after) return unsupportedProjectionShape(kUnreadable);
        }
        auto before = files.notes.find(code);
        const std::optional<std::string> current =
            before == files.notes.end() ? std::nullopt : before->second;
        if (DeckWriterProjection::notesBecomeUnreadable(current, after)) {
            return unsupportedProjectionShape(kNotesUnreadable);
        }
    }
    return unifiedProjectionShapeRefusal(deck, hidden, context, true);
}

std::optional<CoordinatorResponse> unifiedProjectionShapeRefusal(
    const std::string& deck, const std::optional<std::string>& hidden, platform::JsContext& context,
    bool checkHidden) {
    auto index = unifiedProjectionSectionIndex(deck, context);
    auto fingerprint = index ? CoordinatorCore::fingerprint(deck, context) : std::nullopt;
    if (!index || !fingerprint) return unsupportedProjectionShape(kUnsupportedContent);
    std::set<std::string> indexed(index->order.begin(), index->order.end()), tokened;
    for (const auto& [id, token] : fingerprint->sectionTokens)
        tokened.insert(id);
    if (indexed != tokened) return unsupportedProjectionShape(kUnsupportedContent);
    if (checkHidden && !unifiedProjectionHiddenIDs(hidden, index->order)) {
        return unsupportedProjectionShape(kHiddenUnreadable);
    }
    return std::nullopt;
}

std::pair<Json, std::vector<std::string>> unifiedProjectionFailure(
    Json body, const std::string& detail, const std::vector<std::string>& wrote) {
    body["ok"] = false;
    body["error"] = "writer-projection-unavailable";
    body["failureStage"] = "writer-projection";
    body["failureCause"] = "closed-projection-unavailable";
    body["source"] = "saved";
    body["recovery"] = Json{{"action", "exact-same-deck-readoption"}};
    // The last 400 characters (Unicode scalars) of the detail.
    const std::u16string units = Text::toUtf16(detail);
    std::size_t start = units.size(), count = 0;
    while (start > 0 && count < 400) {
        --start;
        if (start > 0 && units[start] >= 0xDC00 && units[start] <= 0xDFFF &&
            units[start - 1] >= 0xD800 && units[start - 1] <= 0xDBFF) {
            --start;
        }
        ++count;
    }
    body["detail"] = Text::fromUtf16(std::u16string_view(units).substr(start));
    std::vector<std::string> paths = wrote;
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return {std::move(body), std::move(paths)};
}

}  // namespace dudodozo::CoordinatorCore

// The fenced write: the volume gate, the admission ladder, the operation dispatch and the
// evaluation of "edit", "slide", "note", "state" and "review" in the deck runtime.
//
// A write with a history gesture becomes one undo step through the unified-history write;
// "recent-undo" and "recent-redo" replay that history; "git-restore" restores a previewed
// version. Writers this build does not have yet (photo-story writes, feedback operations, agent
// turns, pictures of the page and slide restores) are refused with "content-plan-unavailable"
// after the ladder, before anything is written.
#include <algorithm>

#include "coordinator/CoordinatorStoreGlue.h"
#include "coordinator/CoordinatorUnifiedInputs.h"
#include "coordinator/fenced/CoordinatorAgentAdmission.h"
#include "coordinator/fenced/CoordinatorFencedLanding.h"
#include "coordinator/history/CoordinatorAssetAdditions.h"
#include "coordinator/history/CoordinatorUnifiedHistory.h"
#include "platform/Text.h"
#include "store/deck/DeckReceiptStore.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/deck/DeckWebTurnAdmission.h"
#include "store/history/DeckHistoryGestureClassifier.h"
#include "store/source/CoordinatorNativeFingerprint.h"
#include "store/source/CoordinatorRuntimeSync.h"
#include "store/source/DeckLanguageTable.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

namespace {

// Evaluated in the deck runtime's context with the globals __FILES__, __BODY__, __OP__,
// __DOC_LINEAGE__, __TOKEN_LINEAGE__ and __RETIRED_SLIDES__ set as strings; answers the JSON text
// of {"files": key -> text, "deleted": [path], "resp": object}.
constexpr const char* kEvaluationScript = R"JS((function () {
  var D = Dudodozo;
  var own = function (o, k) { return Object.prototype.hasOwnProperty.call(o, k); };
  var str = function (v) { return typeof v === 'string' ? v : ''; };
  var F = JSON.parse(__FILES__);
  var B = JSON.parse(__BODY__);
  if (B === null) B = {};
  var OP = __OP__;
  var DOC = JSON.parse(__DOC_LINEAGE__);
  var TOK = JSON.parse(__TOKEN_LINEAGE__);
  var RETIRED = JSON.parse(__RETIRED_SLIDES__);
  var out = {files: {}, deleted: [], resp: null};
  var deck = F.deck, rev = D.tokenOf(deck), tokens = D.tokensOf(deck), r;
  function docLookup(t) {
    return typeof t === 'string' && t !== '' && t !== rev && DOC.indexOf(t) >= 0 ? rev : t;
  }
  function sectionLookup(id, t) {
    var current = own(tokens, id) ? tokens[id] : undefined;
    if (typeof t === 'string' && t !== '' && current !== undefined && t !== current &&
        own(TOK, id) && TOK[id].indexOf(t) >= 0) return current;
    return t;
  }
  if (OP === 'edit') {
    var id = str(B.id);
    r = D.applyEdit(deck, id, str(B.html), sectionLookup(id, str(B.token)));
    if (r.err) out.resp = {error: r.err};
    else {
      out.files.deck = r.text;
      out.resp = {ok: true, token: r.token, rev: D.tokenOf(r.text)};
    }
  } else if (OP === 'slide') {
    var docRev = B.docRev === undefined || B.docRev === null ? null : docLookup(B.docRev);
    r = D.insertSlide(deck, str(B.id), B.afterId, str(B.html), docRev);
    if (r.err) {
      out.resp = {error: r.err === 'no-anchor' ? 'insert found no section boundary' : r.err};
      if (r.rev !== undefined) out.resp.rev = r.rev;
    } else {
      if (!r.existed) out.files.deck = r.text;
      out.resp = {ok: true, token: r.token, rev: D.tokenOf(r.existed ? deck : r.text)};
    }
  } else if (OP === 'note') {
    var code = str(B.lang);
    if (!own(F.notes, code)) out.resp = {error: 'unknown lang'};
    else {
      r = D.applyNote(F.notes[code], str(B.id), code.toUpperCase(), str(B.heading),
                      Array.isArray(B.lines) ? B.lines : [], B.hash === undefined ? null : B.hash);
      if (r.err) out.resp = {error: r.err};
      else {
        out.files['notes:' + code] = r.text;
        out.resp = {ok: true};
      }
    }
  } else if (OP === 'state') {
    if (B.docRev !== undefined) B.docRev = docLookup(B.docRev);
    if (B.edits && typeof B.edits === 'object') {
      for (var sid in B.edits) {
        if (own(B.edits, sid) && B.edits[sid] && typeof B.edits[sid] === 'object' &&
            own(B.edits[sid], 'token')) B.edits[sid].token = sectionLookup(sid, B.edits[sid].token);
      }
    }
    if (Array.isArray(RETIRED)) F.retiredSlideIDs = RETIRED;
    var g = B.gesture;
    if (g === 'agent-mutation') r = D.applyAgentMutation(F, B.agentMutation);
    else if (g === 'paste-slides') {
      if (typeof D.slideClipboardPaste !== 'function') r = {err: 'paste-unavailable'};
      else {
        var p = B.slidePaste || {};
        var request = {afterId: p.afterId, slides: p.slides, assets: p.assets, docRev: rev,
                       cut: p.cut === true};
        if (own(p, 'atStart')) request.atStart = p.atStart;
        if (own(p, 'keepChapters')) request.keepChapters = p.keepChapters;
        if (own(p, 'cvnPhotoPosters')) {
          request.cvnPhotoPosters = p.cvnPhotoPosters;
          request.cvnReservedIDs = p.cvnReservedIDs;
        }
        r = D.slideClipboardPaste(F, request);
      }
    } else r = D.applyState(F, B);
    if (r.err) {
      out.resp = {error: r.err, rev: rev};
      if (r.construct !== undefined) out.resp.construct = r.construct;
      if (r.operation !== undefined) out.resp.operation = r.operation;
      if (typeof r.detail === 'string') out.resp.agentDetail = r.detail;
    } else {
      if (Array.isArray(r.changed) && r.changed.length > 0) out.files.deck = r.deck;
      if (r.hidden !== null && r.hidden !== undefined) out.files['hidden-slides.js'] = r.hidden;
      if (r.notes && typeof r.notes === 'object') {
        for (var c in r.notes) if (own(r.notes, c)) out.files['notes:' + c] = r.notes[c];
      }
      out.resp = {ok: true};
      ['tokens', 'stale', 'staleNotes', 'noteBlockHashes', 'rev'].forEach(function (k) {
        if (r[k] !== undefined) out.resp[k] = r[k];
      });
      if (r.agentMutation !== undefined) out.resp.agentMutation = r.agentMutation;
      if (g === 'paste-slides') {
        out.resp.pasted = r.ids;
        out.resp.droppedLanguages = r.dropped;
      }
    }
  } else if (OP === 'review') {
    if (typeof B.md !== 'string') out.resp = {error: 'bad-review'};
    else if (B.md.trim() === '') {
      out.deleted = ['review.md'];
      out.resp = {ok: true};
    } else {
      out.files['review.md'] = B.md;
      out.resp = {ok: true};
    }
  }
  return JSON.stringify(out);
})())JS";

const char* kPhotoStoryGestures[] = {
    "cvn-photo-path",    "cvn-photo-timeline",  "cvn-photo-insert",     "cvn-photo-replace",
    "cvn-photo-refresh", "cvn-key-frame-draft", "cvn-key-frame-revert", "cvn-auto-key-frames"};

// The verdict of the scan of a body that does not parse: an escaped lone surrogate is a broken
// encoding; anything else is a bad request.
std::string malformedBodyCode(std::string_view text) {
    auto hexValue = [&](std::size_t at) -> std::optional<unsigned> {
        if (at + 4 > text.size()) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return value;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            ++i;
            continue;
        }
        const char next = text[i + 1];
        if (next == 'u' && i + 6 <= text.size()) {
            auto value = hexValue(i + 2);
            if (!value) {
                i += 2;
                continue;
            }
            if (*value >= 0xd800 && *value <= 0xdbff) {
                if (i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
                    auto low = hexValue(i + 8);
                    if (low && *low >= 0xdc00 && *low <= 0xdfff) {
                        i += 12;
                        continue;
                    }
                }
                return "bad-encoding";
            }
            if (*value >= 0xdc00 && *value <= 0xdfff) return "bad-encoding";
            i += 6;
            continue;
        }
        i += 2;  // "\\" and every other escaped byte
    }
    return "invalid-request";
}

std::optional<std::string> gestureText(const Json& body) {
    return platform::stringMember(body, "gesture");
}

}  // namespace

// The state of one fenced write from its admission to its hand-over.
class FencedWrite {
  public:
    FencedWrite(Engine& engine, const Engine::WriteRequest& request)
        : engine_(engine), request_(request) {}

    CoordinatorResponse run() {
        const std::string& deckPath = request_.deckPath;
        // 1. Bridge authorisation.
        auto authorization = authorizeBridge(request_.rawOperation, request_.claimedSlug,
                                             request_.loadedSlug, request_.pageSlug);
        if (!authorization.allowed) {
            engine_.log("bridge REFUSED op=" + authorization.operation +
                        " slug=" + request_.claimedSlug + ": " + authorization.reason.value_or(""));
            return refusal("bridge-refused", 403, Json::object(), std::nullopt, std::nullopt,
                           std::nullopt);
        }
        operation_ = authorization.operation;
        // 2. The runtime-sync read lock and 3. the content publication fence, both held until
        //    the write returns.
        auto lock = CoordinatorRuntimeSyncGuard::acquire(deckPath);
        if (!lock) return contentUnavailable(lock.error(), ContentUnavailableCause::runtimeCheck);
        auto fence = engine_.store().acquireContentPublicationFence(deckPath);
        if (!fence) {
            return contentUnavailable("content publication fence is unavailable",
                                      ContentUnavailableCause::contentFence);
        }
        // 4, 5. The body.
        if (!platform::Text::isValidUtf8(request_.bodyJSON))
            return plainRefusal("bad-encoding", 400);
        auto parsed = platform::parseJson(request_.bodyJSON);
        if (!parsed || !parsed->is_object()) {
            return plainRefusal(malformedBodyCode(request_.bodyJSON), 400);
        }
        body_ = std::move(*parsed);
        // 6. A body never carries a native attempt of its own.
        if (body_.contains("webLLMNativeAttempt")) {
            return refusal("native-turn-admission-unavailable", 409, Json::object(), std::nullopt,
                           std::nullopt,
                           "This reply cannot be applied yet. Keep it in Agent replies and check "
                           "the saved turn before trying again.");
        }
        // 7. Web turns without a native ownership pass only on a deck without an admission
        //    ledger.
        if (gestureText(body_) == "webllm-turn") {
            if (auto refused = webTurnWithoutOwnership()) return *refused;
        }
        // 8. The history gesture.
        const bool historyCommand = operation_ == "recent-undo" || operation_ == "recent-redo";
        if (body_.contains("gesture") ||
            (operation_ == "edit" && body_.contains("editSessionID"))) {
            if (!historyCommand) {
                auto classified = DeckHistoryGestureClassifier::classify(operation_, body_);
                if (!classified) {
                    return refusal("history-gesture-invalid", 400,
                                   Json{{"failureStage", "history-gesture-admission"},
                                        {"failureCause", "gesture-invalid"}},
                                   std::nullopt, std::nullopt, classified.error().description());
                }
                gesture_ = std::move(*classified);
            }
        } else if (!historyCommand && request_.observation) {
            return refusal("history-gesture-required", 400,
                           Json{{"failureStage", "history-gesture-admission"},
                                {"failureCause", "native-r3-gesture-missing"}},
                           std::nullopt, std::nullopt,
                           "native authored writes require an explicit r3 gesture");
        }
        // 9. The deck runtime; 10. its single-slide admission.
        auto context = engine_.loadContext(deckPath);
        if (!context) return pipelineUnavailable(context.error());
        context_ = *context;
        auto admission = context_->evaluate("Dudodozo.coordinatorABI.slideAdmissionVersion === 1");
        if (!admission || !admission->toBoolean()) {
            return refusal(
                "pipeline-unavailable", 503,
                Json{{"userMessage",
                      "This deck\u2019s editing tools need to be refreshed. Keep a copy of any "
                      "unsaved changes, then use Reload before trying again."}},
                std::nullopt, Json{{"action", "kit-sync"}},
                "selected runtime lacks single-slide admission version 1");
        }
        // 11. The language table.
        auto table = loadLanguageTable(deckPath);
        if (!table.table) {
            return refusal("invalid-language-config", 422, Json::object(), std::nullopt,
                           std::nullopt, table.failure.value_or("deck-langs.json is invalid"));
        }
        // 12. Recovery of interrupted operations.
        if (!engine_.recoverOutstandingUnderRuntimeBoundary(deckPath, std::nullopt)) {
            return contentUnavailable(
                "an interrupted derived transaction is still pending recovery",
                ContentUnavailableCause::unfinishedRecovery);
        }
        // 13. The deck's files.
        std::optional<std::string> sidecarMessage;
        auto files = engine_.readFiles(deckPath, *table.table,
                                       [&](const std::string& m) { sidecarMessage = m; });
        if (!files) {
            if (sidecarMessage) {
                return refusal("source-sidecar-unreadable", 422,
                               Json{{"userMessage", *sidecarMessage}}, std::nullopt, std::nullopt,
                               std::nullopt);
            }
            return plainRefusal("deck-unavailable", 500);
        }
        files_ = std::move(*files);
        // 14. Shape check of history-bound writes.
        if (gesture_ || historyCommand) {
            const bool checkHidden =
                !gesture_ || gesture_->kind != DeckHistoryTransactionKind::hidden;
            if (auto refused = unifiedProjectionShapeRefusal(files_.deck, files_.hidden, *context_,
                                                             checkHidden))
                return *refused;
        }
        // 15. Dispatch.
        return dispatch();
    }

  private:
    std::optional<CoordinatorResponse> webTurnWithoutOwnership() {
        auto unavailable = [](const std::string& detail) {
            return refusal("native-turn-admission-unavailable", 409, Json::object(), std::nullopt,
                           std::nullopt, detail);
        };
        auto authority = captureReceiptRootAuthority(request_.deckPath);
        auto receipts =
            authority ? DeckReceiptStore::make(authority->path, authority->device, authority->inode)
                      : std::expected<DeckReceiptStore, DeckReceiptStoreFailure>(
                            std::unexpected(DeckReceiptStoreFailure{}));
        auto snapshot = receipts ? receipts->snapshot()
                                 : DeckReceiptResult<DeckReceiptSnapshot>(
                                       std::unexpected(DeckReceiptStoreFailure{}));
        if (!authority || !receipts || !snapshot) {
            return unavailable(
                "This deck\u2019s saved turn status could not be checked. Keep the reply and "
                "reopen the deck before trying again.");
        }
        for (const auto& row : snapshot->rows) {
            if (DeckWebTurnAdmission::isAuthority(row)) {
                return unavailable(
                    "This reply cannot be applied yet. Keep it in Agent replies and check the "
                    "saved turn before trying again.");
            }
        }
        return std::nullopt;
    }

    // Writers not available in this build refuse before anything is written.
    CoordinatorResponse writerUnavailable(const std::string& writer) {
        return contentUnavailable(writer + " is not available in this build",
                                  ContentUnavailableCause::plan);
    }

    static CoordinatorResponse plainRefusal(const std::string& code, int status) {
        return refusal(code, status, Json::object(), std::nullopt, std::nullopt, std::nullopt);
    }

    CoordinatorResponse dispatch() {
        const std::string& deckPath = request_.deckPath;
        const auto gesture = gestureText(body_);
        // 1. Photo-story gestures.
        if (operation_ == "state" && gesture &&
            std::find(std::begin(kPhotoStoryGestures), std::end(kPhotoStoryGestures), *gesture) !=
                std::end(kPhotoStoryGestures)) {
            if (!request_.observation || !gesture_)
                return plainRefusal("cvn-history-unavailable", 409);
            return writerUnavailable("the photo-story writer");
        }
        // 2. Feedback; 3. recent-history commands.
        if (operation_ == "state" && gesture && gesture->starts_with("feedback-")) {
            return writerUnavailable("the feedback writer");
        }
        if (operation_ == "recent-undo" || operation_ == "recent-redo") {
            return performUnifiedHistoryCommand(engine_, deckPath, operation_, body_, files_,
                                                *context_, request_.client, request_.claimedSlug,
                                                request_.observation);
        }
        // 4. The recent slide history.
        auto recent = RecentHistoryStore::open(deckPath, files_.deckFile);
        if (!recent &&
            recent.error().is(RecentHistoryStoreFailure::Kind::privateRootIntersectsDeck)) {
            return refusal(recent.error().failure->code(), 403, Json::object(), std::nullopt,
                           std::nullopt, recent.error().failure->description());
        }
        if (recent) recent_ = std::move(*recent);
        // 5. The current deck's fingerprint.
        auto current = fingerprint(files_.deck, *context_);
        if (!current) return pipelineUnavailable("runtime token functions failed");
        current_ = std::move(*current);
        // 6. Agent turns; 7. version restores.
        if (gesture == "webllm-turn") return writerUnavailable("the agent turn writer");
        if (gesture == "git-restore") {
            return performGitVersionRestore(engine_, deckPath, body_, gesture_, files_, *context_,
                                            request_.client, request_.claimedSlug,
                                            request_.observation);
        }
        // 8. A web chat's base token.
        if (body_.contains("webChatBaseToken") && !webChatBaseTokenHolds()) {
            return refusal("web-chat-stale-slide", 409, Json::object(), std::nullopt, std::nullopt,
                           "The slide changed after sharing. Export a fresh snapshot.");
        }
        // 9. Photo-story slide pastes.
        if (gesture == "paste-slides") {
            if (auto paste = body_.find("slidePaste");
                paste != body_.end() && paste->is_object() &&
                platform::stringMember(*paste, "corvantTicket")) {
                return writerUnavailable("the photo-story paste");
            }
        }
        // 10. The body as the runtime reads it.
        auto bodyText = platform::writeCanonicalJson(body_);
        if (!bodyText) return plainRefusal("invalid-request", 400);
        // 11. The lineage, dropped when another writer changed the deck.
        auto& lineages = engine_.lineage_;
        if (auto known = lineages.find(deckPath);
            known != lineages.end() && !known->second.revisions.empty() &&
            !known->second.revisions.contains(current_.revision)) {
            lineages.erase(known);
            engine_.log("foreign write on " + request_.claimedSlug + ": coordinator lineage reset");
        }
        Lineage lineage;
        if (auto known = lineages.find(deckPath); known != lineages.end()) lineage = known->second;
        // 12. Pictures; 13. slide restores.
        if (operation_ == "image") {
            if (!gesture_) return plainRefusal("history-gesture-required", 400);
            return writerUnavailable("the picture writer");
        }
        if (operation_ == "revert") {
            if (!gesture_ || !request_.hostHistoricalSource) {
                return refusal("slide-revert-authority-unavailable", 409, Json::object(),
                               std::nullopt, std::nullopt,
                               "the host did not supply an exact historical source snapshot");
            }
            return writerUnavailable("the slide restore writer");
        }
        // 15. Evaluation.
        return evaluate(*bodyText, lineage);
    }

    bool webChatBaseTokenHolds() const {
        auto base = platform::stringMember(body_, "webChatBaseToken");
        auto id = platform::stringMember(body_, "id");
        auto token = platform::stringMember(body_, "token");
        if (operation_ != "edit" || !base || base->empty() || !id || !token || *token != *base)
            return false;
        auto section = current_.sectionTokens.find(*id);
        return section != current_.sectionTokens.end() && section->second == *base;
    }

    CoordinatorResponse evaluate(const std::string& bodyText, const Lineage& lineage) {
        platform::JsContext& context = *context_;
        Json notes = Json::object();
        for (const auto& [code, text] : files_.notes)
            notes[code] = text ? Json(*text) : Json();
        Json filesJSON = {{"deck", files_.deck},
                          {"hidden", files_.hidden ? Json(*files_.hidden) : Json()},
                          {"notes", std::move(notes)}};
        Json retired = Json::object();
        for (const auto& [id, tokens] : lineage.retiredSectionTokens)
            retired[id] = Json(tokens);
        auto filesText = platform::writeCanonicalJson(filesJSON);
        auto docText = platform::writeJson(Json(lineage.revisions));
        auto tokenText = platform::writeJson(retired);
        if (!filesText || !docText || !tokenText) return plainRefusal("internal", 500);
        const auto gesture = gestureText(body_);
        if (gesture == "agent-mutation") {
            if (auto refused = agentNoteFieldsRefusal(body_, files_.languageTable)) return *refused;
        }
        // The slides feedback names are not read by this build: the runtime gets none.
        const std::string retiredSlides = "null";
        for (const auto& [name, value] :
             std::initializer_list<std::pair<const char*, const std::string*>>{
                 {"__FILES__", &*filesText},
                 {"__BODY__", &bodyText},
                 {"__OP__", &operation_},
                 {"__DOC_LINEAGE__", &*docText},
                 {"__TOKEN_LINEAGE__", &*tokenText},
                 {"__RETIRED_SLIDES__", &retiredSlides}}) {
            if (!context.setGlobal(name, Json(*value))) return plainRefusal("internal", 500);
        }
        auto result = context.evaluate(kEvaluationScript);
        std::optional<Json> output;
        if (result && result->isString()) {
            if (auto text = result->toString()) {
                if (auto json = platform::parseJson(*text); json && json->is_object()) {
                    output = std::move(*json);
                }
            }
        }
        if (!output || !output->contains("resp") || !(*output)["resp"].is_object()) {
            engine_.log("native-write eval failed op=" + operation_ + " deck=" + request_.deckPath);
            return plainRefusal("internal", 500);
        }
        Json resp = (*output)["resp"];

        // The changed and deleted files by deck-relative path.
        std::map<std::string, std::string> changed;
        if (auto out = output->find("files"); out != output->end() && out->is_object()) {
            for (const auto& [key, value] : out->items()) {
                if (!value.is_string()) continue;
                if (key == "deck") {
                    changed[files_.deckFile] = value.get<std::string>();
                } else if (key == "hidden-slides.js" || key == "review.md") {
                    changed[key] = value.get<std::string>();
                } else if (key.starts_with("notes:")) {
                    auto file = files_.noteFiles.find(key.substr(6));
                    if (file != files_.noteFiles.end())
                        changed[file->second] = value.get<std::string>();
                }
            }
        }
        std::set<std::string> deleted;
        if (auto out = output->find("deleted"); out != output->end() && out->is_array()) {
            for (const auto& item : *out) {
                if (!item.is_string()) continue;
                const std::string path = item.get<std::string>();
                // Only a file the deck has can be deleted; the others are already as asked.
                if (path == "review.md" && !files_.review) continue;
                deleted.insert(path);
            }
        }

        // A refusal of the runtime.
        if (resp.contains("error")) {
            const std::string code = resp["error"].is_string() ? resp["error"].get<std::string>()
                                                               : std::string("internal");
            if (gesture == "delete-slides") {
                resp["deleteNotStarted"] = true;
                if (body_.contains("deleteIDs")) resp["deleteIDs"] = body_["deleteIDs"];
                if (body_.contains("deleteBaseRev")) resp["deleteBaseRev"] = body_["deleteBaseRev"];
            }
            if (gesture == "paste-slides") resp["pasteNotStarted"] = true;
            resp.erase("error");
            return refusal(code, statusFor(code), std::move(resp), std::nullopt, std::nullopt,
                           std::nullopt);
        }
        if (auto refused = lookOnlyRefusal(body_, files_, changed, deleted)) return *refused;
        // Nothing changed: the idempotent write.
        for (auto it = changed.begin(); it != changed.end();) {
            if (unchanged(it->first, it->second)) {
                it = changed.erase(it);
            } else {
                ++it;
            }
        }
        if (changed.empty() && deleted.empty()) {
            return landUnchanged(engine_, request_.deckPath, operation_, std::move(resp), files_,
                                 current_.revision, recent_);
        }
        // The derived outputs of the new source.
        auto newDeck = changed.find(files_.deckFile);
        const std::string newSourceText = newDeck != changed.end() ? newDeck->second : files_.deck;
        auto derived = derive(files_.deckFile, newSourceText, files_.hidden, files_.notes,
                              files_.noteFiles, files_.languageTable, changed, *context_);
        // Hand-over: a gestured write becomes one undo step.
        if (gesture_) return handOver(std::move(resp), changed, deleted, std::move(derived));
        if (body_.contains("agentAssets")) {
            return refusal("agent-asset-refused", 409, Json{{"agentTurnNotStarted", true}},
                           std::nullopt, std::nullopt,
                           "Reopen this deck in the updated corvantis app before putting an "
                           "attached image on a slide.");
        }
        LandingInput input;
        input.deckPath = request_.deckPath;
        input.operation = operation_;
        input.client = request_.client;
        input.claimedSlug = request_.claimedSlug;
        input.observation = request_.observation;
        input.sourceFiles = std::move(changed);
        input.deletedPaths = std::move(deleted);
        input.newSourceText = newSourceText;
        input.readDeck = files_.deck;
        input.sourceClaim = files_.sourceClaim;
        if (derived) {
            input.derivedPlan = std::move(*derived);
        } else {
            input.derivedFailure = derived.error();
        }
        input.responseBody = std::move(resp);
        input.requestBody = body_;
        input.context = context_.get();
        if (recent_) {
            input.recentHistory = &*recent_;
            input.recentIntent = prepareRecentHistory(input);
        }
        return landFenced(engine_, std::move(input));
    }

    // The unified-history step of a gestured write: the changed files as their new bytes, the
    // deleted ones as absent, and the body as the runtime read it.
    CoordinatorResponse handOver(Json resp, const std::map<std::string, std::string>& changed,
                                 const std::set<std::string>& deleted,
                                 std::expected<DerivedPlan, DerivedFailure> derived) {
        const auto gesture = gestureText(body_);
        UnifiedHistoryWriteRequest request;
        Json effectiveBody = body_;
        // Pasted media and attached pictures become new files of the step.
        std::vector<std::string> added;
        std::map<std::string, DeckUnifiedHistoryAuthoredState> media;
        if (gesture == "paste-slides") {
            auto pasted = slidePasteAssets(engine_, body_, request_.deckPath, files_);
            if (!pasted) {
                return refusal("paste-asset-refused", 409, Json{{"pasteNotStarted", true}},
                               std::nullopt, std::nullopt, pasted.error());
            }
            added = std::move(pasted->additions);
            media = std::move(pasted->states);
            effectiveBody =
                Json{{"gesture", "paste-slides"}, {"interactionID", gesture_->interactionID}};
        }
        if (gesture == "agent-mutation" && body_.contains("agentAssets")) {
            auto assetRefusal = [](const std::string& detail) {
                return refusal("agent-asset-refused", 409, Json{{"agentTurnNotStarted", true}},
                               std::nullopt, std::nullopt, detail);
            };
            std::map<std::string, std::string> pictures;
            if (auto problem = agentAssetProblem(body_, pictures)) return assetRefusal(*problem);
            auto admitted = assetAdditions(engine_, pictures, request_.deckPath, files_, false);
            if (!admitted) return assetRefusal(admitted.error());
            added = std::move(admitted->additions);
            media = std::move(admitted->states);
            effectiveBody.erase("agentAssets");
        }
        request.deckPath = request_.deckPath;
        request.gesture = *gesture_;
        for (const auto& [path, text] : changed)
            request.surgery.states[path] =
                DeckUnifiedHistoryAuthoredState::file(platform::toBytes(text));
        for (const auto& path : deleted)
            request.surgery.states[path] = DeckUnifiedHistoryAuthoredState::absent();
        for (auto& [path, state] : media)
            request.surgery.states[path] = std::move(state);
        request.surgery.response = std::move(resp);
        request.surgery.effectiveOperation = operation_;
        request.surgery.effectiveBody = std::move(effectiveBody);
        request.surgery.effectiveBody.erase("wordsKept");
        request.dynamicAbsentPaths = added;
        request.files = files_;
        request.context = context_.get();
        request.client = request_.client;
        request.claimedSlug = request_.claimedSlug;
        request.observation = request_.observation;
        // A deletion or new media change what derives; the unified write derives again.
        if (deleted.empty() && added.empty()) {
            if (derived) {
                request.precomputedDerived = PrecomputedDerived{std::move(*derived), std::nullopt};
            } else {
                request.precomputedDerived = PrecomputedDerived{std::nullopt, derived.error()};
            }
        }
        return performUnifiedHistoryWrite(engine_, request);
    }

    // A returned text equal to what the deck already holds changes nothing.
    bool unchanged(const std::string& path, const std::string& text) const {
        if (path == files_.deckFile) return text == files_.deck;
        if (path == "hidden-slides.js") return files_.hidden && *files_.hidden == text;
        if (path == "review.md") return files_.review && *files_.review == text;
        for (const auto& [code, file] : files_.noteFiles) {
            if (file == path) {
                auto notes = files_.notes.find(code);
                return notes != files_.notes.end() && notes->second && *notes->second == text;
            }
        }
        return false;
    }

    std::optional<RecentHistoryPreparedIntent> prepareRecentHistory(const LandingInput& input) {
        const std::string finalDeck =
            input.derivedPlan ? input.derivedPlan->deck : input.newSourceText;
        std::optional<std::vector<std::string>> order;
        bool unsupported = false;
        if (operation_ == "state") {
            const bool onlyDeck = input.sourceFiles.size() == 1 &&
                                  input.sourceFiles.contains(files_.deckFile) &&
                                  input.deletedPaths.empty();
            if (onlyDeck) {
                if (auto list = body_.find("order"); list != body_.end() && list->is_array()) {
                    std::vector<std::string> ids;
                    bool texts = true;
                    for (const auto& item : *list) {
                        if (!item.is_string())
                            texts = false;
                        else
                            ids.push_back(item.get<std::string>());
                    }
                    if (texts) order = std::move(ids);
                }
            } else {
                unsupported = true;
            }
        }
        auto prepared = recent_->prepare(files_.deck, input.newSourceText, finalDeck, operation_,
                                         platform::stringMember(body_, "id"),
                                         platform::stringMember(body_, "editSessionID"),
                                         std::nullopt, order, unsupported);
        if (!prepared) {
            engine_.log("recent-history prepare disabled for " + request_.claimedSlug + ": " +
                        prepared.error().description());
            return std::nullopt;
        }
        return std::move(*prepared);
    }

    Engine& engine_;
    const Engine::WriteRequest& request_;
    std::string operation_;
    Json body_;
    std::optional<DeckHistoryGesture> gesture_;
    std::shared_ptr<platform::JsContext> context_;
    DeckFiles files_;
    std::optional<RecentHistoryStore> recent_;
    Fingerprint current_;
};

CoordinatorResponse Engine::write(const WriteRequest& request) {
    checkThread();
    if (DeckVolumeSupport::isReadOnly(request.deckPath)) {
        DeckVolumeSupport::reportReadOnlyEdit(request.deckPath);
        return refusal("deck-read-only", 409, Json::object(), std::nullopt, std::nullopt,
                       std::nullopt);
    }
    if (!DeckVolumeSupport::canSave(request.deckPath)) {
        DeckVolumeSupport::reportRefusal(request.deckPath);
        return refusal("deck-volume-cannot-save", 409, Json::object(), std::nullopt, std::nullopt,
                       std::nullopt);
    }
    // The feedback own-write bookkeeping of a later step goes here; this build follows no
    // feedback lists.
    return FencedWrite(*this, request).run();
}

}  // namespace dudodozo::CoordinatorCore

#include "store/source/CoordinatorRefusals.h"

#include <algorithm>
#include <map>

#include "platform/Fs.h"
#include "store/source/CoordinatorNativeFingerprint.h"
#include "store/deck/DeckReceiptStore.h"
#include "store/FileStore.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

std::string code(ContentUnavailableCause cause) {
    switch (cause) {
        case ContentUnavailableCause::runtimeCheck:
            return "runtime-check-unavailable";
        case ContentUnavailableCause::contentFence:
            return "content-fence-unavailable";
        case ContentUnavailableCause::unfinishedRecovery:
            return "content-recovery-unfinished";
        case ContentUnavailableCause::writeWindow:
            return "content-write-window-unavailable";
        case ContentUnavailableCause::plan:
            return "content-plan-unavailable";
        case ContentUnavailableCause::journal:
            return "content-journal-unavailable";
    }
    return "content-plan-unavailable";
}

std::string userMessage(ContentUnavailableCause cause) {
    switch (cause) {
        case ContentUnavailableCause::runtimeCheck:
            return "corvantis couldn\u2019t check this deck\u2019s editing tools. Keep a copy of "
                   "any unsaved changes, "
                   "let the current action finish, then use Reload and try again.";
        case ContentUnavailableCause::contentFence:
            return "corvantis couldn\u2019t confirm that the deck is ready for another change. "
                   "Keep a copy of any "
                   "unsaved changes, let the current action finish, then use Reload and try again.";
        case ContentUnavailableCause::unfinishedRecovery:
            return "corvantis couldn\u2019t finish checking an interrupted change. Keep a copy of "
                   "any unsaved "
                   "changes, then quit and reopen corvantis before trying again. If this repeats, "
                   "ask your agent "
                   "to check the deck folder.";
        case ContentUnavailableCause::writeWindow:
            return "corvantis couldn\u2019t confirm that the deck files were ready to change. Keep "
                   "a copy of your "
                   "changes, then use Reload to review the deck before trying again.";
        case ContentUnavailableCause::plan:
            return "corvantis couldn\u2019t prepare this change for saving. Keep a copy of your "
                   "changes and try a "
                   "smaller change. If this repeats, ask your agent to check the deck files.";
        case ContentUnavailableCause::journal:
            return "corvantis couldn\u2019t record this change for recovery. Keep a copy of any "
                   "unsaved changes, "
                   "then quit and reopen corvantis before trying again. If this repeats, ask your "
                   "agent to check "
                   "the deck folder.";
    }
    return {};
}

const std::vector<std::string>& allowedOperations() {
    static const std::vector<std::string> operations = {"edit",   "state",       "slide",
                                                        "note",   "review",      "image",
                                                        "revert", "recent-undo", "recent-redo"};
    return operations;
}

namespace {

const std::map<std::string, std::string>& knownMessages() {
    static const std::map<std::string, std::string> messages = {
        {"unsupported-note-id",
         "These notes could not be saved because the slide has an unsupported ID. Keep a copy of "
         "your notes and "
         "ask your agent to check the slide ID and its references before trying again."},
        {"invalid-note-source",
         "The slide could not be copied because its notes layout is unclear. Check the notes "
         "headings and try "
         "again."},
        {"unsupported-clone-identity",
         "This slide could not be duplicated. Use New Slide, or ask your agent to simplify its "
         "HTML and links "
         "before trying Duplicate again."},
        {"invalid-slide",
         "This change could not be saved as a single slide. Keep a copy of your changes and ask "
         "your agent to "
         "check the slide before retrying."},
        {"deck-volume-cannot-save",
         "corvantis can\u2019t save changes to a deck on this drive. Copy it to this computer "
         "to edit it."},
        {"deck-read-only",
         "This deck is open read-only: corvantis can\u2019t save changes to a deck on its drive. "
         "Copy it to this computer to edit it."},
    };
    return messages;
}

}  // namespace

CoordinatorResponse refusal(const std::string& error, int status, Json payload,
                            const std::optional<CoordinatorStoreResult>& stored,
                            const std::optional<Json>& recovery,
                            const std::optional<std::string>& detail) {
    Json body = payload.is_object() ? std::move(payload) : Json::object();
    body["ok"] = false;
    body["error"] = error;
    if (auto known = knownMessages().find(error); known != knownMessages().end())
        body["userMessage"] = known->second;
    body["source"] = stored ? stored->source : "refused";
    if (body["source"] == "refused" && (!stored || stored->wrote.empty()))
        body["agentTurnNotStarted"] = true;
    body["derived"] = "failed";
    body["history"] = stored ? stored->history : "disabled";
    if (stored && stored->historyReason) body["historyReason"] = *stored->historyReason;
    if (stored && stored->historyFailure) body["historyFailure"] = *stored->historyFailure;
    if (recovery) body["recovery"] = *recovery;
    if (detail) body["detail"] = *detail;
    return {status, std::move(body), stored ? stored->wrote : std::vector<std::string>{}};
}

CoordinatorResponse contentUnavailable(const std::string& detail, ContentUnavailableCause cause) {
    return refusal(code(cause), 503, Json{{"userMessage", userMessage(cause)}}, std::nullopt,
                   std::nullopt, detail);
}

CoordinatorResponse residualRefusal(const std::string& error, int status, const Json& fields) {
    Json body = {{"ok", false},
                 {"error", error},
                 {"source", "refused"},
                 {"derived", "failed"},
                 {"history", "disabled"}};
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items())
            body[key] = value;
    }
    return {status, std::move(body), {}};
}

std::optional<CoordinatorResponse> privateFeedbackGitRefusal(
    const std::string& deckPath, const std::vector<std::string>& paths) {
    if (FileStore::admitsPrivateFeedback(deckPath, paths)) return std::nullopt;
    return residualRefusal(
        "feedback-private-git", 409,
        Json{{"detail", FileStore::privateFeedbackRefusal(false, deckPath, paths)}});
}

CoordinatorResponse corvantPasteRefusal(const CorvantPasteError& error) {
    std::string detail =
        "The slides and their media could not be prepared. Open both slideshows and try copying "
        "the slides again.";
    if (const auto* native = std::get_if<CoordinatorNativeDerivedFailure>(&error)) {
        detail = native->reason;
    } else if (const auto* clipboard = std::get_if<CorvantSlideClipboard::Failure>(&error)) {
        if (clipboard->errorDescription) detail = *clipboard->errorDescription;
    } else if (const auto* story = std::get_if<CorvantFailure>(&error)) {
        if (story->errorDescription) detail = *story->errorDescription;
    }
    return refusal("cvn-paste-media", 409, Json{{"pasteNotStarted", true}}, std::nullopt,
                   std::nullopt, detail);
}

Json receipt(Json body, const CoordinatorStoreResult& stored, const std::string& derived) {
    body["source"] = stored.source;
    body["derived"] = derived;
    body["history"] = stored.history;
    if (stored.historyReason) body["historyReason"] = *stored.historyReason;
    if (stored.historyFailure) body["historyFailure"] = *stored.historyFailure;
    return body;
}

Json finalCoordinates(Json body, const std::string& operation, const Json& requestBody,
                      const std::string& deck, platform::JsContext& context) {
    auto fingerprint = CoordinatorCore::fingerprint(deck, context);
    if (!fingerprint) return body;
    if (operation != "note") body["rev"] = fingerprint->revision;
    if (operation == "state") {
        body["tokens"] = Json::object();
        for (const auto& [id, token] : fingerprint->sectionTokens)
            body["tokens"][id] = token;
    }
    if (operation == "edit" || operation == "slide" || operation == "image" ||
        operation == "revert") {
        if (auto id = platform::stringMember(requestBody, "id")) {
            if (auto token = fingerprint->sectionTokens.find(*id);
                token != fingerprint->sectionTokens.end()) {
                body["token"] = token->second;
            }
        }
    }
    return body;
}

std::optional<ReceiptRootAuthority> captureReceiptRootAuthority(const std::string& deckPath) {
    namespace fs = platform::fs;
    auto root = DeckReceiptStore::canonicalRootFor(deckPath);
    if (!root) return std::nullopt;
    auto before = fs::statAt(AT_FDCWD, *root);
    if (!before || !before->isDirectory()) return std::nullopt;
    auto folder = fs::open(*root, O_RDONLY | O_DIRECTORY);
    if (!folder) return std::nullopt;
    auto opened = fs::fstat(folder->get());
    auto after = fs::statAt(AT_FDCWD, *root);
    if (!opened || !after || !opened->isDirectory() || !after->isDirectory() ||
        opened->device != before->device || opened->inode != before->inode ||
        after->device != before->device || after->inode != before->inode) {
        return std::nullopt;
    }
    return ReceiptRootAuthority{*root, opened->device, opened->inode};
}

std::string normalizeOperation(const std::string& rawOperation) {
    std::string last;
    std::size_t start = 0;
    while (start <= rawOperation.size()) {
        const std::size_t slash = rawOperation.find('/', start);
        const std::string piece = rawOperation.substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) last = piece;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return last.empty() ? rawOperation : last;
}

CoordinatorAuthorization authorizeBridge(const std::string& rawOperation,
                                         const std::string& claimedSlug,
                                         const std::optional<std::string>& loadedSlug,
                                         const std::optional<std::string>& pageSlug) {
    const std::string operation = normalizeOperation(rawOperation);
    if (!(loadedSlug && *loadedSlug == claimedSlug) && !(pageSlug && *pageSlug == claimedSlug)) {
        return {operation, false, "not the deck this shell loaded"};
    }
    const auto& allowed = allowedOperations();
    if (std::find(allowed.begin(), allowed.end(), operation) == allowed.end()) {
        return {operation, false, "op outside the bridge write surface"};
    }
    return {operation, true, std::nullopt};
}

}  // namespace dudodozo::CoordinatorCore

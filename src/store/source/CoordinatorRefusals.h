// The shapes every coordinator operation shares: the refusal body and the user messages of known
// refusal codes, the smaller refusals of residual (non-content) writes, the "content unavailable"
// family, the photo-story paste refusal, the receipt fields of a write, the final coordinates
// (revision and section tokens) after an edit, and the authorisation of bridge operations.
// Keys and codes are the wire vocabulary of the page bridge; they are reproduced exactly.
//
// Total functions: they build values and never fail. The ones that take a context must run on its
// thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "model/CorvantFailures.h"
#include "platform/Error.h"
#include "platform/JsContext.h"
#include "store/source/CoordinatorDerivedOutputs.h"
#include "store/source/CoordinatorResponse.h"

namespace dudodozo {

struct CoordinatorAuthorization {
    std::string operation;
    bool allowed = false;
    std::optional<std::string> reason;
    bool operator==(const CoordinatorAuthorization&) const = default;
};

namespace CoordinatorCore {

enum class ContentUnavailableCause {
    runtimeCheck,
    contentFence,
    unfinishedRecovery,
    writeWindow,
    plan,
    journal
};
std::string code(ContentUnavailableCause cause);
std::string userMessage(ContentUnavailableCause cause);

// "edit", "state", "slide", "note", "review", "image", "revert", "recent-undo", "recent-redo".
const std::vector<std::string>& allowedOperations();

// The refusal body: the payload, then "ok" false, "error", the user message of a known code,
// "source", "agentTurnNotStarted", "derived" "failed", "history" (with its reason and failure),
// "recovery" and "detail" when given; wrote = the stored result's paths.
CoordinatorResponse refusal(const std::string& error, int status, platform::Json payload,
                            const std::optional<CoordinatorStoreResult>& stored,
                            const std::optional<platform::Json>& recovery,
                            const std::optional<std::string>& detail);

// A 503 refusal with the cause's code and user message.
CoordinatorResponse contentUnavailable(const std::string& detail, ContentUnavailableCause cause);

// The refusal of a write that is not a content write; fields are set over the base body.
CoordinatorResponse residualRefusal(const std::string& error, int status,
                                    const platform::Json& fields);

// Nothing when the deck's git provably keeps the private feedback paths out of its history;
// otherwise the 409 "feedback-private-git" refusal with the store's text.
std::optional<CoordinatorResponse> privateFeedbackGitRefusal(const std::string& deckPath,
                                                             const std::vector<std::string>& paths);

// The error a photo-story paste failed with.
using CorvantPasteError =
    std::variant<CoordinatorNativeDerivedFailure, CorvantSlideClipboard::Failure, CorvantFailure,
                 platform::Error>;
CoordinatorResponse corvantPasteRefusal(const CorvantPasteError& error);

// The receipt fields of a write: "source", "derived", "history", and the history's reason and
// failure when the stored result has them.
platform::Json receipt(platform::Json body, const CoordinatorStoreResult& stored,
                       const std::string& derived);

// "rev" (every operation but "note"), "tokens" ("state") and "token" of the request's slide
// ("edit", "slide", "image", "revert"), from the fingerprint of the final deck; the body unchanged
// without a fingerprint.
platform::Json finalCoordinates(platform::Json body, const std::string& operation,
                                const platform::Json& requestBody, const std::string& deck,
                                platform::JsContext& context);

struct ReceiptRootAuthority {
    std::string path;  // the canonical deck root
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const ReceiptRootAuthority&) const = default;
};

// The canonical receipt root of the deck with its identity, proven by its path before and after
// opening it and by the open folder; nothing on any mismatch or error (a root reached through a
// link included).
std::optional<ReceiptRootAuthority> captureReceiptRootAuthority(const std::string& deckPath);

// The last non-empty "/"-separated piece of a raw operation ("deck/x/edit" is "edit").
std::string normalizeOperation(const std::string& rawOperation);
// Allowed when the claimed slug is the one the shell loaded or the page's, and the operation is
// one of allowedOperations().
CoordinatorAuthorization authorizeBridge(const std::string& rawOperation,
                                         const std::string& claimedSlug,
                                         const std::optional<std::string>& loadedSlug,
                                         const std::optional<std::string>& pageSlug);

}  // namespace CoordinatorCore
}  // namespace dudodozo

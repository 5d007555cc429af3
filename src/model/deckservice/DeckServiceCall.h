// The vocabulary of the deck service protocol between deck pages, native callers and the native
// deck service: transports, operations, the runtime operations a page names, size limits, the
// identifier rule, and DeckServiceCall, one thing asked of the deck service with its arguments.
//
// Plain values with no shared state; any thread. Every length is a count of UTF-8 bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/deckservice/DeckServiceFailure.h"
#include "platform/Bytes.h"
#include "platform/Json.h"

namespace dudodozo {

enum class DeckTransport { native, server, offline };
const std::vector<DeckTransport>& allDeckTransports();
std::string toString(DeckTransport transport);
std::optional<DeckTransport> parseDeckTransport(std::string_view raw);

enum class DeckServiceOperation {
    sections,
    recentHistoryState,
    receiptSnapshot,
    conflictRefresh,
    queueDrain,
    image,
    review,
    history,
    slideRevert,
    gitState,
    gitConfig,
    gitUse,
    gitCommit,
    wholeDeckRevert,
    gitRecordDudodozoFiles
};
const std::vector<DeckServiceOperation>& allDeckServiceOperations();
std::string toString(DeckServiceOperation operation);
std::optional<DeckServiceOperation> parseDeckServiceOperation(std::string_view raw);

// The path-like names under which the page runtime asks for operations.
enum class DeckServiceRuntimeOperation {
    sections,         // "/sections"
    conflictRefresh,  // "/conflict-refresh"
    recentHistory,    // "/recent-history"
    receipts,         // "/receipts"
    image,            // "/image"
    review,           // "/review"
    history,          // "/history"
    revert            // "/revert"
};
const std::vector<DeckServiceRuntimeOperation>& allDeckServiceRuntimeOperations();
std::string toString(DeckServiceRuntimeOperation operation);
std::optional<DeckServiceRuntimeOperation> parseDeckServiceRuntimeOperation(std::string_view raw);
DeckServiceOperation serviceOperation(DeckServiceRuntimeOperation operation);
// None for the queue drain and the git operations, which never travel in runtime form.
std::optional<DeckServiceRuntimeOperation> runtimeOperation(DeckServiceOperation operation);

namespace DeckServiceLimits {
inline constexpr std::int64_t imageDecodedBytes = 12'582'912;
inline constexpr std::int64_t imageDataURLBytes = 64 * platform::kMiB;
inline constexpr std::int64_t reviewUTF8Bytes = 16 * platform::kMiB;
inline constexpr std::int64_t rawJSONBytes = 64 * platform::kMiB;
// True when the text holds only white-space scalars (tested scalar by scalar, so a blank
// followed by a combining mark is not blank); the empty text is blank.
bool isReviewBlank(std::string_view text);
}  // namespace DeckServiceLimits

namespace DeckServiceValidation {
// 1 to 256 bytes, each an ASCII letter or digit, '-', '.', ':' or '_'.
bool validIdentifier(std::string_view text);
}  // namespace DeckServiceValidation

// A decoding error of a JSON form (wrong type, missing member, or the keyed forms' "Invalid
// number of keys found, expected one.").
struct DeckServiceDecodeError {
    std::string message;
    bool operator==(const DeckServiceDecodeError&) const = default;
};

// One case per operation; the fields a case does not carry stay empty.
struct DeckServiceCall {
    DeckServiceOperation operation = DeckServiceOperation::sections;
    std::string slideID;                  // conflictRefresh, image, history, slideRevert
    std::optional<std::string> language;  // conflictRefresh
    bool editEntry = false;               // conflictRefresh
    std::string name;                     // image
    std::string dataURL;                  // image
    std::string sectionToken;             // image, slideRevert
    std::string sectionHTML;              // image
    std::string interactionID;            // image, slideRevert
    std::string md;                       // review
    std::string commit;                   // slideRevert, wholeDeckRevert
    bool enabled = false;                 // gitConfig, gitUse
    std::string message;                  // gitCommit

    static DeckServiceCall of(DeckServiceOperation operation) {
        DeckServiceCall call;
        call.operation = operation;
        return call;
    }
    static DeckServiceCall conflictRefresh(std::string slideID, std::optional<std::string> language,
                                           bool editEntry);
    static DeckServiceCall image(std::string name, std::string dataURL, std::string slideID,
                                 std::string sectionToken, std::string sectionHTML,
                                 std::string interactionID);
    static DeckServiceCall review(std::string md);
    static DeckServiceCall history(std::string slideID);
    static DeckServiceCall slideRevert(std::string slideID, std::string commit,
                                       std::string sectionToken, std::string interactionID);
    static DeckServiceCall gitConfig(bool enabled);
    static DeckServiceCall gitUse(bool enabled);
    static DeckServiceCall gitCommit(std::string message);
    static DeckServiceCall wholeDeckRevert(std::string commit);

    // The checks a call must pass before it is performed; the first failing one decides.
    [[nodiscard]] std::expected<void, DeckServiceFailure> validate() const;

    // The keyed JSON form: {"<operation>": {fields}}; decoding ignores other members and does
    // not validate.
    platform::Json toJSON() const;
    static std::expected<DeckServiceCall, DeckServiceDecodeError> fromJSON(
        const platform::Json& json);

    // The body JSON of a call with a runtime form: compact, members sorted, "/" escaped.
    [[nodiscard]] std::expected<std::string, DeckServiceFailure> runtimeBodyJSON() const;
    // The validated call of a runtime operation and its body JSON.
    [[nodiscard]] static std::expected<DeckServiceCall, DeckServiceFailure> from(
        DeckServiceRuntimeOperation runtime, std::string_view bodyJSON);
    // The call of a page write "/image" or "/revert".
    [[nodiscard]] static std::expected<DeckServiceCall, DeckServiceFailure>
    nativeCompoundWriterCall(std::string_view rawOperation, std::string_view bodyJSON);

    bool operator==(const DeckServiceCall&) const = default;
};

}  // namespace dudodozo

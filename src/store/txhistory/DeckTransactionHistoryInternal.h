// Helpers shared by the files of DeckTransactionHistoryStore. Internal to the store.
#pragma once

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "store/txhistory/DeckTransactionHistoryStore.h"

namespace dudodozo::historystore {

using Failure = DeckTransactionHistoryFailure;
using Kind = DeckTransactionHistoryFailure::Kind;
using platform::Bytes;
using platform::ByteView;
using platform::Json;

inline std::unexpected<Failure> refuse(Kind kind) {
    return std::unexpected(Failure::of(kind));
}
inline std::unexpected<Failure> refuse(Failure failure) {
    return std::unexpected(std::move(failure));
}

inline std::unexpected<Failure> refuse(DeckHistoryTimelineFailure failure) {
    return std::unexpected(Failure::timelineRefusal(failure));
}

inline bool isMissing(const platform::Error& error) {
    return error.code == ENOENT;
}

// The canonical bytes of a record: sorted keys, no white space, "/" unescaped. Records built by
// the store always encode; a record read from a damaged file that does not is malformed.
HistoryResult<std::string> encode(const Json& value);

// Parses bytes as a JSON object whose keys are a non-empty subset of allowed. nullopt otherwise.
std::optional<Json> parseObjectWithin(ByteView bytes, std::span<const std::string_view> allowed);
inline std::optional<Json> parseObjectWithin(ByteView bytes,
                                             std::initializer_list<std::string_view> allowed) {
    return parseObjectWithin(bytes,
                             std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

// The top-level keys of state.json and of prepared-intent.json.
inline constexpr std::string_view kEnvelopeKeys[] = {"binding", "manifestID", "status", "timeline",
                                                     "version"};
inline constexpr std::string_view kIntentKeys[] = {"binding",          "intentID",         "kind",
                                                   "source",           "sourceManifestID", "target",
                                                   "targetManifestID", "version"};
// Parses bytes as a JSON object whose key set is exactly keys.
std::optional<Json> parseObjectExactly(ByteView bytes,
                                       std::initializer_list<std::string_view> keys);

// Whether the object's key set is exactly keys.
bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys);

// Now as an ISO 8601 internet date-time in UTC, to whole seconds, ending in "Z".
std::string nowISO8601();

using platform::sha256Hex;

// The first component of a relative path, leading slashes skipped.
std::string firstPathPiece(std::string_view path);

// ASCII letters lowered; other bytes as they are.
std::string asciiLowercase(std::string text);

// A regular file with one link, owned by the real user and closed to group and others.
bool privateSingleLinkFile(const platform::fs::FileStatus& status);

// An authored path outside the baseline that the binding may manage: the editable feedback file
// or a file under assets/.
bool admissibleExtra(std::string_view path);

}  // namespace dudodozo::historystore

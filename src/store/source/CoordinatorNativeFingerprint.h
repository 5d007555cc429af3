// CoordinatorNativeFingerprint: the revision token of a deck text and the token of each of its
// slide sections. A token is the first 8 bytes of the SHA-1 of a text's UTF-8 bytes, in 16
// lowercase hexadecimal digits. Section boundaries come from the deck's runtime (its section
// index); the tokens are computed natively from those offsets once a self-test has shown, per
// context, that the runtime's own token functions give the same results, and taken from the
// runtime's functions otherwise.
//
// Thread safety: the functions that take a context write its globals and must run on the thread
// that owns it; token and tokens are pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/JsContext.h"
#include "platform/Json.h"

namespace dudodozo {

struct CoordinatorNativeFingerprint {
    struct Tokens {
        std::string revision;
        std::map<std::string, std::string> sections;
        bool operator==(const Tokens&) const = default;
    };

    // Yields the runtime's section rows [id, start, end] of __COORDINATOR_TEXT__ as JSON text, or
    // the empty string when the runtime refuses the text.
    static const std::string inventoryScript;
    // The first self-test sample (sample A); the second wraps it with another slide. Between
    // them: CR LF, precomposed and decomposed accents, surrogate pairs, CJK and an entity.
    static const std::string agreementSample;

    static std::string token(std::string_view text);

    // The tokens of text cut by rows (each [id, start, end] in UTF-16 code units). Absent when a
    // row is not three values, its numbers are not 0 <= start <= end <= length, or its range
    // splits a surrogate pair. A later row with an id replaces an earlier one.
    static std::optional<Tokens> tokens(std::string_view text, const platform::Json& rows);

    // Whether the runtime's tokenOf and tokensOf agree with the native tokens on both samples.
    // The verdict is kept in the context's __COORDINATOR_NATIVE_TOKEN__, so the test runs once.
    static bool agrees(platform::JsContext& context);

    // The native tokens of text from the runtime's section rows; absent when the self-test does
    // not agree or the rows are unusable. REQUIRES: __COORDINATOR_TEXT__ holds text.
    static std::optional<Tokens> fingerprint(std::string_view text, platform::JsContext& context);
};

namespace CoordinatorCore {

struct Fingerprint {
    std::string revision;
    std::map<std::string, std::string> sectionTokens;
    bool operator==(const Fingerprint&) const = default;
};

// The fingerprint of a deck text: native when the runtime's section index is usable, else from
// the runtime's tokenOf and tokensOf; absent when both fail. Leaves __COORDINATOR_TEXT__ set.
std::optional<Fingerprint> fingerprint(const std::string& deck, platform::JsContext& context);

}  // namespace CoordinatorCore

}  // namespace dudodozo

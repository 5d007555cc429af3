// Base64: the standard alphabet (RFC 4648, "+" and "/"), with padding, no line breaks.
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

namespace dudodozo::platform::base64 {

// The padded encoding of bytes, without line breaks.
std::string encode(ByteView bytes);

// The length of encode() for n bytes: 4 * ceil(n / 3).
std::size_t encodedLength(std::size_t n);

// Decodes text that is nothing but Base64: a length that is a multiple of 4, only alphabet
// characters, and "=" only as one or two final padding characters. Absent otherwise. Bits left
// over in the last character are ignored, so several texts can decode to the same bytes; callers
// that need the one canonical text compare encode() of the result with the input.
std::optional<Bytes> decodeStrict(std::string_view text);

// Decodes text after dropping every character that is neither in the alphabet nor "=" (line
// breaks, white space, anything else); what remains must then decode strictly. Absent otherwise.
std::optional<Bytes> decodeIgnoringUnknown(std::string_view text);

}  // namespace dudodozo::platform::base64

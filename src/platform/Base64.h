// Base64: the standard alphabet with padding (RFC 4648, section 4), as binary values are written
// into JSON records.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Error.h"

namespace dudodozo::platform {

// The Base64 text of bytes, padded with "=" to a multiple of four characters.
std::string base64Encode(ByteView bytes);

// On success the bytes that base64Encode turns into text. On failure (a length that is not a
// multiple of four, a character outside the alphabet, white space, misplaced padding, or padding
// bits that are not zero) an Error naming the problem.
Result<Bytes> base64Decode(std::string_view text);

}  // namespace dudodozo::platform

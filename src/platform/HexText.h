// Shape checks for identifiers written as hexadecimal text: digests, git object names and
// canonical UUIDs. Stored records, journals and file names carry these; readers refuse anything
// off-shape before it reaches a path or a lookup.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace dudodozo::platform {

// Which letters a hexadecimal text may use for the digits ten to fifteen.
enum class HexCase { lower, upper, either };

// True when c is a hexadecimal digit written in the given case.
bool isHexDigit(char c, HexCase letters = HexCase::lower);

// True when text is exactly `length` hexadecimal digits in the given case (a SHA-256 digest is
// 64 lowercase digits, a SHA-1 object name 40).
bool isHexText(std::string_view text, std::size_t length, HexCase letters = HexCase::lower);

// True when text is a UUID in canonical form: 8-4-4-4-12 hexadecimal digits in the given case,
// separated by "-". Version and variant bits are not checked.
bool isUUIDText(std::string_view text, HexCase letters = HexCase::lower);

}  // namespace dudodozo::platform

#include "platform/HexText.h"

namespace dudodozo::platform {

bool isHexDigit(char c, HexCase letters) {
    if (c >= '0' && c <= '9') return true;
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    switch (letters) {
        case HexCase::lower:
            return lower;
        case HexCase::upper:
            return upper;
        case HexCase::either:
            return lower || upper;
    }
    return false;
}

bool isHexText(std::string_view text, std::size_t length, HexCase letters) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!isHexDigit(c, letters)) return false;
    }
    return true;
}

bool isUUIDText(std::string_view text, HexCase letters) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHexDigit(text[i], letters)) return false;
    }
    return true;
}

}  // namespace dudodozo::platform

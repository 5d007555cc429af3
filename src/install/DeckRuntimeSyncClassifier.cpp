#include "install/DeckRuntimeSyncClassifier.h"

#include "platform/Json.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace dudodozo {
namespace {

constexpr std::size_t kDiagnosticCharacters = 4000;

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The last 4000 characters of the stream as UTF-8 (nothing when it is not UTF-8), trimmed of
// white space and line breaks.
std::string diagnostic(platform::ByteView bytes) {
    std::string text = platform::toString(bytes);
    if (!platform::Text::isValidUtf8(text)) return {};
    std::size_t start = text.size(), count = 0;
    while (start > 0 && count < kDiagnosticCharacters) {
        --start;
        if (!isContinuation(static_cast<unsigned char>(text[start]))) ++count;
    }
    text = text.substr(start);
    const char* space = " \t\n\r\v\f";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::string codeFor(const std::string& status) {
    std::string code = "runtime-sync-";
    for (std::size_t i = 0; i < status.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(status[i]);
        if (c >= 0x80) {
            // One "-" per character, not per byte.
            if (!isContinuation(c)) code += '-';
            continue;
        }
        bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        code += keep ? static_cast<char>(c) : '-';
    }
    return code;
}

std::string canonical(const std::string& path) {
    return platform::paths::resolveSymlinks(platform::paths::standardize(path));
}

}  // namespace

DeckRuntimeSyncOutcome DeckRuntimeSyncClassifier::classify(std::int32_t exitStatus,
                                                           platform::ByteView stdoutBytes,
                                                           platform::ByteView stderrBytes,
                                                           const std::string& expectedDeckPath) {
    auto verdict = platform::parseJson(stdoutBytes);
    std::optional<bool> ok;
    std::optional<std::string> status;
    if (verdict && verdict->is_object()) {
        ok = platform::boolMember(*verdict, "ok");
        status = platform::stringMember(*verdict, "status");
    }
    if (!ok || !status || status->empty()) {
        std::string detail = diagnostic(stderrBytes.empty() ? stdoutBytes : stderrBytes);
        if (detail.empty()) {
            detail = "kit-sync returned no complete JSON result (exit " +
                     std::to_string(exitStatus) + ")";
        }
        return DeckRuntimeSyncOutcome::refused("runtime-sync-protocol", detail);
    }
    if (exitStatus == 0 && *ok && (*status == "current" || *status == "refreshed")) {
        auto deck = platform::stringMember(*verdict, "deck");
        if (deck && !deck->empty() && canonical(*deck) == canonical(expectedDeckPath)) {
            return DeckRuntimeSyncOutcome::ready(*status);
        }
        return DeckRuntimeSyncOutcome::refused(
            "runtime-sync-deck-mismatch",
            "kit-sync result is not bound to the requested deck path");
    }
    std::string detail;
    if (auto given = platform::stringMember(*verdict, "detail"); given && !given->empty()) {
        detail = *given;
    } else {
        detail = diagnostic(stderrBytes);
    }
    if (detail.empty()) {
        detail = "kit-sync refused with " + *status + " (exit " + std::to_string(exitStatus) + ")";
    }
    return DeckRuntimeSyncOutcome::refused(codeFor(*status), detail);
}

}  // namespace dudodozo

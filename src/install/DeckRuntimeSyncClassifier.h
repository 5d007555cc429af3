// DeckRuntimeSyncOutcome and DeckRuntimeSyncClassifier: the one answer of a deck runtime sync,
// and how the sync script's exit status and output become that answer.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/Bytes.h"

namespace dudodozo {

struct DeckRuntimeSyncOutcome {
    enum class Kind { ready, refused };
    Kind kind = Kind::refused;
    std::string status;  // ready: "current" or "refreshed"
    std::string code;    // refused: a kebab-case refusal code
    std::string detail;  // refused: a text for logs and messages

    static DeckRuntimeSyncOutcome ready(std::string status) {
        return {Kind::ready, std::move(status), {}, {}};
    }
    static DeckRuntimeSyncOutcome refused(std::string code, std::string detail) {
        return {Kind::refused, {}, std::move(code), std::move(detail)};
    }
    bool operator==(const DeckRuntimeSyncOutcome&) const = default;
};

struct DeckRuntimeSyncClassifier {
    // A ready answer needs exit status 0, "ok" true, a status "current" or "refreshed" and the
    // requested deck (compared with links resolved). A well-formed refusal is named by its
    // status; output that is not one whole JSON verdict is a protocol failure.
    static DeckRuntimeSyncOutcome classify(std::int32_t exitStatus, platform::ByteView stdoutBytes,
                                           platform::ByteView stderrBytes,
                                           const std::string& expectedDeckPath);
};

}  // namespace dudodozo

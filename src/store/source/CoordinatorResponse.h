// CoordinatorResponse and CoordinatorStoreResult: the answer of every coordinator operation and
// the store's view of one write within it. They live beside the store because the deck source
// model and the deck git service, which sit below the coordinator, answer with them too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"

namespace dudodozo {

struct CoordinatorResponse {
    // 200 for success; 400, 403, 409, 413, 422, 426 and 503 among the refusals.
    int status = 200;
    // Refusals carry "ok": false and a kebab-case "error".
    platform::Json body = platform::Json::object();
    // The deck-relative paths written.
    std::vector<std::string> wrote;

    // The body as compact JSON text in Foundation's form (a slash written as "\/"); status and wrote
    // are not part of it. Never fails: a body that is not an object or cannot be written gives
    // fallbackJSON.
    std::string json() const;
    static constexpr std::string_view fallbackJSON =
        R"({"ok":false,"error":"internal","source":"refused","derived":"failed","history":"disabled"})";

    bool operator==(const CoordinatorResponse&) const = default;
};

struct CoordinatorStoreResult {
    std::vector<std::string> wrote;
    bool committed = false;
    std::optional<std::string> error;
    std::string source = "refused";  // "saved" or "refused"
    std::string history = "disabled";  // "recorded", "pending", "disabled" or "failed"
    std::optional<std::string> historyReason;
    std::optional<platform::Json> historyFailure;
    bool operator==(const CoordinatorStoreResult&) const = default;
};

}  // namespace dudodozo

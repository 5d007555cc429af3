// CoordinatorResponse and CoordinatorStoreResult: the answer of every coordinator operation and
// the store's view of one write within it.
#pragma once

#include <optional>
#include <string>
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

#include "coordinator/fenced/CoordinatorEngine.h"

#include <source_location>

#include "platform/Contract.h"
#include "platform/Log.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

Engine::Engine(Options options) : options_(std::move(options)) {
    store_ = options_.store ? options_.store : std::make_shared<ProductionCoordinatorStore>();
}

Engine::~Engine() = default;

void Engine::checkThread() const {
    if constexpr (platform::kContractsChecked) {
        const auto current = std::this_thread::get_id();
        if (!thread_) {
            thread_ = current;
        } else if (*thread_ != current) {
            platform::contractBroken("the coordinator engine runs on its queue's thread",
                                     std::source_location::current());
        }
    }
}

std::string Engine::kitRoot() const {
    return options_.kitRoot ? options_.kitRoot() : "";
}

void Engine::log(const std::string& line) const {
    if (options_.log) {
        options_.log(line);
    } else {
        platform::log::write(line);
    }
}

RawRuntimeMaterial Engine::selectedRawRuntime(const std::string& deckPath) const {
    checkThread();
    return CoordinatorCore::selectedRawRuntime(deckPath, kitRoot());
}

std::expected<LoadedRuntime, std::string> Engine::loadRawContext(
    const std::string& deckPath) const {
    checkThread();
    return CoordinatorCore::loadRawContext(deckPath, kitRoot());
}

std::expected<std::shared_ptr<platform::JsContext>, std::string> Engine::loadContext(
    const std::string& deckPath) const {
    checkThread();
    return CoordinatorCore::loadContext(deckPath, kitRoot());
}

std::expected<std::shared_ptr<platform::JsContext>, std::string> Engine::pureRuntimeContext(
    const std::string& deckPath) const {
    checkThread();
    return CoordinatorCore::pureRuntimeContext(deckPath, kitRoot());
}

int statusFor(const std::string& code) {
    if (code == "stale" || code == "stale-doc" || code == "stale-note") return 409;
    if (code == "unsupported-note-id" || code == "invalid-note-source" ||
        code == "unsupported-clone-identity" || code == "invalid-slide") {
        return 422;
    }
    if (code.find("boundary") != std::string::npos || code == "unknown lang" ||
        code == "bad-encoding") {
        return 400;
    }
    if (code == "unknown id") return 404;
    return 500;
}

CoordinatorResponse pipelineUnavailable(const std::string& detail) {
    return refusal(
        "pipeline-unavailable", 503,
        Json{{"userMessage",
              "corvantis couldn\u2019t use this deck\u2019s editing tools. Keep a copy of "
              "any unsaved changes, then use Reload and try again. If this repeats, "
              "ask your agent to check the deck\u2019s editing tools."}},
        std::nullopt, Json{{"action", "kit-sync"}}, detail);
}

Json recentHistoryReceipt(Json body, const std::optional<Json>& stateDictionary) {
    if (!stateDictionary) {
        body["recentHistory"] = "disabled";
        return body;
    }
    body["recentHistory"] = stateDictionary->value("status", Json("disabled"));
    body["recentHistoryState"] = *stateDictionary;
    return body;
}

std::string lastCharacters(const std::string& text, std::size_t count) {
    // Walk back over count code points; continuation bytes never start one.
    std::size_t start = text.size(), seen = 0;
    while (start > 0 && seen < count) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) ++seen;
    }
    return text.substr(start);
}

}  // namespace dudodozo::CoordinatorCore

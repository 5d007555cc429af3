#include "coordinator/service/NativeDeckService.h"

#include "platform/Text.h"

namespace dudodozo {

using platform::Json;
using Operation = DeckServiceOperation;

NativeDeckGitService& NativeDeckService::git() {
    if (!git_) git_ = std::make_unique<NativeDeckGitService>(context_.canonicalRoot);
    return *git_;
}

CoordinatorResponse NativeDeckService::terminal(const std::string& error, int status,
                                                const std::optional<std::string>& detail,
                                                const Json& fields) {
    Json body = {{"ok", false},
                 {"error", error},
                 {"source", "refused"},
                 {"derived", "failed"},
                 {"history", "disabled"}};
    if (detail) body["detail"] = *detail;
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items())
            body[key] = value;
    }
    return {status, std::move(body), {}};
}

CoordinatorResponse NativeDeckService::refusal(DeckServiceFailure failure) {
    switch (failure) {
        case DeckServiceFailure::unsupportedProtocol:
            return terminal(code(failure), 426, std::nullopt);
        case DeckServiceFailure::offlineTransport:
        case DeckServiceFailure::transportMismatch:
            return terminal(code(failure), 403, std::nullopt);
        case DeckServiceFailure::invalidRequestID:
        case DeckServiceFailure::invalidPayload:
            return terminal(code(failure), 400, std::nullopt);
        case DeckServiceFailure::imagePayloadTooLarge:
            return terminal(code(failure), 413, std::nullopt,
                            Json{{"limit_bytes", DeckServiceLimits::imageDecodedBytes}});
        case DeckServiceFailure::reviewPayloadTooLarge:
            return terminal(code(failure), 413, std::nullopt,
                            Json{{"limit_bytes", DeckServiceLimits::reviewUTF8Bytes}});
        case DeckServiceFailure::staleContext:
        case DeckServiceFailure::replyMismatch:
        case DeckServiceFailure::invalidEvent:
        case DeckServiceFailure::replayedRequest:
            break;
    }
    return terminal(code(failure), 409, std::nullopt);
}

CoordinatorResponse NativeDeckService::unavailable(const std::string& read) {
    return CoordinatorCore::contentUnavailable(read + " is not available in this build",
                                               CoordinatorCore::ContentUnavailableCause::plan);
}

std::optional<std::string> NativeDeckService::compoundWriteBody(const DeckServiceCall& call) {
    Json body;
    if (call.operation == Operation::image) {
        body = {{"gesture", "image"},       {"interactionID", call.interactionID},
                {"id", call.slideID},       {"token", call.sectionToken},
                {"html", call.sectionHTML}, {"name", call.name},
                {"dataURL", call.dataURL}};
    } else if (call.operation == Operation::slideRevert) {
        body = {{"gesture", "restore"},
                {"interactionID", call.interactionID},
                {"id", call.slideID},
                {"token", call.sectionToken},
                {"commit", call.commit}};
    } else {
        return std::nullopt;
    }
    auto text = platform::writeCanonicalJson(body);
    if (!text || !platform::Text::isValidUtf8(*text)) return std::nullopt;
    return *text;
}

CoordinatorResponse NativeDeckService::compoundWrite(
    const std::string& rawOperation, const DeckServiceCall& call,
    const std::optional<CoordinatorWriteObservationSink>& sink,
    std::optional<std::pair<std::string, platform::Bytes>> historicalSource) {
    const auto watcherUnavailable = [] {
        return terminal("native-watcher-unavailable", 409, std::nullopt);
    };
    if (!sink) return watcherUnavailable();
    auto text = compoundWriteBody(call);
    if (!text) return watcherUnavailable();
    return core_.write({.deckPath = context_.canonicalRoot,
                        .rawOperation = rawOperation,
                        .bodyJSON = *text,
                        .client = "native-service",
                        .claimedSlug = context_.slug,
                        .loadedSlug = context_.slug,
                        .pageSlug = context_.slug,
                        .observation = sink,
                        .hostHistoricalSource = std::move(historicalSource)});
}

CoordinatorResponse NativeDeckService::perform(
    const DeckServiceRequest& request,
    const std::optional<NativeDeckGitObservationSink>& gitObservation,
    const std::optional<CoordinatorWriteObservationSink>& writeObservation) {
    if (auto valid = request.validate(DeckTransport::native, context_); !valid) {
        return refusal(valid.error());
    }
    const DeckServiceCall& call = request.call;
    const NativeDeckGitObservationSink* gitSink = gitObservation ? &*gitObservation : nullptr;
    switch (call.operation) {
        case Operation::sections:
            return unavailable("the section read");
        case Operation::recentHistoryState:
            return unavailable("the recent-history state");
        case Operation::receiptSnapshot:
        case Operation::queueDrain:
            return unavailable("the receipt snapshot");
        case Operation::conflictRefresh:
            if (call.language && call.editEntry) return unavailable("the notes entry");
            return unavailable("the section read");
        case Operation::image:
            return compoundWrite("/image", call, writeObservation, std::nullopt);
        case Operation::review:
            return unavailable("the review notes write");
        case Operation::history:
            return git().history(call.slideID);
        case Operation::slideRevert: {
            if (!writeObservation) return terminal("native-watcher-unavailable", 409, std::nullopt);
            auto historical = git().historicalSelectedSource(call.commit);
            if (!historical.source) {
                return historical.refusal
                           ? *historical.refusal
                           : terminal("native-watcher-unavailable", 409, std::nullopt);
            }
            return compoundWrite(
                "/revert", call, writeObservation,
                std::pair{historical.source->relativePath, std::move(historical.source->bytes)});
        }
        case Operation::gitState:
            return git().state(dudodozoFiles);
        case Operation::gitConfig:
            return git().setAuto(call.enabled, gitSink);
        case Operation::gitUse:
            return git().setUse(call.enabled, gitSink);
        case Operation::gitCommit:
            return git().commit(call.message, dudodozoFiles);
        case Operation::wholeDeckRevert:
            return git().revertWholeDeck(call.commit, gitSink);
        case Operation::gitRecordDudodozoFiles:
            return git().recordDudodozoFiles(dudodozoFiles);
    }
    return refusal(DeckServiceFailure::invalidPayload);
}

CoordinatorResponse NativeDeckService::restartUndoHistory() {
    return unavailable("the recent-history state");
}

}  // namespace dudodozo

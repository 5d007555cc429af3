// NativeDeckService: one open deck served natively. It checks each deck service request against
// the open deck, routes its call to the coordinator core or to the deck's git service, and
// answers every request with a CoordinatorResponse, refusals included, so that its caller can
// always reply to the page. It belongs to the deck receipts and registry subsystem; it lives
// beside the coordinator because it drives the coordinator core.
//
// The page reads this build does not have yet (sections, recent-history state, receipt snapshot,
// notes entry, review notes) are refused with "content-plan-unavailable".
//
// Thread safety: none of its own. The document coordinator calls it only from its serial queue,
// which also serialises the lazy creation of the git service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "model/DeckContext.h"
#include "model/deckservice/DeckServiceRequest.h"
#include "store/deck/DeckSessionAuthority.h"
#include "store/git/service/NativeDeckGitService.h"

namespace dudodozo {

class NativeDeckService {
  public:
    NativeDeckService(
        DeckContext context, CoordinatorCore::Engine& core,
        std::shared_ptr<DeckSessionLifetime<DeckContext>> nativeSessionLifetime = nullptr)
        : context_(std::move(context)),
          nativeSessionLifetime_(std::move(nativeSessionLifetime)),
          core_(core) {}
    NativeDeckService(const NativeDeckService&) = delete;
    NativeDeckService& operator=(const NativeDeckService&) = delete;

    const DeckContext& context() const { return context_; }
    const std::shared_ptr<DeckSessionLifetime<DeckContext>>& nativeSessionLifetime() const {
        return nativeSessionLifetime_;
    }
    // The deck's git service, made on first use for the context's canonical root and kept.
    NativeDeckGitService& git();

    // Which of the deck's files are the application's own; none until the creator sets it.
    NativeDeckGitService::ProvenanceSource dudodozoFiles;

    // Validates the request for the native transport and this deck, then routes its call; every
    // deck path passed on is the context's canonical root. The git sink goes to git calls, the
    // write sink to the compound writes "/image" and "/revert", which need it.
    CoordinatorResponse perform(
        const DeckServiceRequest& request,
        const std::optional<NativeDeckGitObservationSink>& gitObservation = std::nullopt,
        const std::optional<CoordinatorWriteObservationSink>& writeObservation = std::nullopt);

    // The recent-history state with its restart, once the core offers it.
    CoordinatorResponse restartUndoHistory();

    template <class Body>
    decltype(auto) withBoundGitService(Body&& body) {
        return std::forward<Body>(body)(git());
    }

    // The refusal of a protocol failure: its code, and the status the failure calls for.
    static CoordinatorResponse refusal(DeckServiceFailure failure);
    // A refused answer: "ok" false, the code, "source" "refused", "derived" "failed",
    // "history" "disabled", the detail when given, then the fields (which win).
    static CoordinatorResponse terminal(const std::string& error, int status,
                                        const std::optional<std::string>& detail,
                                        const platform::Json& fields = platform::Json::object());

    // The body the compound write of an "image" or "slideRevert" call hands the core: JSON with
    // sorted members and slashes unescaped; none for another call or a body that is not UTF-8.
    static std::optional<std::string> compoundWriteBody(const DeckServiceCall& call);

  private:
    CoordinatorResponse compoundWrite(
        const std::string& rawOperation, const DeckServiceCall& call,
        const std::optional<CoordinatorWriteObservationSink>& sink,
        std::optional<std::pair<std::string, platform::Bytes>> historicalSource);
    static CoordinatorResponse unavailable(const std::string& read);

    DeckContext context_;
    std::shared_ptr<DeckSessionLifetime<DeckContext>> nativeSessionLifetime_;
    CoordinatorCore::Engine& core_;
    std::unique_ptr<NativeDeckGitService> git_;
};

}  // namespace dudodozo

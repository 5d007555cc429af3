// The values the web-view history host exchanges with the writer-projection host contract, and
// that contract itself as a seam.
//
// Not built yet: the writer-projection host contract (preparing a writer's result into a closed
// projection, the page plan, the checks of the page's answers, the current view) and the
// coordinator core's terminal refusal text. The host reaches them only through
// WriterProjectionHostContract, which the application fills from those services once they land;
// the host's tests fill it with fakes.
//
// Plain values; any thread. The contract's operations are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "coordinator/unified/DeckWriterProjection.h"
#include "model/DeckContext.h"
#include "model/DeckRealmTicket.h"
#include "platform/Json.h"
#include "platform/web/WebView.h"

namespace dudodozo {

// The key under which a writer's result carries its projection.
inline constexpr const char* kWriterProjectionKey = "writerProjection";


struct DeckWriterProjectionHostPreparation {
    std::string deckBindingID;
    DeckProjectionOperationIdentity operation;
    std::string projectionJSON;
    std::string projectionRevisionID;
    std::int64_t readoptionGeneration = 0;
    std::vector<std::string> liveRealms;
    std::string deliveryJSON;
    std::string authorityJSON;
    std::string sanitizedResultJSON;
    bool operator==(const DeckWriterProjectionHostPreparation&) const = default;
};

struct DeckWriterProjectionCurrentViewPreparation {
    std::string deckBindingID;
    std::string projectionJSON;
    std::string projectionRevisionID;
    std::string sourceRevisionID;
    std::string managedManifestSHA256;
    std::int64_t readoptionGeneration = 0;
    std::vector<std::string> liveRealms;
    std::string deliveryJSON;
    std::string authorityJSON;
    bool operator==(const DeckWriterProjectionCurrentViewPreparation&) const = default;
};

// The errors of the host contract, with their descriptions; also what a failed script call or
// page refusal is reported as (`other`, with the text it came with).
struct DeckWriterProjectionHostFailure {
    enum class Kind {
        invalidWriterResponse,
        missingProjection,
        wrongDeckBinding,
        invalidProjectionRevision,
        incompleteProjection,
        invalidPlannerResult,
        invalidRealmAcknowledgement,
        other
    };
    Kind kind = Kind::other;
    std::string text;  // for `other`

    static DeckWriterProjectionHostFailure of(Kind kind) { return {kind, {}}; }
    static DeckWriterProjectionHostFailure message(std::string text) {
        return {Kind::other, std::move(text)};
    }
    // "writer returned an invalid response", ...
    std::string localizedDescription() const;
    // The error's type, fully named, for diagnostics.
    std::string typeName() const;
    bool operator==(const DeckWriterProjectionHostFailure&) const = default;
};

struct DeckWriterProjectionImageAdoption {
    std::string stableID;
    std::string interactionID;
    std::string receiptID;
    std::string canonicalAssetPath;
    bool operator==(const DeckWriterProjectionImageAdoption&) const = default;
};

struct DeckWriterProjectionImageConfirmation {
    enum class Kind { saved, notImage, pending, invalid };
    Kind kind = Kind::notImage;
    DeckWriterProjectionImageAdoption adoption;  // for saved
    bool operator==(const DeckWriterProjectionImageConfirmation&) const = default;
};

struct DeckWriterProjectionReadoptionTicket {
    std::int64_t generation = 0;
    std::int64_t contextEpoch = 0;
    std::string slug;
    std::string projectionRevisionID;
    bool operator==(const DeckWriterProjectionReadoptionTicket&) const = default;
};

// One page write waiting for, or receiving, its writer projection.
struct NativeWriterProjectionDelivery {
    DeckContext context;
    DeckRealmTicket realm;
    std::weak_ptr<platform::web::WebView> sourceWebView;
    std::string documentID;
    std::string nativeToken;
    std::int64_t opID = 0;
    std::optional<std::int64_t> admissionID;
    std::string operation;
    std::string bodyJSON;
    std::string resultJSON;
    DeckWriterProjectionImageConfirmation imageConfirmation;

    // Field by field over every field but the image confirmation; web views by identity.
    bool sameAs(const NativeWriterProjectionDelivery& other) const;
};

// True when both name the same live view (or both none).
bool sameWebView(const std::weak_ptr<platform::web::WebView>& a,
                 const std::weak_ptr<platform::web::WebView>& b);

using HostFailureOr = DeckWriterProjectionHostFailure;
template <class T>
using HostResult = std::expected<T, DeckWriterProjectionHostFailure>;

// The writer-projection host contract and the coordinator core's terminal refusal, as the host
// uses them. Every operation must be set.
struct WriterProjectionHostContract {
    std::function<DeckWriterProjectionImageConfirmation(const std::string& resultJSON,
                                                        const std::string& rawOperation,
                                                        const std::string& bodyJSON)>
        imageConfirmation;
    // The result without its projection keys when its "ok" is false; nothing otherwise.
    std::function<std::optional<std::string>(const std::string& resultJSON)> pageSafeNonSuccess;
    std::function<bool(const std::string& resultJSON)> nonSuccessRequiresReadoption;
    std::function<bool(const std::string& resultJSON)> responseRequiresProjection;
    std::function<std::string(const std::string& resultJSON)> nonSuccessProjectionRevision;
    std::function<std::string(const std::string& detail, const std::string& originalResultJSON)>
        terminalPageFailure;
    std::function<std::optional<DeckProjectionOperationIdentity>(
        const std::string& resultJSON, const std::string& rawOperation,
        const std::string& bodyJSON)>
        readoptionOperation;
    std::function<HostResult<DeckWriterProjectionHostPreparation>(
        const std::string& resultJSON, const std::string& trustedDeckBindingID,
        std::int64_t readoptionGeneration, const std::vector<std::string>& liveRealms)>
        prepare;
    std::function<HostResult<std::string>(
        const std::string& planJSON, const DeckWriterProjectionHostPreparation& preparation,
        const std::vector<DeckWriterProjectionImageAdoption>& imageAdoptions)>
        pagePlan;
    std::function<HostResult<void>(const platform::Json& pageResult,
                                   const DeckWriterProjectionHostPreparation& preparation)>
        validatePageResult;
    std::function<HostResult<DeckWriterProjectionCurrentViewPreparation>(
        const std::string& currentViewJSON, const std::string& trustedDeckBindingID,
        std::int64_t readoptionGeneration, const std::vector<std::string>& liveRealms)>
        prepareCurrentView;
    std::function<HostResult<std::string>(
        const std::string& planJSON, const DeckWriterProjectionCurrentViewPreparation& preparation)>
        currentViewPagePlan;
    std::function<HostResult<void>(const platform::Json& pageResult,
                                   const DeckWriterProjectionCurrentViewPreparation& preparation)>
        validateCurrentViewPageResult;
    // {"ok": false, "error": code, "source": "refused", "agentTurnNotStarted": true,
    //  "derived": "failed", "history": "disabled"}.
    std::function<std::string(const std::string& code)> terminalRefusalJSON;

    // The operation of the newest (result, operation, body) triple that has one.
    std::optional<DeckProjectionOperationIdentity> latestReadoptionOperation(
        const std::vector<std::tuple<std::string, std::string, std::string>>& triples) const;
};

}  // namespace dudodozo

// NativeRuntimePublisher: brings a deck's copy of the toolkit's page runtime to the exact bytes
// and modes of the selected toolkit release, as one crash-safe transaction per deck.
//
// Every deck file it overwrites or deletes must first be proved an exact copy of kit material (of
// this release, or of the release the deck's stamp records), so nothing the user changed is lost.
// The new members and copies of what they replace are staged in a private control folder outside
// the deck and journaled; a marker ".dudodozo-runtime-syncing" in the deck announces the landing;
// members land one at a time by exclusive create and rename; Git history is recorded before and
// after when the deck is a repository; the result is proved by NativeRuntimeVerifier. An
// interrupted transaction is finished forward (once it had landed) or rolled back by the next
// refresh of the same deck, before anything else happens to it.
//
// Locks, taken in this order and held for the whole run: a shared flock of the kit publication
// lock beside the kit root (the toolkit installer holds it exclusively), then the exclusive flock
// of the deck's "native-runtime-refresh.lock" in its control folder. Refreshes of one deck are
// therefore serialised across threads and processes, and never overlap a toolkit installation.
//
// Both entry points run synchronously on the caller's thread and never fail: every failure is a
// refused outcome with a code and a detail.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deckservice/refresh/NativeRuntimeVerifier.h"
#include "platform/Bytes.h"

namespace dudodozo {

struct NativeRuntimeRefreshProof {
    std::string kitRoot;   // canonical kit root as opened
    std::string deckRoot;  // canonical deck root as opened (the stage, for a stage adoption)
    std::string version;
    std::string releaseManifestSHA256;
    std::vector<std::string> exactPaths;
    NativeRuntimeCurrentProof verification;
    bool operator==(const NativeRuntimeRefreshProof&) const = default;
};

// current: the deck already held the release's runtime and nothing was pending. refreshed: this
// call landed the runtime, or finished an interrupted refresh, and the deck then proved current.
// Callers treat the two alike.
struct NativeRuntimeRefreshOutcome {
    enum class Kind { current, refreshed, refused };
    Kind kind = Kind::refused;
    NativeRuntimeRefreshProof proof;  // current, refreshed
    std::string code;                 // refused
    std::string detail;               // refused

    static NativeRuntimeRefreshOutcome current(NativeRuntimeRefreshProof proof) {
        return {Kind::current, std::move(proof), {}, {}};
    }
    static NativeRuntimeRefreshOutcome refreshed(NativeRuntimeRefreshProof proof) {
        return {Kind::refreshed, std::move(proof), {}, {}};
    }
    static NativeRuntimeRefreshOutcome refused(std::string code, std::string detail) {
        return {Kind::refused, {}, std::move(code), std::move(detail)};
    }
    bool isProved() const { return kind != Kind::refused; }
    bool operator==(const NativeRuntimeRefreshOutcome&) const = default;
};

namespace NativeRuntimePublisher {

// The code of every refusal that comes from the transaction itself.
inline constexpr std::string_view refusalCode = "native-runtime-refresh-blocked";
// The code and text of refresh's refusal of a deck on a drive that cannot save.
inline constexpr std::string_view volumeRefusalCode = "deck-volume-cannot-save";
inline constexpr std::string_view volumeRefusalDetail =
    "corvantis can\u2019t save changes to a deck on this drive.";

// Deck paths that can never be runtime members: the stamp, the legacy stamp and the marker.
const std::set<std::string>& reservedPaths();

// Whether the application may write a deck folder; consulted by refresh only. Always true until
// the launch installs the volume check, before any deck opens; only read afterwards.
using MayWrite = std::function<bool(const std::string& deckRoot)>;
MayWrite& mayWrite();

struct RefreshRequest {
    std::string kitRoot;
    std::string deckRoot;
    // The lowercase hexadecimal SHA-256 of the selected release record.
    std::string expectedReleaseManifestSHA256;
    // The root of the control folders; none: "Dudodozo/runtime-sync-state" below the user's
    // application support folder.
    std::optional<std::string> stateRoot;
    // Called at most once, before staging, with the exact bytes of the kit's page runtime.
    std::function<void(const platform::Bytes&)> preparePreview;
};

// Refreshes a deck that exists. Refuses a deck on a drive mayWrite rejects (opening nothing) and
// a deck without either stamp.
NativeRuntimeRefreshOutcome refresh(const RefreshRequest& request);

// Adopts the runtime into a private stage the system is creating; a stage without a stamp is
// adopted as if the current release had stamped it. mayWrite is not consulted.
NativeRuntimeRefreshOutcome adoptPrivateStage(const std::string& kitRoot,
                                              const std::string& deckRoot,
                                              const std::string& expectedReleaseManifestSHA256,
                                              const std::optional<std::string>& stateRoot);

}  // namespace NativeRuntimePublisher
}  // namespace dudodozo

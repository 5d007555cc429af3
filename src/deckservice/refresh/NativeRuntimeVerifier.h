// NativeRuntimeVerifier: answers, read-only, whether a deck's copy of the toolkit's page runtime is
// byte- and mode-exact to the toolkit release the caller selected. Three links must hold: the
// kit's release record has the caller's digest; every kit manifest member has the digest the
// manifest names and the digest and mode the release record names; and the deck's stamp
// ".dudodozo.json" names exactly that inventory, every member in the deck root being the kit's
// bytes and mode (the language table "deck-langs.json" need only be a JSON object).
//
// Every file is read relative to a root opened once, without following a link anywhere, regular
// files only, with its status compared before and after the read. The whole verification runs
// twice and both roots are reopened between the passes, so a kit or deck that changes meanwhile is
// refused rather than half trusted. Nothing is repaired here: a refusal asks for a runtime
// refresh (NativeRuntimePublisher).
//
// A namespace of stateless functions: safe from any thread; each call opens what it needs and
// closes it before returning.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace dudodozo {

struct NativeRuntimeCurrentProof {
    std::string kitRoot;   // real path of the kit root
    std::string deckRoot;  // real path of the deck root
    std::string version;   // the kit manifest's runtime version
    std::string kitManifestSHA256;
    std::string ownershipSHA256;  // digest of what the deck's runtime copy is made of
    bool operator==(const NativeRuntimeCurrentProof&) const = default;
};

// Either current, with the proof, or refused with a code and a detail.
struct NativeRuntimeVerificationOutcome {
    enum class Kind { current, refused };
    Kind kind = Kind::refused;
    NativeRuntimeCurrentProof proof;  // current only
    std::string code;                 // refused only
    std::string detail;               // refused only

    static NativeRuntimeVerificationOutcome current(NativeRuntimeCurrentProof proof) {
        return {Kind::current, std::move(proof), {}, {}};
    }
    static NativeRuntimeVerificationOutcome refused(std::string code, std::string detail) {
        return {Kind::refused, {}, std::move(code), std::move(detail)};
    }
    bool isCurrent() const { return kind == Kind::current; }
    bool operator==(const NativeRuntimeVerificationOutcome&) const = default;
};

namespace NativeRuntimeVerifier {

// The code of every refusal; its remedy is a runtime refresh.
inline constexpr std::string_view refusalCode = "native-runtime-refresh-required";

// A kit's runtime as verified: version, and member name -> digest and -> mode (420 or 493),
// legacy authoring members left out.
struct TrustedRuntime {
    std::string version;
    std::map<std::string, std::string> files;
    std::map<std::string, int> modes;
    bool operator==(const TrustedRuntime&) const = default;
};

// The verification described above. Never fails: every failure is a refusal with refusalCode and
// the failure's detail. Every descriptor it opens is closed before it answers.
NativeRuntimeVerificationOutcome verifyCurrent(const std::string& kitRoot,
                                               const std::string& deckRoot,
                                               const std::string& expectedReleaseManifestSHA256);

// One capture of the kit's runtime against the expected release digest; none on any failure.
std::optional<TrustedRuntime> trustedRuntime(const std::string& kitRoot,
                                             const std::string& expectedReleaseManifestSHA256);

// The member names of the kit manifest that are not legacy authoring members (the manifest is read
// exactly but not otherwise verified); empty on any failure.
std::set<std::string> shippedNames(const std::string& kitRoot);

// False for "kit-manifest.json" and for legacy authoring members; true otherwise. The filter used
// whenever template members are copied into a deck.
bool includesNativeTemplateMember(std::string_view name);

// A "__pycache__" piece, or a last piece with the extension py, pyc or pyo in any letter case.
bool isLegacyAuthoringMember(std::string_view name);

}  // namespace NativeRuntimeVerifier
}  // namespace dudodozo

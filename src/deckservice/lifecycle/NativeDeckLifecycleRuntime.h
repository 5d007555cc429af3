// What publication asks of the deck runtime publisher: adopt the toolkit's page runtime into a
// private stage, and verify a deck's runtime copy. The runtime publisher itself lives with the
// runtime refresh; these are the shapes publication uses, filled by the caller with that
// publisher's operations (and by fakes in tests).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dudodozo::NativeDeckLifecycle {

// The verifier's proof that a deck's runtime copy is exactly the selected release's.
struct RuntimeCurrentProof {
    std::string kitRoot;
    std::string deckRoot;
    std::string version;
    std::string kitManifestSHA256;
    std::string ownershipSHA256;
    bool operator==(const RuntimeCurrentProof&) const = default;
};

// The answer of a stage adoption: proved (current or refreshed, alike to publication), with the
// adopted root, the runtime's exact paths and the verification; or refused with a code and detail.
struct RuntimeAdoption {
    bool proved = false;
    std::string deckRoot;
    std::vector<std::string> exactPaths;
    RuntimeCurrentProof verification;
    std::string code;
    std::string detail;
};

// The verifier's answer: current with its proof, or refused with a code and detail.
struct RuntimeVerification {
    bool current = false;
    RuntimeCurrentProof proof;
    std::string code;
    std::string detail;
};

struct RuntimePublisher {
    // (kit root, stage, expected release manifest SHA-256, runtime state root)
    std::function<RuntimeAdoption(const std::string&, const std::string&, const std::string&,
                                  const std::string&)>
        adoptPrivateStage;
    // (kit root, deck root, expected release manifest SHA-256)
    std::function<RuntimeVerification(const std::string&, const std::string&, const std::string&)>
        verifyCurrent;
};

}  // namespace dudodozo::NativeDeckLifecycle
